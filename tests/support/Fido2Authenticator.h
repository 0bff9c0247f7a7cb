#pragma once
// A software FIDO2 authenticator for tests: an ES256 key made with OpenSSL,
// authenticator data built here, and the registration and assertion strings
// a client returns to the service (";"-separated, Base64 byte fields).
// Options make deliberately faulty answers.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace asx::test {

class Fido2Authenticator {
 public:
  static constexpr uint8_t kUserPresent = 0x01;
  static constexpr uint8_t kUserVerified = 0x04;
  static constexpr uint8_t kAttestedData = 0x40;

  struct Options {
    std::string rpId;                  // hashed into the authenticator data
    uint8_t flags = kUserPresent;      // kAttestedData is added for a registration
    uint32_t counter = 0;              // signature counter written into the data
    std::string type;                  // client data type; "" = the right one
    std::string origin = "https://localhost";
    std::string challengeText;         // "" = URL-safe Base64 of the challenge
    bool tamperSignature = false;      // flips a bit of the signed bytes
    bool withCertificate = false;      // registration: packed with x5c, else self attestation
    std::vector<uint8_t> extensions;   // CBOR appended to the authenticator data (set flag 0x80 too)
    bool hmacSecret = false;           // assertion: field 5 "1" (extension used) instead of "0"
  };

  Fido2Authenticator();
  ~Fido2Authenticator();
  Fido2Authenticator(const Fido2Authenticator&) = delete;
  Fido2Authenticator& operator=(const Fido2Authenticator&) = delete;

  // Registration string (ten fields; field 9 is credentialText).
  std::string makeCredential(const std::vector<uint8_t>& challenge, const Options& o,
                             const std::string& credentialText = "cred-text") const;
  // Assertion string (seven fields).
  std::string getAssertion(const std::vector<uint8_t>& challenge, const Options& o) const;

  // Uncompressed EC point (0x04, x, y) of the credential key.
  std::vector<uint8_t> publicKey() const;
  std::string publicKeyPem() const;
  const std::vector<uint8_t>& credentialId() const { return credentialId_; }
  const std::vector<uint8_t>& userHandle() const { return userHandle_; }

  static std::string base64(const std::vector<uint8_t>& bytes);
  static std::vector<uint8_t> sha256(const std::string& text);

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

  std::string clientData(const std::vector<uint8_t>& challenge, const Options& o, const char* type) const;
  std::vector<uint8_t> authData(const Options& o, bool attested) const;
  std::vector<uint8_t> coseKey() const;
  static std::vector<uint8_t> sign(EVP_PKEY* key, std::vector<uint8_t> data, bool tamper);
  std::vector<uint8_t> attestationCertificate() const;

  Key key_;
  Key attestationKey_;
  std::vector<uint8_t> credentialId_;
  std::vector<uint8_t> userHandle_;
};

}  // namespace asx::test
