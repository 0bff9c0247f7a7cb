/*
 * Covers the parsers for registration and sign-in answers side by side: which field lands in which
 * member, what happens to surplus fields, and the exact error text for short or badly encoded
 * input. registration() builds answers of a chosen length with at most one broken field.
 */
#include "proxy/mfa/fido2/FIDO2Credential.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "proxy/mfa/fido2/FIDO2Assert.h"

namespace asx {
namespace {

// Field i of a registration holds valid Base64 ("QQ==" = "A") unless replaced.
std::string registration(size_t fields, size_t badField = 99) {
  // The bad-field test comes first in the loop, so it wins over the field's usual content; the
  // default 99 matches no index used here.
  std::string s;
  for (size_t i = 0; i < fields; ++i) {
    if (i) s += ";";
    if (i == badField) s += "not*base64";
    else if (i == 1) s += "{json}";
    else if (i == 7 || i == 8 || i == 9) s += "t" + std::to_string(i);
    else s += "QQ==";
  }
  return s;
}

TEST(FIDO2CredentialTest, ReadsFieldsAndRefusesShortOrBadStrings) {
  // The three text fields carry their own index, so a mix-up between them would show.
  const FIDO2Credential c = FIDO2Credential::FromString(registration(10));
  EXPECT_EQ(c.clientDataHash, std::vector<uint8_t>{'A'});
  EXPECT_EQ(c.clientDataJson, "{json}");
  EXPECT_EQ(c.pubKey, std::vector<uint8_t>{'A'});
  EXPECT_EQ(c.text7, "t7");
  EXPECT_EQ(c.fmt, "t8");
  EXPECT_EQ(c.text9, "t9");

  // Fields behind the tenth are ignored and stay out of it.
  EXPECT_EQ(FIDO2Credential::FromString(registration(11)).text9, "t9");
  // An empty x5c is an empty array.
  EXPECT_TRUE(FIDO2Credential::FromString("QQ==;j;QQ==;QQ==;QQ==;QQ==;;a;b;c").x5c.empty());

  // "QQ" is no whole group of four and "Q=Q=" has padding in the middle, so both are refused.
  // Empty text still gives one field, hence the field count error.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {registration(9), "Invalid credential string format"},
      {"", "Invalid credential string format"},
      {registration(10, 0), "Invalid Base64 text in the client data hash"},
      {registration(10, 6), "Invalid Base64 text in the attestation certificate"},
      {"QQ;j;QQ==;QQ==;QQ==;QQ==;;a;b;c", "Invalid Base64 text in the client data hash"},
      {"QQ==;j;Q=Q=;QQ==;QQ==;QQ==;;a;b;c", "Invalid Base64 text in the authenticator data"},
  };
  for (const Case& k : cases) {
    try {
      FIDO2Credential::FromString(k.text);
      ADD_FAILURE() << k.text << " was accepted";
    } catch (const FormatError& e) {
      // k.error is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(e.what(), k.error) << k.text;
    }
  }
}

TEST(FIDO2AssertTest, ReadsFieldsAndRefusesShortOrBadStrings) {
  // The closing ";" matters: it creates the empty seventh field. The table below has the same text
  // without it and expects a refusal.
  FIDO2Assert a = FIDO2Assert::FromString("QQ==;{j};QUI=;;QUJD;1;");
  EXPECT_EQ(a.clientDataJson, "{j}");
  EXPECT_EQ(a.authData, (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_TRUE(a.userHandle.empty());
  EXPECT_EQ(a.signature, (std::vector<uint8_t>{'A', 'B', 'C'}));
  EXPECT_TRUE(a.hmacSecret);
  EXPECT_TRUE(a.extra.empty());
  // "more;fields" stays together as the eighth piece and is not read.
  EXPECT_FALSE(FIDO2Assert::FromString("QQ==;{j};QUI=;;QUJD;0;;more;fields").hmacSecret);
  // "11" starts with "1" but is not equal to it, so the flag stays false.
  EXPECT_FALSE(FIDO2Assert::FromString("QQ==;{j};QUI=;;QUJD;11;").hmacSecret);

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"rc=abc", "Invalid assert string format"},
      {"QQ==;{j};QUI=;;QUJD;1", "Invalid assert string format"},
      {"QQ==;{j};QUI=;;QUJD;1;%%%%", "Invalid Base64 text in the extension data"},
      {"QQ==;{j};QUI=;Q;QUJD;1;", "Invalid Base64 text in the user handle"},
  };
  for (const Case& k : cases) {
    try {
      FIDO2Assert::FromString(k.text);
      ADD_FAILURE() << k.text << " was accepted";
    } catch (const FormatError& e) {
      // The message names the field, which also proves that decoding stopped at the intended one.
      EXPECT_EQ(e.what(), k.error) << k.text;
    }
  }
}

}  // namespace
}  // namespace asx
