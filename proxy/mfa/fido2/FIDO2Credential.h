#pragma once
// A FIDO2 registration as a client returns it after an enrolment event: ten
// ";"-separated fields (further ones are ignored), byte fields in Base64.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace asx {

struct FIDO2Credential {
  std::vector<uint8_t> clientDataHash;  // SHA-256 of clientDataJson
  std::string clientDataJson;
  std::vector<uint8_t> authData;        // CBOR byte string holding the authenticator data
  std::vector<uint8_t> credentialId;
  std::vector<uint8_t> signature;       // attestation signature
  std::vector<uint8_t> pubKey;          // EC point of the credential key
  std::vector<uint8_t> x5c;             // attestation certificate (DER), may be empty
  std::string text7;
  std::string fmt;                      // attestation statement format
  std::string text9;                    // carried into the stored device

  // FormatError "Invalid credential string format" for fewer than 10 fields;
  // FormatError for a byte field that is not Base64.
  static FIDO2Credential FromString(std::string_view text);
};

// The fields of text split at ";", at most max of them (the last one is not
// split further). Shared by the two answer parsers.
std::vector<std::string_view> splitFIDO2Fields(std::string_view text, size_t max);

}  // namespace asx
