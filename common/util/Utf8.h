#pragma once
// UTF-8 encoding of single code points.
#include <cstdint>
#include <string>

namespace asx {

// Appends the UTF-8 bytes of code point cp (up to U+10FFFF) to out.
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace asx
