/*
 * Splits a client's answer at ";" and builds a FIDO2Credential from the pieces. The splitter
 * returns views into the caller's text, so the text must outlive them; FromString copies what it
 * keeps.
 */
#include "proxy/mfa/fido2/FIDO2Credential.h"

#include "common/util/Error.h"
#include "proxy/mfa/fido2/FIDO2Helper.h"

namespace asx {

std::vector<std::string_view> splitFIDO2Fields(std::string_view text, size_t max) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Stops one short of max, because the rest of the text is added after the loop: "a;b;c" with max
  // 2 gives "a" and "b;c".
  while (fields.size() + 1 < max) {
    const size_t end = text.find(';', start);
    if (end == std::string_view::npos) break;
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Runs even without a separator, so empty text yields one empty field, not zero fields.
  fields.push_back(text.substr(start));
  return fields;
}

FIDO2Credential FIDO2Credential::FromString(std::string_view text) {
  // One field more than read, so that anything behind field 9 stays out of it.
  const std::vector<std::string_view> f = splitFIDO2Fields(text, 11);
  if (f.size() < 10) throw FormatError("Invalid credential string format");
  FIDO2Credential c;
  c.clientDataHash = FIDO2Helper::fromBase64(f[0], "the client data hash");
  c.clientDataJson = std::string(f[1]);
  c.authData = FIDO2Helper::fromBase64(f[2], "the authenticator data");
  c.credentialId = FIDO2Helper::fromBase64(f[3], "the credential ID");
  c.signature = FIDO2Helper::fromBase64(f[4], "the attestation signature");
  c.pubKey = FIDO2Helper::fromBase64(f[5], "the public key");
  c.x5c = FIDO2Helper::fromBase64(f[6], "the attestation certificate");
  c.text7 = std::string(f[7]);
  c.fmt = std::string(f[8]);
  c.text9 = std::string(f[9]);
  return c;
}

}  // namespace asx
