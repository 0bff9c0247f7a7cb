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
  };

  virtual ~Fido2Verifier() = default;

  // The registration (credential string) answer for rpId and challenge.
  virtual Registration verifyRegistration(const std::string& answer, const std::string& rpId,
                                          const std::vector<uint8_t>& challenge) const = 0;
  // The assertion answer, signed by publicKey over challenge for rpId.
  virtual void verifyAssertion(const std::string& answer, const std::vector<uint8_t>& publicKey,
                               const std::vector<uint8_t>& challenge, const std::string& rpId) const = 0;

  // The verifier this build provides; null while it provides none, and then
  // every FIDO2 check fails.
  static const Fido2Verifier* standard();
};

}  // namespace asx
