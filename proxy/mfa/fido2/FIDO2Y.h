#pragma once
// Verifies FIDO2 registrations and assertions returned by clients, with
// libfido2's verification functions only: no authenticator device is opened
// on the server. Only ES256 (COSE -7) credentials are supported. Every
// failure throws asx::Error with the reason; nothing is logged here.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/mfa/fido2/FIDO2Assert.h"
#include "proxy/mfa/fido2/FIDO2Credential.h"

namespace asx {

class FIDO2Y {
 public:
  // The origin every client reports in its client data.
  static constexpr const char* kExpectedOrigin = "localhost";

  // What an enrolment stores in the user's device entry.
  struct Registration {
    std::vector<uint8_t> credentialId;
    std::vector<uint8_t> publicKey;  // as the client sent it; accepted by es256_pk_from_ptr
    std::string credentialText;      // field 9 of the registration string
    uint32_t signCount = 0;          // the signature counter of the signed authenticator data
  };

  // Checks client data (type "webauthn.create", the challenge, the origin),
  // the relying-party ID hash, user presence and the attestation signature
  // (by the x5c certificate when present, else self attestation), and that
  // the credential ID and public key fields are those of the signed
  // authenticator data.
  Registration VerifyCredential(const FIDO2Credential& cred, const std::string& relyingPartyId,
                                const std::vector<uint8_t>& challenge) const;

  // Checks client data (type "webauthn.get", the challenge, the origin), the
  // relying-party ID hash, user presence and the signature under publicKey.
  // storedCounter is the authenticator's last signature counter (0 when
  // none was seen); a counter that does not grow is refused unless both are
  // 0 (an authenticator that keeps no counter). Returns the new counter,
  // which the caller stores.
  uint32_t VerifyAssert(const FIDO2Assert& assertion, const std::vector<uint8_t>& publicKey,
                        const std::vector<uint8_t>& challenge, const std::string& relyingPartyId,
                        uint32_t storedCounter = 0) const;

  // The client data JSON is searched as text: hash, "type", "challenge"
  // (standard or URL-safe Base64 of challenge) and "origin".
  static void ValidateClientDataJSON(std::string_view clientDataJson, const std::vector<uint8_t>& clientDataHash,
                                     const std::vector<uint8_t>& challenge, const std::string& expectedType,
                                     const std::string& expectedOrigin);

  // The bytes inside a CBOR byte string with a one-byte length (0x58 n ...).
  static std::vector<uint8_t> ExtractRawAuthDataFromCbor(const std::vector<uint8_t>& cbor);

  // libfido2's text for a result code, or "Unknown error: " + code.
  static std::string GetErrorString(int code);
};

}  // namespace asx
