#pragma once
// The browser's WebAuthn assertion turned into the FIDO2 assertion text that
// the gateway service reads as the answer to its event 2: seven ";"-separated
// fields, byte fields in standard Base64.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "webapi/WebAuthnRecords.h"

namespace asx::webconsole {

struct Base64UrlHelper {
  // Missing or empty text: no bytes. "-" and "_" are read as "+" and "/",
  // the padding is added; throws FormatError for text that is no Base64URL.
  static std::vector<uint8_t> Decode(const std::optional<std::string>& text);
};

struct FIDO2Assert {
  std::vector<uint8_t> clientDataHash;  // SHA-256 of the client data's bytes
  std::string clientDataJSON;
  std::vector<uint8_t> authenticatorData;
  std::vector<uint8_t> userHandle;
  std::vector<uint8_t> signature;
  std::vector<uint8_t> extra;  // stays empty

  // hash;json;Base64(CBOR(authData));userHandle;signature;0;extra. Throws
  // through WrapAuthDataInCBOR.
  std::string Serialize() const;
  // Empty stays empty; up to 255 bytes become 0x58, the length and the data;
  // longer throws FormatError "AuthData too long for simple CBOR encoding".
  static std::vector<uint8_t> WrapAuthDataInCBOR(const std::vector<uint8_t>& authData);
};

// Reads the assertion of a credential. Throws FormatError when the
// credential holds no assertion, when the client data, the authenticator
// data or the signature is missing or empty, or when a field is no Base64URL:
// a partly read assertion is never handed on.
FIDO2Assert ParseWebAuthnAssertion(const webapi::PublicKeyCredentialData& credential);

}  // namespace asx::webconsole
