/*
 * Wraps OpenSSL's SHA-256 and the project's Base64 for the FIDO2 code, turning a failed decode
 * into a FormatError that names the field.
 */
#include "proxy/mfa/fido2/FIDO2Helper.h"

#include <openssl/sha.h>

#include "common/util/Base64.h"
#include "common/util/Error.h"

namespace asx {

std::vector<uint8_t> FIDO2Helper::sha256(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

std::vector<uint8_t> FIDO2Helper::sha256(std::string_view text) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

std::string FIDO2Helper::toBase64(const std::vector<uint8_t>& bytes) {
  return Base64::encode(bytes);
}

std::string FIDO2Helper::toBase64Url(const std::vector<uint8_t>& bytes) {
  // Padding goes first, then the two differing characters are swapped in place. A 32-byte
  // challenge gives 44 characters in standard form and 43 here, as one "=" is dropped.
  std::string out = toBase64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::vector<uint8_t> FIDO2Helper::fromBase64(std::string_view text, const std::string& what) {
  // The result tests false for text that does not decode; it must be checked before it is
  // dereferenced.
  auto bytes = Base64::decode(text);
  if (!bytes) throw FormatError("Invalid Base64 text in " + what);
  return std::move(*bytes);
}

}  // namespace asx
