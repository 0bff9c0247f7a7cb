#pragma once
// A FIDO2 assertion as a client returns it after a sign-in event: seven
// ";"-separated fields (further ones are ignored), byte fields in Base64.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace asx {

struct FIDO2Assert {
  std::vector<uint8_t> clientDataHash;  // SHA-256 of clientDataJson
  std::string clientDataJson;
  std::vector<uint8_t> authData;        // CBOR byte string holding the authenticator data
  std::vector<uint8_t> userHandle;
  std::vector<uint8_t> signature;
  std::vector<uint8_t> extra;
  bool hmacSecret = false;              // field 5 is exactly "1"

  // FormatError "Invalid assert string format" for fewer than 7 fields;
  // FormatError for a byte field that is not Base64.
  static FIDO2Assert FromString(std::string_view text);
};

}  // namespace asx
