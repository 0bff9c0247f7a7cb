#pragma once
// Enciphered configuration values: "{QLC8}" followed by the Base64 text of
// AES-256-CBC cipher text (zero IV, plain text zero-padded to whole blocks,
// no other padding). The key text is KeySettings::configValueKey(), its UTF-8
// bytes zero-padded to 32 bytes, shared by both programs.
#include <cstdint>
#include <string>
#include <vector>

namespace asx {

class ConfigHelper {
 public:
  static constexpr const char* kMarker = "{QLC8}";
  // Plain bytes beyond this are not read back.
  static constexpr size_t kMaxPlainBytes = 256;

  // A value that begins with "{QLC8}" is deciphered; any other is returned as it is.
  static std::string DecryptAuto(const std::string& value);
  // The Base64 cipher text of text (without the marker); ArgumentError
  // ("key") for an empty key. The inverse of Decrypt for every text of at
  // most kMaxPlainBytes bytes without a zero byte, the empty text included
  // (32 zero bytes enciphered).
  static std::string Encrypt(const std::string& text);
  // "{QLC8}" + Encrypt(text): the stored form of a secret.
  static std::string EncryptWithMarker(const std::string& text);
  // Deciphers Base64 cipher text, cut at the first zero byte (a zero first
  // byte gives ""). asx::Error for text that is not Base64 or cipher text
  // that is no whole number of blocks.
  static std::string Decrypt(const std::string& base64);
  // Deciphers cipher bytes with a 32-byte key; the result is cut at 256 bytes.
  static std::vector<uint8_t> Decrypt(const std::vector<uint8_t>& cipherText, const std::vector<uint8_t>& key);

  // The key bytes of the configured key text.
  static std::vector<uint8_t> keyBytes();
  static std::string toBase64(const std::vector<uint8_t>& bytes);
  // Strict: whole groups of four, "=" only at the end; FormatError otherwise.
  static std::vector<uint8_t> fromBase64(const std::string& text);
};

}  // namespace asx
