#pragma once
// Base32 of RFC 4648 (alphabet A-Z, 2-7), written without "=" padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asx {

class Base32 {
 public:
  // Throws ArgumentError ("data") for absent bytes, RangeError ("offset",
  // "length", "data") for a bad range or a length of 0x10000000 and more.
  static std::string ToBase32String(const std::optional<std::span<const uint8_t>>& bytes, int64_t offset,
                                    int64_t length);
  static std::string ToBase32String(std::span<const uint8_t> bytes) {
    return ToBase32String(bytes, 0, static_cast<int64_t>(bytes.size()));
  }
  // Trims, drops trailing "=", upper-cases; throws FormatError
  // "Illegal character: `c`" for anything outside the alphabet.
  static std::vector<uint8_t> FromBase32String(const std::optional<std::string>& encoded);
  static std::vector<uint8_t> FromBase32String(const char* encoded) {
    return FromBase32String(encoded ? std::optional<std::string>(encoded) : std::nullopt);
  }
  // 0 to 31, or -1 outside the (upper-case) alphabet.
  static int CharToInt(char c);
};

}  // namespace asx
