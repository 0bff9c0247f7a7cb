#pragma once
// Checks a FIDO2 answer of the client: a registration when a security key is
// enrolled, an assertion at a sign-in. Implementations are stateless and may
// be used by many request threads at once. Both operations throw asx::Error
// with a short reason when the answer does not verify (never with key bytes).
#include <cstdint>
#include <string>
#include <vector>

namespace asx {

class Fido2Verifier {
 public:
  struct Registration {
    std::vector<uint8_t> credentialId;
    std::vector<uint8_t> publicKey;
    std::string credentialText;  // kept in the device entry as read from the answer
    uint32_t signCount = 0;      // the authenticator's signature counter at registration (0: none kept)
  };

  virtual ~Fido2Verifier() = default;

  // The registration (credential string) answer for rpId and challenge.
  virtual Registration verifyRegistration(const std::string& answer, const std::string& rpId,
                                          const std::vector<uint8_t>& challenge) const = 0;
  // The assertion answer, signed by publicKey over challenge for rpId, with
  // a signature counter above storedCount (the last one stored for the
  // device) unless both are 0: a key that keeps no counter. Returns the
  // assertion's counter, which the caller stores.
  virtual uint32_t verifyAssertion(const std::string& answer, const std::vector<uint8_t>& publicKey,
                                   const std::vector<uint8_t>& challenge, const std::string& rpId,
                                   uint32_t storedCount) const = 0;

  // The verifier this build provides; null while it provides none, and then
  // every FIDO2 check fails.
  static const Fido2Verifier* standard();
};

}  // namespace asx
