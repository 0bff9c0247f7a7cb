/*
 * Has a test authenticator answer registrations and sign-ins, then checks that the verifier
 * accepts good answers and refuses bad ones with the expected reason. The first three tests call
 * static helpers with hand-made input. The fixture tests run the whole path: the store issues a
 * challenge, the authenticator answers it, FromString parses the answer, the store gives the
 * challenge up once, and the verifier compares and checks the signature. Refusals are tables of
 * altered answers whose errors are matched as text, so rewording a message in the verifier means
 * editing these tables too.
 */
#include "proxy/mfa/fido2/FIDO2Y.h"

#include <gtest/gtest.h>

#include <fido.h>

#include <functional>

#include "common/util/Error.h"
#include "proxy/mfa/fido2/FIDO2ChallengeStore.h"
#include "proxy/mfa/fido2/FIDO2Helper.h"
#include "tests/support/Fido2Authenticator.h"

namespace asx {
namespace {

using test::Fido2Authenticator;

// Turns an outcome into text that a table can hold: the message of the Error thrown by f, or an
// empty string when f returns normally. Exceptions of other types are not caught here and fail the
// test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Builds compact JSON with no space after the colons, which the text search of the validator
// depends on. Values are inserted without escaping, so they must not contain quotes or
// backslashes.
std::string clientData(const std::string& type, const std::string& challenge, const std::string& origin) {
  return "{\"type\":\"" + type + "\",\"challenge\":\"" + challenge + "\",\"origin\":\"" + origin + "\"}";
}

TEST(FIDO2YTest, ClientDataChecks) {
  // These bytes are chosen so that the two Base64 alphabets give different texts, and four bytes
  // leave a remainder, so padding matters as well.
  const std::vector<uint8_t> challenge{0xfb, 0xff, 0xfe, 0x01};  // "+//+AQ==" / "-__-AQ"
  const std::string std64 = FIDO2Helper::toBase64(challenge);
  ASSERT_EQ(std64, "+//+AQ==");
  // The truncated objects also pin the order of the checks: an object holding only a valid type is
  // missing both challenge and origin, and the error must name the challenge.
  struct Case {
    std::string json;
    std::string error;  // "" = accepted
    bool wrongHash = false;
  } cases[] = {
      {clientData("webauthn.get", std64, "localhost"), ""},
      {clientData("webauthn.get", "-__-AQ", "https://localhost"), ""},
      {clientData("webauthn.get", std64, "https://LocalHost:8443/path"), ""},
      {clientData("webauthn.get", std64, "https://user@localhost"), ""},
      {clientData("webauthn.get", std64, "localhost"), "ClientDataHash validation failed - hash mismatch", true},
      {"{\"type\": \"webauthn.get\",\"challenge\":\"" + std64 + "\"}", "ClientDataJSON missing type field"},
      {"{\"type\":\"webauthn.get", "ClientDataJSON malformed type field"},
      {clientData("webauthn.create", std64, "localhost"),
       "ClientDataJSON type mismatch: expected 'webauthn.get', got 'webauthn.create'"},
      {"{\"type\":\"webauthn.get\"}", "ClientDataJSON missing challenge field"},
      {clientData("webauthn.get", "-__-AQ==", "localhost"),
       "ClientDataJSON challenge mismatch - Expected: +//+AQ==/-__-AQ, Actual: -__-AQ=="},
      {"{\"type\":\"webauthn.get\",\"challenge\":\"-__-AQ\"}", "ClientDataJSON missing origin field"},
      {"{\"type\":\"webauthn.get\",\"challenge\":\"-__-AQ\",\"origin\":\"x", "ClientDataJSON malformed origin field"},
      {clientData("webauthn.get", std64, "https://evil.test"),
       "ClientDataJSON origin mismatch: expected 'localhost', got 'https://evil.test'"},
      {clientData("webauthn.get", std64, "https://localhost.evil.test"),
       "ClientDataJSON origin mismatch: expected 'localhost', got 'https://localhost.evil.test'"},
      {clientData("webauthn.get", std64, "https://evil.test/localhost"),
       "ClientDataJSON origin mismatch: expected 'localhost', got 'https://evil.test/localhost'"},
      // The host must be the expected one, not merely end with it.
      {clientData("webauthn.get", std64, "https://evillocalhost"),
       "ClientDataJSON origin mismatch: expected 'localhost', got 'https://evillocalhost'"},
      {clientData("webauthn.get", std64, "https://evil.localhost:443"),
       "ClientDataJSON origin mismatch: expected 'localhost', got 'https://evil.localhost:443'"},
      {clientData("webauthn.get", std64, "localhost:8443"),
       "ClientDataJSON origin mismatch: expected 'localhost', got 'localhost:8443'"},
  };
  for (const Case& k : cases) {
    // Hashing the very text under test lets the case get past the hash comparison to the field it
    // is about. Flipping a single bit is enough to make that first comparison fail instead.
    std::vector<uint8_t> hash = FIDO2Helper::sha256(k.json);
    if (k.wrongHash) hash[0] ^= 1;
    EXPECT_EQ(errorOf([&] { FIDO2Y::ValidateClientDataJSON(k.json, hash, challenge, "webauthn.get", "localhost"); }),
              k.error)
        << k.json;
  }
}

TEST(FIDO2YTest, ExtractsAuthDataFromCborByteString) {
  // The length byte decides how much is taken: with length 2 the result is 7 and 8, and the
  // trailing 9 is ignored.
  EXPECT_EQ(FIDO2Y::ExtractRawAuthDataFromCbor({0x58, 0x02, 7, 8, 9}), (std::vector<uint8_t>{7, 8}));
  EXPECT_EQ(FIDO2Y::ExtractRawAuthDataFromCbor({0x58, 0x01, 7}), (std::vector<uint8_t>{7}));
  // An empty byte string is only two bytes long and is refused as too short. In the last row the
  // header promises 5 bytes but 2 follow, which must be an error and not a read past the end.
  struct Case {
    std::vector<uint8_t> cbor;
    std::string error;
  } cases[] = {
      {{0x58, 0x00}, "CBOR auth data too short"},
      {{0x59, 0x00, 0x01, 0x02}, "Expected CBOR byte string format (0x58)"},
      {{0x58, 0x05, 1, 2}, "CBOR auth data length mismatch"},
  };
  for (const Case& k : cases) EXPECT_EQ(errorOf([&] { FIDO2Y::ExtractRawAuthDataFromCbor(k.cbor); }), k.error);
}

TEST(FIDO2YTest, ErrorStringsComeFromLibfido2) {
  EXPECT_EQ(FIDO2Y::GetErrorString(FIDO_ERR_INVALID_SIG), fido_strerr(FIDO_ERR_INVALID_SIG));
  EXPECT_EQ(FIDO2Y::GetErrorString(FIDO_ERR_INVALID_SIG), "FIDO_ERR_INVALID_SIG");
}

// googletest builds a new fixture for each test, so the authenticator and the pending challenges
// of one test are not seen by another.
class FIDO2VerifyTest : public ::testing::Test {
 protected:
  const std::string rp = "sso.example.test";
  Fido2Authenticator auth;
  FIDO2ChallengeStore store{std::chrono::seconds(30), 16};
  FIDO2Y verifier;

  // Options for an answer that verifies under rp. Tests copy these and alter what they need, so a
  // refusal can be put down to that alteration.
  Fido2Authenticator::Options options() const {
    Fido2Authenticator::Options o;
    o.rpId = rp;
    return o;
  }
};

TEST_F(FIDO2VerifyTest, RegistrationByBothAttestationsThenAssertionVerify) {
  for (bool withCertificate : {false, true}) {
    Fido2Authenticator::Options o = options();
    o.withCertificate = withCertificate;
    // The two rounds cover a signed counter of 0 and one of 4, so a verifier that reported a
    // constant would fail.
    o.counter = withCertificate ? 4 : 0;
    const std::vector<uint8_t> challenge = store.issue("req-1");
    const std::string answer = auth.makeCredential(challenge, o, "my key");
    const FIDO2Y::Registration r =
        verifier.VerifyCredential(FIDO2Credential::FromString(answer), rp, store.consume("req-1"));
    EXPECT_EQ(r.credentialId, auth.credentialId());
    EXPECT_EQ(r.publicKey, auth.publicKey());
    EXPECT_EQ(r.credentialText, "my key");
    EXPECT_EQ(r.signCount, o.counter) << "the signed counter";
  }
  Fido2Authenticator::Options o = options();
  o.counter = 7;
  const std::vector<uint8_t> challenge = store.issue("req-2");
  const std::string answer = auth.getAssertion(challenge, o);
  // A stored counter of 6 and a signed counter of 7 pass the growth check, and the signed value
  // comes back.
  EXPECT_EQ(verifier.VerifyAssert(FIDO2Assert::FromString(answer), auth.publicKey(), store.consume("req-2"), rp, 6), 7u);
  // The 64-byte point form is accepted as a stored key as well.
  const std::vector<uint8_t> point = auth.publicKey();
  // Dropping the leading byte of the public key leaves the bare coordinates. The same answer
  // verifies a second time because the challenge is passed directly and the stored counter is 0:
  // single use is enforced by the store and by the counter the caller keeps, not by the verifier.
  const std::vector<uint8_t> xy(point.begin() + 1, point.end());
  EXPECT_EQ(verifier.VerifyAssert(FIDO2Assert::FromString(answer), xy, challenge, rp, 0), 7u);
}

// Every way an answer can be wrong, each refused with its reason.
TEST_F(FIDO2VerifyTest, AssertionRefusals) {
  // The tweak is applied before the authenticator signs. A row with a lower counter therefore
  // carries a valid signature over that counter, and its refusal must come from the counter check
  // and not from the signature.
  struct Case {
    const char* name;
    std::function<void(Fido2Authenticator::Options&)> tweak;
    uint32_t stored;
    std::string error;  // expected start of the error text; "" = accepted
    // States what happens to the challenge between signing and verifying: nothing, an extra
    // consume that uses it up, or a second issue under the same request name.
    enum { kFresh, kConsumedTwice, kOldAnswer } challenge = kFresh;
    bool otherKey = false;
  } cases[] = {
      {"valid", [](auto&) {}, 0, ""},
      {"valid, counter grows", [](auto& o) { o.counter = 10; }, 9, ""},
      {"valid, no counter kept", [](auto& o) { o.counter = 0; }, 0, ""},
      {"tampered signature", [](auto& o) { o.tamperSignature = true; }, 0, "fido_assert_verify failed: "},
      {"other key", [](auto&) {}, 0, "fido_assert_verify failed: ", Case::kFresh, true},
      {"wrong relying party", [](auto& o) { o.rpId = "evil.test"; }, 0, "fido_assert_verify failed: "},
      {"no user presence", [](auto& o) { o.flags = Fido2Authenticator::kUserVerified; }, 0,
       "FIDO2 user presence flag not set"},
      {"challenge used twice", [](auto&) {}, 0, "FIDO2 challenge unknown, expired or already used",
       Case::kConsumedTwice},
      {"answer replayed for a new challenge", [](auto&) {}, 0, "ClientDataJSON challenge mismatch", Case::kOldAnswer},
      {"counter equal", [](auto& o) { o.counter = 5; }, 5, "FIDO2 signature counter did not grow (stored 5, received 5)"},
      {"counter lower", [](auto& o) { o.counter = 4; }, 5, "FIDO2 signature counter did not grow"},
      {"counter dropped to zero", [](auto& o) { o.counter = 0; }, 5, "FIDO2 signature counter did not grow"},
      {"registration type", [](auto& o) { o.type = "webauthn.create"; }, 0, "ClientDataJSON type mismatch"},
      {"foreign origin", [](auto& o) { o.origin = "https://evil.test"; }, 0, "ClientDataJSON origin mismatch"},
      {"hmac-secret used and signed",
       [](auto& o) {
         // The last two listed bytes announce a byte string of 32 bytes, which the resize below
         // appends. Without them the extension data would be cut short and the row could not be
         // accepted.
         o.hmacSecret = true;
         o.flags = 0x81;
         o.extensions = {0xa1, 0x6b, 'h', 'm', 'a', 'c', '-', 's', 'e', 'c', 'r', 'e', 't', 0x58, 0x20};
         o.extensions.resize(o.extensions.size() + 32, 0x33);
       },
       0, ""},
      {"hmac-secret claimed but not signed", [](auto& o) { o.hmacSecret = true; }, 0, "fido_assert_verify failed: "},
      {"extension declaring 2^32 elements",
       [](auto& o) {
         // The header claims a huge number of elements and none follow. The answer has to be
         // refused as malformed before such a count is believed.
         o.flags = 0x81;
         o.extensions = {0x9b, 0, 0, 0, 1, 0, 0, 0, 0};
       },
       0, "FIDO2 authenticator data malformed"},
  };
  Fido2Authenticator other;
  for (const Case& k : cases) {
    Fido2Authenticator::Options o = options();
    k.tweak(o);
    const std::string key = std::string("req-") + k.name;
    // The answer is made first, against the first challenge issued. The next two lines then change
    // only the state of the store, as a late or repeated request would.
    std::string answer = auth.getAssertion(store.issue(key), o);
    if (k.challenge == Case::kOldAnswer) store.issue(key);  // a new request: the old answer meets a new challenge
    if (k.challenge == Case::kConsumedTwice) store.consume(key);
    const std::vector<uint8_t> pk = k.otherKey ? other.publicKey() : auth.publicKey();
    // Parsing and consuming happen inside the lambda, so their errors are captured too. The row
    // that uses a challenge twice gets its message from the store and not from the verifier.
    const std::string error = errorOf(
        [&] { verifier.VerifyAssert(FIDO2Assert::FromString(answer), pk, store.consume(key), rp, k.stored); });
    // An accepted row needs the full comparison: a search for an empty prefix succeeds in any
    // text, so the prefix test alone would let an unexpected error pass.
    if (k.error.empty()) EXPECT_EQ(error, "") << k.name;
    else EXPECT_EQ(error.rfind(k.error, 0), 0u) << k.name << ": " << error;
  }
}

TEST_F(FIDO2VerifyTest, RegistrationRefusals) {
  // Supplies a well-formed key and credential ID that belong to somebody else, so the swapped
  // fields parse and only the comparison with the signed data can refuse them.
  Fido2Authenticator other;
  // Replaces field i, counted from 0, of a semicolon-separated string: field 1 of "a;b;c" set to
  // "X" gives "a;X;c". The index is not checked, so it must be below the number of fields.
  const auto replaceField = [](const std::string& s, size_t i, const std::string& v) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t end; (end = s.find(';', start)) != std::string::npos; start = end + 1) f.push_back(s.substr(start, end - start));
    // The loop stores only fields that end in a semicolon; the last one has none and is added
    // here.
    f.push_back(s.substr(start));
    f[i] = v;
    std::string out;
    for (size_t j = 0; j < f.size(); ++j) out += (j ? ";" : "") + f[j];
    return out;
  };
  // Here tweak changes what gets signed, while edit changes the finished answer text after
  // signing. The two signature rows expect different function names in the error, which shows that
  // the certificate and the self attestation take different paths.
  struct Case {
    const char* name;
    std::function<void(Fido2Authenticator::Options&)> tweak;
    std::function<std::string(const std::string&)> edit;
    std::string error;
  } cases[] = {
      {"tampered self signature", [](auto& o) { o.tamperSignature = true; }, nullptr, "fido_cred_verify_self failed: "},
      {"tampered x5c signature", [](auto& o) { o.tamperSignature = o.withCertificate = true; }, nullptr,
       "fido_cred_verify failed: "},
      {"wrong relying party", [](auto& o) { o.rpId = "evil.test"; }, nullptr, "fido_cred_verify_self failed: "},
      {"no user presence", [](auto& o) { o.flags = 0; }, nullptr, "FIDO2 user presence flag not set"},
      {"sign-in type", [](auto& o) { o.type = "webauthn.get"; }, nullptr, "ClientDataJSON type mismatch"},
      {"public key field swapped", [](auto&) {},
       [&](const std::string& s) { return replaceField(s, 5, Fido2Authenticator::base64(other.publicKey())); },
       "FIDO2 public key does not match the authenticator data"},
      {"credential ID field swapped", [](auto&) {},
       [&](const std::string& s) { return replaceField(s, 3, Fido2Authenticator::base64(other.credentialId())); },
       "FIDO2 credential ID does not match the authenticator data"},
      {"key declaring 2^28 pairs", [](auto& o) { o.extensions = {0xba, 0x10, 0, 0, 0}; }, nullptr,
       "FIDO2 authenticator data malformed"},
      {"authenticator data not CBOR", [](auto&) {},
       [&](const std::string& s) { return replaceField(s, 2, "WQAB"); }, "Expected CBOR byte string format (0x58)"},
  };
  for (const Case& k : cases) {
    Fido2Authenticator::Options o = options();
    k.tweak(o);
    const std::vector<uint8_t> challenge = store.issue("reg");
    std::string answer = auth.makeCredential(challenge, o);
    // A row with nullptr holds an empty std::function, which tests false; calling it would throw
    // std::bad_function_call.
    if (k.edit) answer = k.edit(answer);
    const std::string error = errorOf([&] {
      verifier.VerifyCredential(FIDO2Credential::FromString(answer), rp, store.consume("reg"));
    });
    EXPECT_EQ(error.rfind(k.error, 0), 0u) << k.name << ": " << error;
  }
  // A challenge of another request does not fit.
  const std::string answer = auth.makeCredential(store.issue("a"), options());
  // The challenge of "a" is left in the store on purpose, because the next check still has to
  // consume it.
  EXPECT_EQ(errorOf([&] { verifier.VerifyCredential(FIDO2Credential::FromString(answer), rp, store.issue("b")); })
                .rfind("ClientDataJSON challenge mismatch", 0),
            0u);
  // The answer now meets its own challenge, so the empty relying party ID is what remains to be
  // refused.
  EXPECT_EQ(errorOf([&] { verifier.VerifyCredential(FIDO2Credential::FromString(answer), "", store.consume("a")); }),
            "FIDO2 relying party ID is not set");
}

}  // namespace
}  // namespace asx
