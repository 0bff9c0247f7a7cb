/*
 * Verifies registration and sign-in answers with libfido2. Both paths first check the client data
 * (hash, type, challenge, origin), then load the answer's fields into a libfido2 object, check the
 * authenticator data's CBOR before libfido2 decodes it, require the user-present flag and verify
 * the signature. Registration then compares the separately sent ID and key with the signed ones;
 * sign-in compares the signature counter with the stored one. Any failed step throws, so a
 * returned value means that the whole chain passed.
 */
#include "proxy/mfa/fido2/FIDO2Y.h"

#include <fido.h>
#include <fido/es256.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/util/Error.h"
#include "proxy/mfa/fido2/FIDO2AuthData.h"
#include "proxy/mfa/fido2/FIDO2Helper.h"

namespace asx {

namespace {

// Used for registration and sign-in alike, so a key registered here can be loaded as an es256_pk_t
// later.
constexpr int kCoseEs256 = -7;
constexpr uint8_t kFlagUserPresent = 0x01;

// libfido2's free functions take the address of the pointer and set it to null; the by-value
// parameter gives them a copy to clear.
struct CredFree {
  void operator()(fido_cred_t* p) const { fido_cred_free(&p); }
};
struct AssertFree {
  void operator()(fido_assert_t* p) const { fido_assert_free(&p); }
};
struct PkFree {
  void operator()(es256_pk_t* p) const { es256_pk_free(&p); }
};
using CredPtr = std::unique_ptr<fido_cred_t, CredFree>;
using AssertPtr = std::unique_ptr<fido_assert_t, AssertFree>;
using PkPtr = std::unique_ptr<es256_pk_t, PkFree>;

// fido_init only sets process-wide flags; once is enough and avoids writing
// them from several request threads at a time.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { fido_init(0); });
}

// what is the name of the libfido2 call, which the error text puts in front of the library's own
// message.
void check(int rc, const char* what) {
  if (rc != FIDO_OK) throw Error(std::string(what) + " failed: " + FIDO2Y::GetErrorString(rc));
}

// The value of "name":"value" in the text; none when missing; throws for an
// unterminated value.
std::string_view memberValue(std::string_view json, const std::string& name) {
  // The quotes and the colon are part of the search text, so the value starts right behind the
  // match. A value that is not a string counts as missing.
  const std::string key = "\"" + name + "\":\"";
  const size_t at = json.find(key);
  if (at == std::string_view::npos) throw Error("ClientDataJSON missing " + name + " field");
  const size_t start = at + key.size();
  const size_t end = json.find('"', start);
  if (end == std::string_view::npos) throw Error("ClientDataJSON malformed " + name + " field");
  // A view into json, without decoding of escapes; it is valid as long as the caller's text.
  return json.substr(start, end - start);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Host and "host:port" of an absolute URI ("scheme://[user@]host[:port]/..."); false when the text is none.
bool uriAuthority(std::string_view uri, std::string& host, std::string& hostPort) {
  const size_t colon = uri.find(':');
  // The tests for a missing colon come before uri[0], so empty text is never indexed.
  if (colon == 0 || colon == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(uri[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = uri[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  // A plain "host:8443" stops here: it has a colon but no "//" behind it.
  if (uri.substr(colon + 1, 2) != "//") return false;
  std::string_view auth = uri.substr(colon + 3);
  // Without a path, query or fragment the search gives npos and substr keeps the whole rest.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // Searches from the right, so an "@" inside the user part does not end up in the host.
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  size_t portAt = std::string_view::npos;
  // An IPv6 address holds colons itself, so its port is looked for behind the bracket. "[::1]:443"
  // closes at 4 and has its port colon at 5; the host keeps its brackets.
  if (!auth.empty() && auth[0] == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return false;
      portAt = close + 1;
    }
  } else {
    portAt = auth.find(':');
  }
  host = lower(auth.substr(0, portAt));
  if (host.empty()) return false;
  // No default port is filled in: without one in the text, both results are the same.
  if (portAt == std::string_view::npos) {
    hostPort = host;
    return true;
  }
  const std::string_view port = auth.substr(portAt + 1);
  // A colon with nothing behind it is refused, as is a port with any other character than a digit.
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  hostPort = host + ":" + std::string(port);
  return true;
}

void checkOrigin(std::string_view origin, const std::string& expected) {
  if (origin == expected) return;
  std::string host, hostPort;
  if (uriAuthority(origin, host, hostPort)) {
    const std::string want = lower(expected);
    if (host == want || hostPort == want) return;
  }
  throw Error("ClientDataJSON origin mismatch: expected '" + expected + "', got '" + std::string(origin) + "'");
}

void requireUserPresent(uint8_t flags) {
  if ((flags & kFlagUserPresent) == 0) throw Error("FIDO2 user presence flag not set");
}

void requireRelyingParty(const std::string& relyingPartyId) {
  if (relyingPartyId.empty()) throw Error("FIDO2 relying party ID is not set");
}

// The credential ID and key fields must be the ones the signature covers:
// they are what the service stores.
void checkAttestedFields(const fido_cred_t* c, const FIDO2Credential& cred) {
  const std::vector<uint8_t> id(fido_cred_id_ptr(c), fido_cred_id_ptr(c) + fido_cred_id_len(c));
  if (id != cred.credentialId) throw Error("FIDO2 credential ID does not match the authenticator data");
  const unsigned char* pk = fido_cred_pubkey_ptr(c);
  const size_t pkLen = fido_cred_pubkey_len(c);
  const std::vector<uint8_t>& sent = cred.pubKey;
  // A P-256 key is 64 bytes of coordinates in libfido2; the client may send these alone or as a
  // 65-byte point with 0x04 in front. Sizes are compared before memcmp, so it never reads past the
  // sent bytes.
  const bool same = (sent.size() == pkLen && std::memcmp(sent.data(), pk, pkLen) == 0) ||
                    (sent.size() == pkLen + 1 && sent[0] == 0x04 && std::memcmp(sent.data() + 1, pk, pkLen) == 0);
  if (pk == nullptr || !same) throw Error("FIDO2 public key does not match the authenticator data");
}

// Two zeros pass, as with an authenticator that keeps no counter. Otherwise the value must grow:
// with 5 stored, 6 passes while 5 and 0 are refused.
void checkCounter(uint32_t received, uint32_t stored) {
  if ((received != 0 || stored != 0) && received <= stored)
    throw Error("FIDO2 signature counter did not grow (stored " + std::to_string(stored) + ", received " +
                std::to_string(received) + ")");
}

}  // namespace

std::string FIDO2Y::GetErrorString(int code) {
  const char* text = fido_strerr(code);
  // A std::string must not be built from a null pointer, so a code without text is reported by its
  // number.
  if (text == nullptr) return "Unknown error: " + std::to_string(code);
  return text;
}

void FIDO2Y::ValidateClientDataJSON(std::string_view json, const std::vector<uint8_t>& hash,
                                    const std::vector<uint8_t>& challenge, const std::string& expectedType,
                                    const std::string& expectedOrigin) {
  // The authenticator signs over this hash and not over the JSON itself, so this comparison ties
  // the members read below to the signature verified later.
  if (FIDO2Helper::sha256(json) != hash) throw Error("ClientDataHash validation failed - hash mismatch");
  const std::string_view type = memberValue(json, "type");
  // Keeps a registration answer from being used for a sign-in and the other way round, since each
  // caller passes its own type.
  if (type != expectedType)
    throw Error("ClientDataJSON type mismatch: expected '" + expectedType + "', got '" + std::string(type) + "'");
  const std::string_view sent = memberValue(json, "challenge");
  const std::string standard = FIDO2Helper::toBase64(challenge);
  const std::string urlSafe = FIDO2Helper::toBase64Url(challenge);
  // Either Base64 form of the challenge is accepted; the comparison is on text, so the sent value
  // needs no decoding.
  if (sent != standard && sent != urlSafe)
    throw Error("ClientDataJSON challenge mismatch - Expected: " + standard + "/" + urlSafe +
                ", Actual: " + std::string(sent));
  checkOrigin(memberValue(json, "origin"), expectedOrigin);
}

std::vector<uint8_t> FIDO2Y::ExtractRawAuthDataFromCbor(const std::vector<uint8_t>& cbor) {
  if (cbor.size() < 3) throw Error("CBOR auth data too short");
  // 0x58 announces a byte string whose length is in the one byte that follows, so at most 255
  // bytes of data fit. 39 bytes starting 58 25 hold the 37 fixed bytes.
  if (cbor[0] != 0x58) throw Error("Expected CBOR byte string format (0x58)");
  const size_t n = cbor[1];
  if (cbor.size() < n + 2) throw Error("CBOR auth data length mismatch");
  return std::vector<uint8_t>(cbor.begin() + 2, cbor.begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

FIDO2Y::Registration FIDO2Y::VerifyCredential(const FIDO2Credential& cred, const std::string& relyingPartyId,
                                              const std::vector<uint8_t>& challenge) const {
  // Runs before the other checks, so a missing setting is reported as such and not as a libfido2
  // failure.
  requireRelyingParty(relyingPartyId);
  ValidateClientDataJSON(cred.clientDataJson, cred.clientDataHash, challenge, "webauthn.create", kExpectedOrigin);
  initLibrary();
  CredPtr c(fido_cred_new());
  if (!c) throw Error("fido_cred_new failed");
  check(fido_cred_set_type(c.get(), kCoseEs256), "fido_cred_set_type");
  check(fido_cred_set_clientdata_hash(c.get(), FIDO2Helper::ptr(cred.clientDataHash), cred.clientDataHash.size()),
        "fido_cred_set_clientdata_hash");
  check(fido_cred_set_rp(c.get(), relyingPartyId.c_str(), nullptr), "fido_cred_set_rp");
  check(fido_cred_set_fmt(c.get(), cred.fmt.c_str()), "fido_cred_set_fmt");
  check(fido_cred_set_sig(c.get(), FIDO2Helper::ptr(cred.signature), cred.signature.size()), "fido_cred_set_sig");
  // Without a certificate the object's x5c pointer stays null, which selects the self check
  // further down.
  if (!cred.x5c.empty())
    check(fido_cred_set_x509(c.get(), cred.x5c.data(), cred.x5c.size()), "fido_cred_set_x509");
  // fido_cred_set_authdata_raw takes the bytes without their CBOR wrapper; VerifyAssert uses the
  // call that expects the wrapper.
  const std::vector<uint8_t> raw = ExtractRawAuthDataFromCbor(cred.authData);
  // Must stay ahead of the next call, in which libfido2 decodes these bytes.
  FIDO2AuthData::CheckWellFormed(raw);
  check(fido_cred_set_authdata_raw(c.get(), raw.data(), raw.size()), "fido_cred_set_authdata_raw");
  // The flags come out of the decoded authenticator data, so they can be read no earlier than
  // this.
  requireUserPresent(fido_cred_flags(c.get()));
  // With a certificate the signature is checked against the certificate's key, without one against
  // the new credential's own key.
  if (fido_cred_x5c_ptr(c.get()) != nullptr)
    check(fido_cred_verify(c.get()), "fido_cred_verify");
  else
    check(fido_cred_verify_self(c.get()), "fido_cred_verify_self");
  // The result below is filled from the sent fields, so they must be proven equal to the signed
  // ones before it is built.
  checkAttestedFields(c.get(), cred);
  return Registration{cred.credentialId, cred.pubKey, cred.text9, fido_cred_sigcount(c.get())};
}

uint32_t FIDO2Y::VerifyAssert(const FIDO2Assert& assertion, const std::vector<uint8_t>& publicKey,
                              const std::vector<uint8_t>& challenge, const std::string& relyingPartyId,
                              uint32_t storedCounter) const {
  requireRelyingParty(relyingPartyId);
  ValidateClientDataJSON(assertion.clientDataJson, assertion.clientDataHash, challenge, "webauthn.get",
                         kExpectedOrigin);
  initLibrary();
  AssertPtr a(fido_assert_new());
  if (!a) throw Error("fido_assert_new failed");
  // One slot is made before data is set; the 0 in the later calls is its index.
  check(fido_assert_set_count(a.get(), 1), "fido_assert_set_count");
  check(fido_assert_set_clientdata_hash(a.get(), FIDO2Helper::ptr(assertion.clientDataHash),
                                        assertion.clientDataHash.size()),
        "fido_assert_set_clientdata_hash");
  check(fido_assert_set_rp(a.get(), relyingPartyId.c_str()), "fido_assert_set_rp");
  // libfido2 decodes the whole field: only a byte string holding well-formed data goes in.
  FIDO2AuthData::CheckWellFormed(ExtractRawAuthDataFromCbor(assertion.authData));
  // Takes the field with its CBOR wrapper, unlike the raw bytes checked just before.
  check(fido_assert_set_authdata(a.get(), 0, FIDO2Helper::ptr(assertion.authData), assertion.authData.size()),
        "fido_assert_set_authdata");
  check(fido_assert_set_sig(a.get(), 0, FIDO2Helper::ptr(assertion.signature), assertion.signature.size()),
        "fido_assert_set_sig");
  if (assertion.hmacSecret) check(fido_assert_set_extensions(a.get(), FIDO_EXT_HMAC_SECRET), "fido_assert_set_extensions");
  // libfido2 then demands the flag inside the signed data as well.
  check(fido_assert_set_up(a.get(), FIDO_OPT_TRUE), "fido_assert_set_up");
  requireUserPresent(fido_assert_flags(a.get(), 0));
  PkPtr pk(es256_pk_new());
  if (!pk) throw Error("es256_pk_new failed");
  check(es256_pk_from_ptr(pk.get(), FIDO2Helper::ptr(publicKey), publicKey.size()), "es256_pk_from_ptr");
  check(fido_assert_verify(a.get(), 0, kCoseEs256, pk.get()), "fido_assert_verify");
  // Read after the signature has passed, since the counter is part of the signed data.
  const uint32_t counter = fido_assert_sigcount(a.get(), 0);
  checkCounter(counter, storedCounter);
  // The caller has to store this value and pass it as storedCounter next time, or the growth check
  // compares with an outdated number.
  return counter;
}

}  // namespace asx
