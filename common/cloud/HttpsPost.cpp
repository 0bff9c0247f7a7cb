#include "common/cloud/HttpsPost.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/util/Error.h"
#include "common/util/StringHelper.h"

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
  if (answer->body.size() + n > HttpsPost::kMaxAnswerBytes) {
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
long allowedMs(int32_t limitMs, HttpsPost::Deadline deadline) {
  const int64_t limit = std::max<int32_t>(limitMs, 1);
  if (deadline == HttpsPost::kNoDeadline) return static_cast<long>(limit);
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

// The request's headers: only the content type; "Accept:" and "Expect:"
// remove curl's own headers.
std::unique_ptr<curl_slist, SlistFree> jsonHeaders() {
  curl_slist* list = nullptr;
  for (const char* h : {"Content-Type: application/json; charset=utf-8", "Accept:", "Expect:"}) {
    curl_slist* l = curl_slist_append(list, h);
    if (!l) {
      curl_slist_free_all(list);
      throw Error("An error occurred while sending the request.");
    }
    list = l;
  }
  return std::unique_ptr<curl_slist, SlistFree>(list);
}

// Sets up c for one HTTPS POST of json to url, the answer's body into answer
// and curl's error text into errorText; what they point to must outlive the exchange.
void setPostOptions(CURL* c, const std::string& url, const std::string& json, curl_slist* headers, long timeoutMs,
                    const std::string& caFile, Answer& answer, char* errorText) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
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
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
}

// The body of the answer to an exchange that ended with rc, as UTF-8; throws
// for a failed exchange or a status other than 2xx.
std::string takeAnswer(CURL* c, CURLcode rc, Answer& answer, const char* errorText) {
  if (rc == CURLE_OPERATION_TIMEDOUT) throw Error("The connection timed out.");
  if (answer.tooLong) sendFailed(fmt::format("The answer is longer than {} bytes.", HttpsPost::kMaxAnswerBytes));
  if (rc != CURLE_OK) sendFailed(errorText[0] ? errorText : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    throw HttpStatusError(fmt::format("Response status code does not indicate success: {}.", status));
  char* contentType = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType);
  const std::string charset = charsetOf(contentType);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") return latin1ToUtf8(answer.body);
  return std::move(answer.body);
}

}  // namespace

std::string HttpsPost::escape(const std::string& text) {
  globalInit();
  // curl ignores the handle of an escape.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw Error("An error occurred while sending the request.");
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

std::string HttpsPost::post(const std::string& url, const std::string& json, int32_t limitMs, const std::string& caFile,
                            Deadline deadline) {
  globalInit();
  const long timeoutMs = allowedMs(limitMs, deadline);
  if (timeoutMs == 0) throw Error("The connection timed out.");
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw Error("An error occurred while sending the request.");
  const std::unique_ptr<curl_slist, SlistFree> headers = jsonHeaders();
  Answer answer;
  char errorText[CURL_ERROR_SIZE] = {};
  setPostOptions(curl.get(), url, json, headers.get(), timeoutMs, caFile, answer, errorText);
  const CURLcode rc = curl_easy_perform(curl.get());
  return takeAnswer(curl.get(), rc, answer, errorText);
}

}  // namespace asx
