/*
 * Scans a request head once, line by line, and records only the headers that decide how the body
 * is treated. parse() never rejects anything itself: it sets flags, and refusal() later turns them
 * into a status, so both must be changed together when a header is added.
 */
#include "webconsole/host/RequestHead.h"

#include <charconv>

namespace asx {

namespace {

// The casts matter: std::tolower is undefined for negative values, which a char above 0x7f can be.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

}  // namespace

RequestHead RequestHead::parse(std::string_view head) {
  RequestHead h;
  h.method = std::string(head.substr(0, head.find(' ')));
  size_t pos = head.find("\r\n");
  pos = pos == std::string_view::npos ? head.size() : pos + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = trim(line.substr(colon + 1));
      if (equalsNoCase(name, "content-length")) {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // from_chars stops at the first character it can't use, so "1e3" yields 1 with p short of
        // the end and counts as bad. A repeated length is accepted only when it equals the earlier
        // one.
        if (value.empty() || ec != std::errc() || p != value.data() + value.size() ||
            (h.contentLength && *h.contentLength != v))
          h.badLength = true;
        // Stored even when bad: lengths 2 and then 3 leave 3 here, so the value means nothing
        // until badLength has been checked.
        h.contentLength = v;
      } else if (equalsNoCase(name, "transfer-encoding")) {
        h.chunked = true;
      } else if (equalsNoCase(name, "content-encoding") && !equalsNoCase(value, "identity")) {
        h.encoded = true;
      } else if (equalsNoCase(name, "expect") && equalsNoCase(value, "100-continue")) {
        h.expectContinue = true;
        h.expectAt = pos;
      }
    }
    // For a last line without CRLF this steps past the head's end, which ends the loop.
    pos = end + 2;
  }
  return h;
}

bool RequestHead::methodHasBody() const {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

// The order decides which status wins: a chunked GET gets 411, not 400, and the length is compared
// with maxBody only after badLength has been ruled out.
int RequestHead::refusal(uint64_t maxBody) const {
  if (badLength) return 400;
  if (chunked) return 411;  // only bodies of a stated length are read
  if (methodHasBody() && !contentLength) return 411;
  if (contentLength && *contentLength > maxBody) return 413;
  if (methodHasBody() && encoded && bodyBytes() > 0) return 415;  // no compressed bodies: no bombs
  if (!methodHasBody() && bodyBytes() > 0) return 400;           // a body the parser would take for a request
  return 0;
}

}  // namespace asx
