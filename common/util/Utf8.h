#pragma once
// UTF-8 encoding of single code points, and UTF-8 text as UTF-16LE.
#include <cstdint>
#include <string>
#include <vector>

namespace asx {

// Appends the UTF-8 bytes of code point cp (up to U+10FFFF) to out.
void appendUtf8(std::string& out, uint32_t cp);
// Appends the UTF-16LE bytes of UTF-8 text s (no byte-order mark, no
// terminator); a malformed sequence becomes U+FFFD.
void appendUtf16le(std::vector<uint8_t>& out, const std::string& s);

}  // namespace asx
