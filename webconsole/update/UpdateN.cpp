/*
 * Makes one exchange with the update server. CheckUpdate tests the configured address, has
 * buildRequest describe this installation, posts the JSON through postRequest and parses the
 * reply. Failures leave as exceptions for the caller to report.
 */
#include "webconsole/update/UpdateN.h"

#include "common/cloud/HttpsPost.h"
#include "common/util/Error.h"
#include "webconsole/status/LinuxOSReleaseInfo.h"

namespace asx::webconsole {

UpdateN::UpdateN(const LogDispatcher& log, Settings settings) : log_(log), settings_(std::move(settings)) {}

UpdateInfoRequest UpdateN::buildRequest(const std::string& installedVersion) const {
  UpdateInfoRequest r(UpdateInfoRequest::Client::WebMgmt);
  r.bundleVersion = installedVersion;
  r.platform = "Linux";
  // If no release information is found, osName and osVersion stay null and the request is still
  // sent.
  if (const auto os = LinuxOSReleaseInfo::get(settings_.osReleaseFile)) {
    r.osName = os->name;
    r.osVersion = os->version;
  }
  r.osVersionExt = std::string();
  r.productVersions.insert_or_assign("webmgmt", installedVersion);
  r.productVersions.insert_or_assign("apx", installedVersion);
  return r;
}

std::string UpdateN::postRequest(const std::string& address, const std::string& json) {
  try {
    return HttpsPost::post(address, json, settings_.timeoutMs, settings_.caFile);
  } catch (const HttpStatusError&) {
    // Keeps the status error nested, where UpdateHandlers' reasonOf finds it; other exceptions
    // from post pass unchanged.
    std::throw_with_nested(Error("An error occurred while sending the request."));
  }
}

UpdateInfoResponse UpdateN::CheckUpdate(const std::string& installedVersion) {
  if (settings_.address.empty()) throw Error("No update server is configured (updateServerAddress).");
  // Tested before anything is sent, so a plain http address gets no request.
  if (!settings_.address.starts_with("https://")) throw Error("The update server address must begin with https://");
  const std::string body = TalvexUpdateInfoJsonSerializerContext::write(buildRequest(installedVersion));
  ASX_LOG(log_, 7, "Asking the update server " + settings_.address + kPath);
  const std::string answer = postRequest(settings_.address + kPath, body);
  return TalvexUpdateInfoJsonSerializerContext::read(answer);
}

}  // namespace asx::webconsole
