// A client's FIDO2 answer is outside input: reading either string and
// verifying what was read fails only with asx::Error. The client data hash is
// recomputed after reading so that the input reaches libfido2's parsing of
// the authenticator data, not only the hash comparison.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/util/Error.h"
#include "proxy/mfa/fido2/FIDO2Helper.h"
#include "proxy/mfa/fido2/FIDO2Y.h"

namespace {

const std::string kRp = "sso.example.test";
const std::vector<uint8_t> kChallenge(32, 0x5a);  // "WlpaWlpa...": the challenge of the seeds

// The P-256 base point, a valid public key.
const std::vector<uint8_t>& key() {
  static const std::vector<uint8_t> k = asx::FIDO2Helper::fromBase64(
      "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=", "key");
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const asx::FIDO2Y verifier;
  try {
    if (data[0] & 1) {
      asx::FIDO2Assert a = asx::FIDO2Assert::FromString(text);
      a.clientDataHash = asx::FIDO2Helper::sha256(a.clientDataJson);
      verifier.VerifyAssert(a, key(), kChallenge, kRp, data[0] >> 1);
    } else {
      asx::FIDO2Credential c = asx::FIDO2Credential::FromString(text);
      c.clientDataHash = asx::FIDO2Helper::sha256(c.clientDataJson);
      const asx::FIDO2Y::Registration r = verifier.VerifyCredential(c, kRp, kChallenge);
      if (r.credentialId != c.credentialId || r.publicKey != c.pubKey) std::abort();
    }
  } catch (const asx::Error&) {
  }
  return 0;
}
