/*
 * Turns the assertion record a browser returns into the text that goes to the gateway service.
 * ParseWebAuthnAssertion decodes the record's Base64URL fields, hashes the client data and checks
 * what could break the text; Serialize then joins the parts with ";". The bytes pass through two
 * encodings on the way: Base64URL coming in, standard Base64 going out, with the authenticator
 * data wrapped as a CBOR byte string in between.
 */
#include "webconsole/enroll/WebAuthnAssertion.h"

#include <openssl/sha.h>

#include "common/util/Base64.h"
#include "common/util/Error.h"

namespace asx::webconsole {

std::vector<uint8_t> Base64UrlHelper::Decode(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  std::string s = *text;
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Four characters carry three bytes, so a remainder of 2 lacks "==" and of 3 lacks "=". A
  // remainder of 1 fits no byte count and is left for the decoder to refuse.
  if (s.size() % 4 == 2) s += "==";
  else if (s.size() % 4 == 3) s += "=";
  std::optional<std::vector<uint8_t>> bytes = Base64::decode(s);
  if (!bytes) throw FormatError("The text is no Base64URL");
  return std::move(*bytes);
}

std::vector<uint8_t> FIDO2Assert::WrapAuthDataInCBOR(const std::vector<uint8_t>& authData) {
  if (authData.empty()) return {};
  if (authData.size() > 255) throw FormatError("AuthData too long for simple CBOR encoding");
  std::vector<uint8_t> out;
  out.reserve(authData.size() + 2);
  // 0x58 is CBOR's byte string with a one-byte length. Data under 24 bytes gets this form too,
  // although CBOR has a shorter one: 5 bytes become 0x58 0x05 and the data.
  out.push_back(0x58);
  out.push_back(static_cast<uint8_t>(authData.size()));
  out.insert(out.end(), authData.begin(), authData.end());
  return out;
}

std::string FIDO2Assert::Serialize() const {
  // The JSON goes in as plain text, unlike the byte fields, and is not checked for ";" here.
  return Base64::encode(clientDataHash) + ";" + clientDataJSON + ";" +
         Base64::encode(WrapAuthDataInCBOR(authenticatorData)) + ";" + Base64::encode(userHandle) + ";" +
         Base64::encode(signature) + ";0;" + Base64::encode(extra);
}

namespace {

std::vector<uint8_t> required(const std::optional<std::string>& text, const char* name) {
  if (!text || text->empty()) throw FormatError(std::string("The assertion has no ") + name);
  try {
    return Base64UrlHelper::Decode(text);
  } catch (const FormatError&) {
    // Thrown anew so that the message names the field, which the decoder does not know.
    throw FormatError(std::string("The assertion's ") + name + " is no Base64URL");
  }
}

}  // namespace

FIDO2Assert ParseWebAuthnAssertion(const webapi::PublicKeyCredentialData& credential) {
  if (!credential.AssertionResponse) throw FormatError("The credential holds no assertion");
  const webapi::AuthenticatorAssertionResponse& r = *credential.AssertionResponse;
  FIDO2Assert a;
  a.authenticatorData = required(r.AuthenticatorData, "AuthenticatorData");
  a.signature = required(r.Signature, "Signature");
  const std::vector<uint8_t> clientData = required(r.ClientDataJSON, "ClientDataJSON");
  // The hash covers the decoded bytes, not the Base64URL text. SHA256 writes into the buffer, so
  // it needs its full size first.
  a.clientDataHash.resize(SHA256_DIGEST_LENGTH);
  SHA256(clientData.data(), clientData.size(), a.clientDataHash.data());
  a.clientDataJSON.assign(clientData.begin(), clientData.end());
  // The text goes into a ";"-separated field: one inside would shift the fields after it.
  if (a.clientDataJSON.find(';') != std::string::npos) throw FormatError("The assertion's ClientDataJSON holds a \";\"");
  if (r.UserHandle && !r.UserHandle->empty()) {
    try {
      a.userHandle = Base64UrlHelper::Decode(r.UserHandle);
    } catch (const FormatError&) {
      throw FormatError("The assertion's UserHandle is no Base64URL");
    }
  }
  FIDO2Assert::WrapAuthDataInCBOR(a.authenticatorData);  // a too long one fails here, not at the hand-over
  return a;
}

}  // namespace asx::webconsole
