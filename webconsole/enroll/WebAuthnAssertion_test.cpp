/*
 * Checks the path from a browser's record to the assertion text step by step: the Base64URL
 * decoder, the CBOR wrapping, the joined text and the parser that uses them. Expected values are
 * mostly written out as literals, so a change of the wire format shows up here. The refusals are
 * checked as well, since the parser has to fail as a whole rather than return a partly filled
 * assertion.
 */
#include "webconsole/enroll/WebAuthnAssertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/Base64.h"
#include "common/util/Error.h"

namespace asx::webconsole {
namespace {

using webapi::AuthenticatorAssertionResponse;
using webapi::PublicKeyCredentialData;

// Takes the characters as raw bytes, without a terminating zero.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Base64UrlHelper, DecodeAddsThePaddingAndReadsTheUrlAlphabet) {
  // "-_-_" and "+/+/" hold the same values 62, 63, 62, 63, whose 24 bits are FB FF BF: both
  // alphabets have to give the same bytes.
  struct Case {
    std::optional<std::string> in;
    std::vector<uint8_t> out;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"YWJjZA", bytes("abcd")},  // length 6: "=="
      {"YWJjZGU", bytes("abcde")},  // length 7: "="
      {"YWJj", bytes("abc")},
      {"-_-_", {0xFB, 0xFF, 0xBF}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64UrlHelper::Decode(c.in), c.out) << c.in.value_or("(null)");
  // Length 8 leaves no remainder, so no second padding is added.
  EXPECT_EQ(Base64UrlHelper::Decode(std::string("YWJjZA==")), bytes("abcd")) << "already padded";
  // "YWJjZ" and "a" leave a remainder of 1, which no padding completes; "!" is outside the
  // alphabet, and "YW=j" has its padding in the middle.
  for (const char* bad : {"YWJjZ", "a", "YW!j", "YW=j"})
    EXPECT_THROW(Base64UrlHelper::Decode(std::string(bad)), FormatError) << bad;
}

TEST(FIDO2Assert, AuthenticatorDataAsACborByteString) {
  EXPECT_TRUE(FIDO2Assert::WrapAuthDataInCBOR({}).empty());
  const std::vector<uint8_t> small(5, 0xAA);
  EXPECT_EQ(FIDO2Assert::WrapAuthDataInCBOR(small), (std::vector<uint8_t>{0x58, 5, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
  // 37 bytes give 39: the 0x58, the length 0x25 and the data.
  const std::vector<uint8_t> w37 = FIDO2Assert::WrapAuthDataInCBOR(std::vector<uint8_t>(37, 1));
  ASSERT_EQ(w37.size(), 39u);
  EXPECT_EQ(w37[0], 0x58);
  EXPECT_EQ(w37[1], 0x25);
  // 255 is the largest length one byte can hold; 256 would wrap round to 0, so it has to be
  // refused.
  EXPECT_EQ(FIDO2Assert::WrapAuthDataInCBOR(std::vector<uint8_t>(255, 1)).size(), 257u);
  try {
    FIDO2Assert::WrapAuthDataInCBOR(std::vector<uint8_t>(256, 1));
    FAIL() << "256 bytes were wrapped";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "AuthData too long for simple CBOR encoding");
  }
}

TEST(FIDO2Assert, SerializeOfNothingAndOfEveryField) {
  // Empty fields keep their separators, so a reader can still count seven fields.
  EXPECT_EQ(FIDO2Assert().Serialize(), ";;;;;0;");
  FIDO2Assert a;
  a.clientDataHash = {1, 2, 3};
  a.clientDataJSON = "{\"type\":\"webauthn.get\"}";
  a.authenticatorData = {9, 9};
  a.userHandle = {7};
  a.signature = {0xFF, 0xEE};
  // The third field encodes 58 02 09 09, the wrapped form of {9, 9}. "/+4=" shows the standard
  // alphabet on the way out, where Base64URL would have "_-4".
  EXPECT_EQ(a.Serialize(), "AQID;{\"type\":\"webauthn.get\"};WAIJCQ==;Bw==;/+4=;0;");
}

TEST(ParseWebAuthnAssertion, ReadsTheBrowserRecord) {
  const std::string json = "{\"type\":\"webauthn.get\",\"challenge\":\"abc\",\"origin\":\"https://localhost\"}";
  // Base64URL without padding, as browsers write it.
  auto url = [](const std::vector<uint8_t>& b) {
    std::string s = Base64::encode(b);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
  };
  // The signature encodes to "MET7/w==" and the handle to "wwE=", so the helper's output "MET7_w"
  // and "wwE" exercises the exchanged alphabet and both padding lengths.
  const std::vector<uint8_t> authData(37, 0x11), sig{0x30, 0x44, 0xFB, 0xFF}, handle{0xC3, 0x01};
  PublicKeyCredentialData cred(std::nullopt, std::nullopt, "public-key", std::nullopt,
                               AuthenticatorAssertionResponse(url(bytes(json)), url(authData), url(sig), url(handle)));
  const FIDO2Assert a = ParseWebAuthnAssertion(cred);
  EXPECT_EQ(a.clientDataJSON, json);
  // A literal digest, so the check does not lean on the same hash call as the code it tests.
  EXPECT_EQ(Base64::encode(a.clientDataHash), "pR2awvgYbWlFvI4mlYdPq175CfviEHexSroiZPvdGMI=");
  EXPECT_EQ(a.authenticatorData, authData);
  EXPECT_EQ(a.signature, sig);
  EXPECT_EQ(a.userHandle, handle);
  EXPECT_TRUE(a.extra.empty());

  // No user handle is allowed; every other part is required.
  PublicKeyCredentialData noHandle(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   AuthenticatorAssertionResponse(url(bytes(json)), url(authData), url(sig), ""));
  // An empty handle counts as a missing one and leaves the field empty.
  EXPECT_TRUE(ParseWebAuthnAssertion(noHandle).userHandle.empty());
  // After the empty record, each case spoils one part of an otherwise valid assertion, so that the
  // refusal comes from that part. The name is printed when a case does not throw.
  struct Bad {
    const char* name;
    PublicKeyCredentialData cred;
  } bad[] = {
      {"no assertion", PublicKeyCredentialData()},
      {"no client data", PublicKeyCredentialData(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                 AuthenticatorAssertionResponse(std::nullopt, url(authData), url(sig)))},
      {"no authenticator data", PublicKeyCredentialData(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                        AuthenticatorAssertionResponse(url(bytes(json)), "", url(sig)))},
      {"no signature", PublicKeyCredentialData(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                               AuthenticatorAssertionResponse(url(bytes(json)), url(authData)))},
      {"signature not Base64URL", PublicKeyCredentialData(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                          AuthenticatorAssertionResponse(url(bytes(json)), url(authData), "a"))},
      {"user handle not Base64URL",
       PublicKeyCredentialData(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               AuthenticatorAssertionResponse(url(bytes(json)), url(authData), url(sig), "*"))},
      {"authenticator data too long",
       PublicKeyCredentialData(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               AuthenticatorAssertionResponse(url(bytes(json)), url(std::vector<uint8_t>(256, 1)), url(sig)))},
      {"separator in the client data",
       PublicKeyCredentialData(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               AuthenticatorAssertionResponse(url(bytes("{\"a\":\";\"}")), url(authData), url(sig)))},
  };
  for (const Bad& b : bad) EXPECT_THROW(ParseWebAuthnAssertion(b.cred), FormatError) << b.name;
}

}  // namespace
}  // namespace asx::webconsole
