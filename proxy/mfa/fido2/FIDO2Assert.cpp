/*
 * Turns the text of a sign-in answer into a FIDO2Assert; whether its fields belong together is not
 * checked at this stage.
 */
#include "proxy/mfa/fido2/FIDO2Assert.h"

#include "common/util/Error.h"
#include "proxy/mfa/fido2/FIDO2Credential.h"
#include "proxy/mfa/fido2/FIDO2Helper.h"

namespace asx {

FIDO2Assert FIDO2Assert::FromString(std::string_view text) {
  // Eight pieces for seven fields: the eighth takes whatever follows, so field 6 ends at its own
  // separator and trailing text never reaches fromBase64.
  const std::vector<std::string_view> f = splitFIDO2Fields(text, 8);
  if (f.size() < 7) throw FormatError("Invalid assert string format");
  FIDO2Assert a;
  a.clientDataHash = FIDO2Helper::fromBase64(f[0], "the client data hash");
  a.clientDataJson = std::string(f[1]);
  a.authData = FIDO2Helper::fromBase64(f[2], "the authenticator data");
  a.userHandle = FIDO2Helper::fromBase64(f[3], "the user handle");
  a.signature = FIDO2Helper::fromBase64(f[4], "the signature");
  a.hmacSecret = f[5] == "1";
  a.extra = FIDO2Helper::fromBase64(f[6], "the extension data");
  return a;
}

}  // namespace asx
