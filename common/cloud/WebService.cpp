#include "common/cloud/WebService.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "common/util/SystemInfo.h"

namespace asx {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Answer {
  std::string body;
  bool tooLong = false;
};

// Returning less than was given makes curl end the exchange.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const size_t n = size * count;
  if (answer->body.size() + n > WebService::kMaxAnswerBytes) {
    answer->tooLong = true;
    return 0;
  }
  answer->body.append(data, n);
  return n;
}

[[noreturn]] void sendFailed(const std::string& cause) {
  try {
    throw Error(cause);
  } catch (...) {
    std::throw_with_nested(Error("An error occurred while sending the request."));
  }
}

// Milliseconds curl may spend: the configured limit, cut to the deadline.
// 0 when the deadline has passed.
long allowedMs(int32_t limitMs, WebService::Deadline deadline) {
  const int64_t limit = std::max<int32_t>(limitMs, 1);
  if (deadline == WebService::kNoDeadline) return static_cast<long>(limit);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<long>(std::min<int64_t>(limit, left));
}

// The charset parameter of a content type, lower case ("" when none).
std::string charsetOf(const char* contentType) {
  if (!contentType) return "";
  const std::string ct = StringHelper::toLower(contentType);
  const auto at = ct.find("charset=");
  if (at == std::string::npos) return "";
  std::string cs = ct.substr(at + 8);
  cs = cs.substr(0, cs.find(';'));
  cs = StringHelper::trim(cs);
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

std::string latin1ToUtf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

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
  globalInit();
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

std::string WebService::codeQuery(const std::string& code) {
  // curl ignores the handle of an escape.
  char* escaped = curl_easy_escape(nullptr, code.data(), static_cast<int>(code.size()));
  if (!escaped) throw Error("An error occurred while sending the request.");
  std::string out = std::string("?code=") + escaped;
  curl_free(escaped);
  return out;
}

std::string WebService::postRequest(const std::string& url, const std::string& json, Deadline deadline) {
  const long timeoutMs = allowedMs(config_.timeoutMs, deadline);
  if (timeoutMs == 0) throw Error("The connection timed out.");
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw Error("An error occurred while sending the request.");
  // Only the content type: "Accept:" and "Expect:" remove curl's own headers.
  curl_slist* list = nullptr;
  for (const char* h : {"Content-Type: application/json; charset=utf-8", "Accept:", "Expect:"}) {
    curl_slist* l = curl_slist_append(list, h);
    if (!l) {
      curl_slist_free_all(list);
      throw Error("An error occurred while sending the request.");
    }
    list = l;
  }
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  Answer answer;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The whole exchange (name lookup, connection, TLS handshake, request,
  // answer) counts against one limit; curl checks it in every state.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  // Without this, curl waits at the end for a name lookup still running in
  // its resolver thread, past the limit.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config_.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OPERATION_TIMEDOUT) throw Error("The connection timed out.");
  if (answer.tooLong) sendFailed(fmt::format("The answer is longer than {} bytes.", kMaxAnswerBytes));
  if (rc != CURLE_OK) sendFailed(errorText[0] ? errorText : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    throw Error(fmt::format("Response status code does not indicate success: {}.", status));
  char* contentType = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType);
  const std::string charset = charsetOf(contentType);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") return latin1ToUtf8(answer.body);
  return std::move(answer.body);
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

}  // namespace asx
