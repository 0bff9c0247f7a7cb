/*
 * Checks the verdicts and password modifications against literal expected values, without a
 * directory server. A table drives ldapError through its branches, with serverOf building the
 * configuration for each row. The other tests call operationFailure and passwordChange directly
 * and compare codes, texts and, for unicodePwd, the exact bytes.
 */
#include "proxy/directory/LDAPBindFailure.h"

#include <gtest/gtest.h>

#include "proxy/config/APXConfigLDAP.h"

namespace asx {
namespace {

// Sets just the fields the tests vary; a test that needs another one changes the returned copy.
APXConfigLDAP serverOf(uint32_t serverType, uint32_t policy = 0) {
  APXConfigLDAP s;
  s.serverType = serverType;
  s.enableIETFPwdPolicy = policy;
  s.userPasswordAttribute = "userPassword";
  return s;
}

TEST(LDAPBindFailure, VerdictOfARefusedBind) {
  struct Case {
    uint32_t serverType, policy;
    int32_t number;
    // Rows differ in small steps on purpose: serverType 4 with an unknown text gives ERROR, yet
    // with an empty one WRONG_PWD.
    const char* diagnostic;
    CLDAPReturnCode code;
    bool askPolicy;
  } cases[] = {
      {0, 0, 49, "", CLDAPReturnCode::WRONG_PWD, false},
      {0, 1, 49, "", CLDAPReturnCode::WRONG_PWD, false},  // policy only on types 3 and 9
      {3, 1, 49, "", CLDAPReturnCode::WRONG_PWD, true},
      {9, 1, 49, "anything", CLDAPReturnCode::WRONG_PWD, true},
      {3, 0, 49, "", CLDAPReturnCode::WRONG_PWD, false},
      {4, 0, 49, "R000100 password expired", CLDAPReturnCode::PWD_EXPIRED, false},
      {4, 0, 49, "x R000101", CLDAPReturnCode::PWD_POLICY_VIOLATION, false},
      {4, 0, 49, "R000102", CLDAPReturnCode::USERID_REVOKED, false},
      {4, 0, 49, "R000103", CLDAPReturnCode::USERID_UNDEFINED, false},
      {4, 0, 49, "R000104", CLDAPReturnCode::WRONG_PWD, false},
      {4, 0, 49, "R000105", CLDAPReturnCode::WRONG_PWD, false},
      {4, 0, 49, "R000101 R000100", CLDAPReturnCode::PWD_EXPIRED, false},  // the first text of the list decides
      {4, 0, 49, "none of them", CLDAPReturnCode::ERROR, false},
      {4, 0, 49, "", CLDAPReturnCode::WRONG_PWD, false},
      {10, 0, 49, "80090308: LdapErr: DSID-0C09042A, comment: AcceptSecurityContext error, data 533, v3839",
       CLDAPReturnCode::ADS_ACCOUNT_IS_DISABLED, false},
      {10, 0, 49, "AcceptSecurityContext error, data 773, v4563", CLDAPReturnCode::IETF_ERROR_CHG_RESET, false},
      {10, 0, 49, "AcceptSecurityContext error, data 530, v4563", CLDAPReturnCode::ADS_ERROR_LOGON_HOURS, false},
      {10, 0, 49, "AcceptSecurityContext error, data 52e, v4563", CLDAPReturnCode::WRONG_PWD, false},
      {10, 0, 49, "data 773", CLDAPReturnCode::WRONG_PWD, false},  // only with its commas
      {10, 1, 49, "", CLDAPReturnCode::WRONG_PWD, false},
      {4, 0, 35, "R000100", CLDAPReturnCode::ERROR, false},  // other numbers keep the first verdict
      {3, 1, 81, "", CLDAPReturnCode::ERROR, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a path through ldapError that forgot to
    // write askPolicy would fail in either direction.
    bool ask = !c.askPolicy;
    const LDAPError e(c.number, "Invalid credentials", c.diagnostic);
    const CLDAPReturn v = LDAPBindFailure::ldapError(serverOf(c.serverType, c.policy), e, ask);
    EXPECT_EQ(v.code, c.code) << c.serverType << " " << c.diagnostic;
    EXPECT_EQ(ask, c.askPolicy) << c.serverType << " " << c.diagnostic;
    EXPECT_EQ(v.ldapResult, c.number);
    // The error's text must survive even where the diagnostic changes the code.
    EXPECT_EQ(v.message, "Invalid credentials");
  }
}

TEST(LDAPBindFailure, OperationFailures) {
  // The error text differs from the expected message, which shows that 32 gets the fixed wording
  // rather than e.what().
  const CLDAPReturn missing = LDAPBindFailure::operationFailure(LDAPError(32, "No such object"));
  EXPECT_EQ(missing.code, CLDAPReturnCode::NO_SUCH_OBJECT);
  EXPECT_EQ(missing.message, "The object does not exist.");
  const CLDAPReturn busy = LDAPBindFailure::operationFailure(LDAPError(51, "Server is busy"));
  EXPECT_EQ(busy.code, CLDAPReturnCode::ERROR);
  EXPECT_EQ(busy.message, "Server is busy");
  EXPECT_EQ(busy.ldapResult, 51);
}

TEST(LDAPBindFailure, PasswordChangeModifications) {
  using Op = LDAPConnection::ModOp;
  const auto plain = LDAPBindFailure::passwordChange(serverOf(0), "old", "new");
  // ASSERT rather than EXPECT, because the lines below index the list and must not run if it is
  // shorter.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].op, Op::Delete);
  EXPECT_EQ(plain[0].attribute, "userPassword");
  EXPECT_EQ(plain[0].values, std::vector<std::string>{"old"});
  EXPECT_EQ(plain[1].op, Op::Add);
  EXPECT_EQ(plain[1].values, std::vector<std::string>{"new"});

  APXConfigLDAP replace = serverOf(0);
  replace.dontSendOldPasswordOnChange = 1;
  // A name other than serverOf's default proves that the attribute comes from the configuration.
  replace.userPasswordAttribute = "pwd";
  const auto r = LDAPBindFailure::passwordChange(replace, "old", "new");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].op, Op::Replace);
  EXPECT_EQ(r[0].attribute, "pwd");
  EXPECT_EQ(r[0].values, std::vector<std::string>{"new"});

  // Active Directory: the quoted password in UTF-16LE, also with dontSendOld set.
  APXConfigLDAP ad = serverOf(10);
  ad.dontSendOldPasswordOnChange = 1;
  // The new password is U+00E9 in two UTF-8 bytes and U+1F600 in four. In UTF-16LE they take two
  // and four bytes, and the two quotes add four, hence the length 10 below. U+1F600 less 0x10000
  // is 0xF600, which splits into D83D and DE00, stored low byte first as 3D D8 00 DE.
  const auto a = LDAPBindFailure::passwordChange(ad, "ab", "\xC3\xA9\xF0\x9F\x98\x80");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].op, Op::Delete);
  EXPECT_EQ(a[0].attribute, "unicodePwd");
  // The length is passed explicitly because the literal contains zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(a[0].values[0], std::string("\"\0a\0b\0\"\0", 8));
  EXPECT_EQ(a[1].op, Op::Add);
  // U+00E9 and U+1F600 (a surrogate pair).
  EXPECT_EQ(a[1].values[0], std::string("\"\0\xE9\0\x3D\xD8\x00\xDE\"\0", 10));
  // The byte FF never occurs in UTF-8, so the conversion of the new password throws after the old
  // one was converted, and no list is returned.
  EXPECT_THROW(LDAPBindFailure::passwordChange(ad, "ok", "bad\xFF"), Error);
}

}  // namespace
}  // namespace asx
