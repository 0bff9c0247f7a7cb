#pragma once
// Byte helpers for the FIDO2 checks: SHA-256, strict Base64 (standard
// alphabet with padding) and its URL-safe form used in WebAuthn client data.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace asx {

class FIDO2Helper {
 public:
  static std::vector<uint8_t> sha256(const std::vector<uint8_t>& bytes);
  // SHA-256 of the text's bytes (the text is UTF-8 already).
  static std::vector<uint8_t> sha256(std::string_view text);

  static std::string toBase64(const std::vector<uint8_t>& bytes);
  // The URL-safe form of toBase64: "+" -> "-", "/" -> "_", no trailing "=".
  static std::string toBase64Url(const std::vector<uint8_t>& bytes);
  // Strict standard Base64: whole groups of four, "=" only at the end.
  // FormatError naming what for any other text; "" decodes to no bytes.
  static std::vector<uint8_t> fromBase64(std::string_view text, const std::string& what);

  // Bytes handed to libfido2: an empty array passes no pointer.
  static const unsigned char* ptr(const std::vector<uint8_t>& bytes) {
    return bytes.empty() ? nullptr : bytes.data();
  }
};

}  // namespace asx
