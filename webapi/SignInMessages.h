#pragma once
// Management sign-in and logoff bodies, and the service-status records that
// the configuration answer and the QOTP registration carry.
#include <cstdint>

#include "webapi/GenericResponse.h"

namespace asx::webapi {

// Pairing state with the cloud authenticator service (declared inside
// GetConfigResponse as well); travels as its number.
enum class QOTPStatus : int32_t {
  Undefined = 0,
  Success = 1,
  RegisterNeeded = 2,
  RegisterNeededExistingKey = 3,
  CommError = 4,
};

// No members: written {}, read from any object.
struct GetSignInOptionsRequest {};
BOOST_DESCRIBE_STRUCT(GetSignInOptionsRequest, (), ())

struct GetSignInOptionsResponse : GenericResponse {
  List<std::string> authTypes;  // offered sign-in types by their texts, preselected first
  GetSignInOptionsResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(GetSignInOptionsResponse, (GenericResponse), (authTypes))

struct SignInRequest {
  NullableText user;
  NullableText password;
  NullableText authType;  // one of the texts of authTypes, compared exactly
};
BOOST_DESCRIBE_STRUCT(SignInRequest, (), (user, password, authType))

struct MgmtSignInResponse : GenericResponse {
  NullableText sessionID;
  int32_t updateCheckOnlogin = 0;  // 1 or 0, never a boolean on the wire
  MgmtSignInResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(MgmtSignInResponse, (GenericResponse), (sessionID, updateCheckOnlogin))

struct LogoffRequest {
  NullableText sessionID;
};
BOOST_DESCRIBE_STRUCT(LogoffRequest, (), (sessionID))

// The state of one component.
struct ServiceStatusEntry {
  // The values of `status`, which itself is a plain integer.
  enum ServiceStatusEntryStatus : int32_t {
    Refreshing = -1,
    NotInstalled = 0,
    NotEnabled = 1,
    Error = 2,
    Running = 3,
    NotRunning = 4,
  };

  int32_t status = 0;
  NullableText msg = std::string();
  NullableText productVersion = std::string();
  NullableText productBuildDate = std::string();
  uint32_t editEnabled = 1;
  QOTPStatus qotpStatus = QOTPStatus::Undefined;

  ServiceStatusEntry() = default;
  explicit ServiceStatusEntry(int32_t status) : status(status) {}
  ServiceStatusEntry(int32_t status, NullableText msg) : status(status), msg(std::move(msg)) {}
};
BOOST_DESCRIBE_STRUCT(ServiceStatusEntry, (),
                      (status, msg, productVersion, productBuildDate, editEnabled, qotpStatus))

// One entry per component, in this order.
struct ServiceStatus {
  std::optional<ServiceStatusEntry> webmgmt;
  std::optional<ServiceStatusEntry> webmgmtLDAP;
  std::optional<ServiceStatusEntry> webmgmtClient;
  std::optional<ServiceStatusEntry> apxnc;
  std::optional<ServiceStatusEntry> ldapgw;
  std::optional<ServiceStatusEntry> radiusgw;
  std::optional<ServiceStatusEntry> qotpWebService;
  std::optional<ServiceStatusEntry> agxads;
};
BOOST_DESCRIBE_STRUCT(ServiceStatus, (),
                      (webmgmt, webmgmtLDAP, webmgmtClient, apxnc, ldapgw, radiusgw, qotpWebService, agxads))

// Carried by no route; the members mean what those of GetConfigRequest do.
struct GetServiceStatusRequest {
  NullableText sessionID;
  bool includeQOTPWebServiceStatus = false;
  NullableText clientBuildDate;
  uint32_t clientBuildNumber = 0;
};
BOOST_DESCRIBE_STRUCT(GetServiceStatusRequest, (),
                      (sessionID, includeQOTPWebServiceStatus, clientBuildDate, clientBuildNumber))

struct GetServiceStatusResponse : GenericResponse {
  std::optional<ServiceStatus> serviceStatus;
};
BOOST_DESCRIBE_STRUCT(GetServiceStatusResponse, (GenericResponse), (serviceStatus))

struct GetProductInstalledStatusRequest {
  NullableText sessionID;
};
BOOST_DESCRIBE_STRUCT(GetProductInstalledStatusRequest, (), (sessionID))

// Carried by no route; one number per component, in an order of its own.
struct GetProductInstalledStatusResponse : GenericResponse {
  int32_t webmgmt = 0;
  int32_t webmgmtClient = 0;
  int32_t webmgmtLDAP = 0;
  int32_t apxnc = 0;
  int32_t ldapgw = 0;
  int32_t radiusgw = 0;
  int32_t agxads = 0;
  int32_t qotpWebService = 0;
  GetProductInstalledStatusResponse() : GenericResponse(RESULT::SUCCESS) {}
};
BOOST_DESCRIBE_STRUCT(GetProductInstalledStatusResponse, (GenericResponse),
                      (webmgmt, webmgmtClient, webmgmtLDAP, apxnc, ldapgw, radiusgw, agxads, qotpWebService))

}  // namespace asx::webapi
