#pragma once
// The records exchanged with the update server and their one JSON form
// (TalvexUpdateInfoJsonSerializerContext): declared names in declaration
// order, matched with regard to case, null texts written as null, the client
// as a number, members missing from an answer left at their defaults,
// unknown members ignored, non-ASCII and HTML-sensitive characters \u-escaped.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/JsonMapping.h"
#include "common/json/OrderedMap.h"

namespace asx::webconsole {

struct UpdateInfoRequest {
  enum class Client : int32_t { VLK = 1, WebMgmt = 2 };

  // The client is fixed when the record is made.
  explicit UpdateInfoRequest(Client c) : client(c) {}

  Client client;
  std::optional<std::string> bundleVersion;
  std::optional<std::string> platform;
  std::optional<std::string> osName;
  std::optional<std::string> osVersion;
  std::optional<std::string> osVersionExt;
  OrderedMap<std::string> productVersions;
};
BOOST_DESCRIBE_STRUCT(UpdateInfoRequest, (),
                      (client, bundleVersion, platform, osName, osVersion, osVersionExt, productVersions))

struct UpdateInfoResponse {
  std::optional<std::string> availableBundle;
  bool updateAvailable = false;
  std::optional<std::string> downloadURL;
  std::optional<std::string> versionHistoryURL;
  std::optional<std::string> newsHeader;
  std::optional<std::string> newsText;
  std::optional<std::string> newsURL;  // read, not used
};
BOOST_DESCRIBE_STRUCT(UpdateInfoResponse, (),
                      (availableBundle, updateAvailable, downloadURL, versionHistoryURL, newsHeader, newsText, newsURL))

class TalvexUpdateInfoJsonSerializerContext {
 public:
  static std::string write(const UpdateInfoRequest& r) { return json::write(r, json::Naming::Declared); }
  // FormatError for text that is no JSON object of that shape.
  static UpdateInfoResponse read(std::string_view text) {
    return json::read<UpdateInfoResponse>(text, json::Naming::Declared);
  }
};

}  // namespace asx::webconsole
