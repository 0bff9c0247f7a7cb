#pragma once
// Records of the cloud authenticator service and their one JSON form:
// declared member names in declaration order, every member written (a null
// text or list as null), numbers as numbers, non-ASCII and HTML-sensitive
// characters \u-escaped; names matched case-sensitively on read, undeclared
// members skipped, a number given as a string or as null refused.
//
// A text member that may be null is std::optional<std::string>; a record is
// created empty (texts null, numbers 0).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/JsonMapping.h"

namespace asx {

using NullableText = std::optional<std::string>;

struct AppDevice {
  NullableText id, partitionKey, appID, deviceID, fcmToken, appVersion, androidRelease, androidSDK, iosVersion,
      manufacturer, brand, product, model, hostname, timeCreated, timeLastChecked, apxVersion;
};
BOOST_DESCRIBE_STRUCT(AppDevice, (),
                      (id, partitionKey, appID, deviceID, fcmToken, appVersion, androidRelease, androidSDK, iosVersion,
                       manufacturer, brand, product, model, hostname, timeCreated, timeLastChecked, apxVersion))

struct CheckVersionRequest : AppDevice {};
BOOST_DESCRIBE_STRUCT(CheckVersionRequest, (AppDevice), ())

struct CheckVersionResponse {
  int32_t status = 0;
  NullableText statusHeader, statusText;
};
BOOST_DESCRIBE_STRUCT(CheckVersionResponse, (), (status, statusHeader, statusText))

struct ListDevicesRequest {
  NullableText domainName, domainUUID, user;
  int32_t ignoreCase = 0;
  NullableText signature;
};
BOOST_DESCRIBE_STRUCT(ListDevicesRequest, (), (domainName, domainUUID, user, ignoreCase, signature))

struct AuthDevice {
  NullableText id, user, registerDate, lastAuthDate, device, appVersion, osVersion;
};
BOOST_DESCRIBE_STRUCT(AuthDevice, (), (id, user, registerDate, lastAuthDate, device, appVersion, osVersion))

struct ListDevicesResponse {
  int32_t status = 0;
  NullableText statusText;
  std::optional<std::vector<AuthDevice>> authDevices;
};
BOOST_DESCRIBE_STRUCT(ListDevicesResponse, (), (status, statusText, authDevices))

struct OtpRequest {
  NullableText domainName, domainUUID, user, workstation, syncUUID, isEnrollment, timeout, timestamp, ws, signature;
};
BOOST_DESCRIBE_STRUCT(OtpRequest, (),
                      (domainName, domainUUID, user, workstation, syncUUID, isEnrollment, timeout, timestamp, ws,
                       signature))

struct PairAPXRequest {
  NullableText domainName, domainUUID;
  int32_t timestamp = 0;
  NullableText publicKey, apxVersion, machineID, hostname, signature;
};
BOOST_DESCRIBE_STRUCT(PairAPXRequest, (),
                      (domainName, domainUUID, timestamp, publicKey, apxVersion, machineID, hostname, signature))

struct Analytics {
  enum class AnalyticsType : int32_t { Analytics = 1, AnalyticsUserMgmt = 2 };
  NullableText id, domainUUID, datetime, duration, user, workstation, syncUUID, action, source;
  int32_t result = 0;
  NullableText resultText, clientIP, clientUserAgent, serverHostname;
  AnalyticsType analyticsType{};
};
BOOST_DESCRIBE_STRUCT(Analytics, (),
                      (id, domainUUID, datetime, duration, user, workstation, syncUUID, action, source, result,
                       resultText, clientIP, clientUserAgent, serverHostname, analyticsType))

struct GetAnalyticsRequest {
  NullableText domainName, domainUUID, signature, user;
  int32_t ignoreCase = 0, rowsPerPage = 0, pageNr = 0;
};
BOOST_DESCRIBE_STRUCT(GetAnalyticsRequest, (),
                      (domainName, domainUUID, signature, user, ignoreCase, rowsPerPage, pageNr))

struct GetAnalyticsResponse {
  int32_t status = 0;
  NullableText statusText;
  std::optional<std::vector<Analytics>> analytics;
  int32_t rowsPerPage = 0, pageNr = 0, nrOfTotalPages = 0;
};
BOOST_DESCRIBE_STRUCT(GetAnalyticsResponse, (), (status, statusText, analytics, rowsPerPage, pageNr, nrOfTotalPages))

struct RemoveOTPDeviceRequest {
  NullableText domainName, domainUUID, authDeviceID, signature;
};
BOOST_DESCRIBE_STRUCT(RemoveOTPDeviceRequest, (), (domainName, domainUUID, authDeviceID, signature))

struct RemoveOTPDeviceResponse {
  int32_t status = 0;
  NullableText statusText;
};
BOOST_DESCRIBE_STRUCT(RemoveOTPDeviceResponse, (), (status, statusText))

// The one JSON form of the records above.
class NaxAuthenticatorServiceJsonSerializerContext {
 public:
  template <class T>
  static std::string write(const T& record) {
    return json::write(record, json::Naming::Declared);
  }
  // The record, or none for the JSON literal null; FormatError for text that
  // is not JSON of that shape.
  template <class T>
  static std::optional<T> read(std::string_view text) {
    return json::read<std::optional<T>>(text, json::Naming::Declared);
  }
};

}  // namespace asx
