#include "common/cloud/WebService.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/cloud/HttpsPost.h"
#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "common/util/SystemInfo.h"

namespace asx {
namespace {

std::string orEmpty(const NullableText& t) { return t.value_or(""); }

}  // namespace

WebService::WebService(const LogDispatcher& log, std::shared_ptr<const WebServiceEC> keys, Config config, Clock clock)
    : log_(log), keys_(std::move(keys)), config_(std::move(config)), clock_(std::move(clock)) {
  if (!keys_) throw ArgumentError("keys");
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

std::string WebService::lastError() const {
  std::lock_guard<std::mutex> lock(lastErrorLock_);
  return lastError_;
}

void WebService::setLastError(std::string text) {
  std::lock_guard<std::mutex> lock(lastErrorLock_);
  lastError_ = std::move(text);
}

std::string WebService::signBase64(const std::string& text) const {
  return ConfigHelper::toBase64(keys_->createSignature(text));
}

std::string WebService::getInnerestExceptionMessage(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return getInnerestExceptionMessage(inner);
  } catch (...) {
  }
  return e.what();
}

std::string WebService::codeQuery(const std::string& code) { return "?code=" + HttpsPost::escape(code); }

std::string WebService::postRequest(const std::string& url, const std::string& json, Deadline deadline) {
  return HttpsPost::post(url, json, config_.timeoutMs, config_.caFile, deadline);
}

std::optional<CheckVersionResponse> WebService::checkVersion(const Config& config, Deadline deadline) {
  ASX_LOG(log_, 7, ">");
  CheckVersionRequest request;
  const std::string host = SystemInfo::hostName();
  request.hostname = host.substr(0, host.find('.'));
  request.apxVersion = config.version;
  try {
    const std::string answer =
        postRequest("https://" + config.address + "/api/CheckVersion" + codeQuery(config.queryCode),
                    NaxAuthenticatorServiceJsonSerializerContext::write(request), deadline);
    auto response = NaxAuthenticatorServiceJsonSerializerContext::read<CheckVersionResponse>(answer);
    if (response)
      ASX_LOG(log_, 7,
              fmt::format("< resp: status: {}, statusText: {}", response->status, orEmpty(response->statusText)));
    else
      ASX_LOG(log_, 7, "< resp: null");
    return response;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "checkVersion");
    CheckVersionResponse failed;
    failed.status = 9;
    failed.statusText = getInnerestExceptionMessage(e);
    return failed;
  }
}

std::optional<ListDevicesResponse> WebService::listDevices(const Config& config, const std::string& user,
                                                           int32_t ignoreCase, Deadline deadline) {
  ASX_LOG(log_, 7, "> user: '" + user + "'");
  ListDevicesRequest request;
  request.domainName = config.domainName;
  request.domainUUID = config.domainUUID;
  request.user = user;
  request.ignoreCase = ignoreCase;
  request.signature = signBase64(config.domainName + config.domainUUID + user + std::to_string(ignoreCase));
  try {
    const std::string answer =
        postRequest("https://" + config.address + "/api/ListOTPDevices" + codeQuery(config.queryCode),
                    NaxAuthenticatorServiceJsonSerializerContext::write(request), deadline);
    auto response = NaxAuthenticatorServiceJsonSerializerContext::read<ListDevicesResponse>(answer);
    if (response)
      ASX_LOG(log_, 7,
              fmt::format("< resp: status: {}, statusText: {}, authDevices: {}", response->status,
                          orEmpty(response->statusText),
                          response->authDevices ? std::to_string(response->authDevices->size()) : "null"));
    else
      ASX_LOG(log_, 7, "< resp: null");
    return response;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "listDevices");
    connected_.store(false);
    const std::string why = getInnerestExceptionMessage(e);
    setLastError(why);
    ListDevicesResponse failed;
    failed.status = 1;
    failed.statusText = why;
    return failed;
  }
}

void WebService::connectCheck(Deadline deadline) {
  connected_.store(false);
  const auto version = checkVersion(config_, deadline);
  if (!version) {
    setLastError("checkVersion failed");
    return;
  }
  if (version->status == 2) {
    setLastError("Updating to the lastest version is required!");
    return;
  }
  if (version->status != 0 && version->status != 1) {
    setLastError("Web service communication error: " + orEmpty(version->statusText));
    return;
  }
  const auto devices = listDevices(config_, "", 0, deadline);
  if (!devices) {
    setLastError("listDevices failed");
    return;
  }
  ASX_LOG(log_, 7,
          fmt::format("listDevicesResponse.status {} {} {}", devices->status, orEmpty(devices->statusText),
                      devices->authDevices ? std::to_string(devices->authDevices->size()) : "null"));
  if (devices->status == 0)
    connected_.store(true);
  else
    setLastError("Web service communication error: " + orEmpty(devices->statusText));
}

std::string WebService::authenticatorRequestOTP(const std::string& address, const std::string& requestUUID,
                                                const std::string& user, const std::string& workstation,
                                                const std::string& domainName, const std::string& domainUUID,
                                                const std::string& isEnrollment, int32_t timeoutMs,
                                                Deadline deadline) {
  // Unix minutes of a 32-bit second count, as the service expects.
  const int32_t minutes = static_cast<int32_t>(clock_()) / 60;
  OtpRequest request;
  request.domainName = domainName;
  request.domainUUID = domainUUID;
  request.user = user;
  request.workstation = workstation;
  request.syncUUID = requestUUID;
  request.isEnrollment = isEnrollment;
  request.timeout = std::to_string(timeoutMs);
  request.timestamp = std::to_string(minutes);
  request.ws = address;
  request.signature = signBase64(user + domainName + domainUUID + workstation + requestUUID + isEnrollment +
                                 *request.timestamp + *request.timeout + address);
  return postRequest("https://" + address + "/api/OTPRequest" + codeQuery(config_.requestCode),
                     NaxAuthenticatorServiceJsonSerializerContext::write(request), deadline);
}

std::string WebService::pairSignedText(const PairAPXRequest& r) {
  return orEmpty(r.domainName) + orEmpty(r.domainUUID) + orEmpty(r.publicKey) + orEmpty(r.apxVersion) +
         orEmpty(r.machineID) + orEmpty(r.hostname) + std::to_string(r.timestamp);
}

std::string WebService::authenticatorPairAPX(const std::string& address, const std::string& domainName,
                                             const std::string& domainUUID, const std::string& publicKey,
                                             const std::string& version, const std::string& machineID,
                                             Deadline deadline) {
  PairAPXRequest request;
  request.domainName = domainName;
  request.domainUUID = domainUUID;
  // Unix minutes of a 32-bit second count, as the service expects.
  request.timestamp = static_cast<int32_t>(clock_()) / 60;
  request.publicKey = publicKey;
  request.apxVersion = version;
  request.machineID = machineID;
  request.hostname = SystemInfo::hostName();
  request.signature = ConfigHelper::toBase64(keys_->createSignatureUtf16le(pairSignedText(request)));
  const std::string& code = config_.pairCode.empty() ? config_.requestCode : config_.pairCode;
  return postRequest("https://" + address + "/api/PairAPX" + codeQuery(code),
                     NaxAuthenticatorServiceJsonSerializerContext::write(request), deadline);
}

bool WebService::pairAPX(const std::string& machineID, const std::string& publicKey, const std::string& address,
                         const std::string& domainName, const std::string& domainUUID, std::string& reply,
                         Deadline deadline) {
  reply.clear();
  try {
    if (domainName.empty() || domainUUID.empty()) throw Error("DomainName and DomainUUID must be set!");
    reply = authenticatorPairAPX(address, domainName, domainUUID, publicKey, config_.version, machineID, deadline);
    if (reply == "0;") return true;
    ASX_LOG(log_, 1, "Web service failed, error: " + reply);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "pairAPX failed");
  }
  return false;
}

}  // namespace asx
