#pragma once
// What the web host needs to know of a request head before its body is read:
// the method, the declared body length and what would make the body unsafe
// to read (a second, differing length, chunked or compressed bodies).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace asx {

struct RequestHead {
  std::string method;
  std::optional<uint64_t> contentLength;
  bool badLength = false;
  bool chunked = false;
  bool encoded = false;  // a Content-Encoding other than identity
  bool expectContinue = false;
  size_t expectAt = std::string::npos;  // offset of the "Expect" header name in the head

  // head: the bytes up to and including the blank line.
  static RequestHead parse(std::string_view head);

  bool methodHasBody() const;
  // The status the host answers without reading the body (0: none): 400 for
  // a bad or a body on a method without one, 411 for chunked or unsized
  // bodies, 413 over the limit, 415 for compressed bodies.
  int refusal(uint64_t maxBody) const;
  uint64_t bodyBytes() const { return contentLength.value_or(0); }
};

}  // namespace asx
