/*
 * Parses the client's answer text, passes it to FIDO2Y and returns the outcome in the types of the
 * Fido2Verifier interface. Errors from parsing and from verifying reach the caller unchanged.
 */
#include "proxy/mfa/fido2/Fido2Verifier.h"

#include "proxy/mfa/fido2/FIDO2Assert.h"
#include "proxy/mfa/fido2/FIDO2Credential.h"
#include "proxy/mfa/fido2/FIDO2Y.h"

namespace asx {

namespace {

// The libfido2 checks of FIDO2Y behind the interface the second-factor flow uses.
class LibFido2Verifier final : public Fido2Verifier {
 public:
  Registration verifyRegistration(const std::string& answer, const std::string& rpId,
                                  const std::vector<uint8_t>& challenge) const override {
    FIDO2Y::Registration r = FIDO2Y().VerifyCredential(FIDO2Credential::FromString(answer), rpId, challenge);
    // The two Registration structs are unrelated types, so a field added to one must also be
    // carried over here.
    return Registration{std::move(r.credentialId), std::move(r.publicKey), std::move(r.credentialText), r.signCount};
  }
  uint32_t verifyAssertion(const std::string& answer, const std::vector<uint8_t>& publicKey,
                           const std::vector<uint8_t>& challenge, const std::string& rpId,
                           uint32_t storedCount) const override {
    return FIDO2Y().VerifyAssert(FIDO2Assert::FromString(answer), publicKey, challenge, rpId, storedCount);
  }
};

}  // namespace

const Fido2Verifier* Fido2Verifier::standard() {
  // Built on the first call, which C++ makes thread-safe, and shared by callers, who must not
  // delete it.
  static const LibFido2Verifier verifier;
  return &verifier;
}

}  // namespace asx
