/*
 * Pins down which codes pass as authenticated, the exact text form, and how directory results map
 * to verdicts.
 */
#include "proxy/request/CLDAPReturn.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(CLDAPReturn, OnlySuccessAndPolicyWarningsAreOK) {
  // The range runs past the named codes on purpose: casting unnamed values such as -1 checks that
  // an unknown code is never OK.
  for (int32_t v = -1; v < 130; ++v) {
    const CLDAPReturn r(static_cast<CLDAPReturnCode>(v));
    EXPECT_EQ(r.isAuthOK(), v == 0 || v == 32 || v == 33) << v;
  }
}

TEST(CLDAPReturn, TextForm) {
  EXPECT_EQ(CLDAPReturn().toString(), "SUCCESS (0x0), LDAPResult: 0x0 Msg: '' [Policy value: 0x0]");
  CLDAPReturn r(CLDAPReturnCode::IETF_WARN_GRACE, "grace");
  r.ldapResult = 255;
  r.policyValue = -1;
  EXPECT_EQ(r.toString(), "IETF_WARN_GRACE (0x21), LDAPResult: 0xFF Msg: 'grace' [Policy value: 0xFFFFFFFF]");
  // 25 has no name, so its decimal form stands in the name's place, followed by the same value in
  // hexadecimal (16 + 9 = 0x19).
  EXPECT_EQ(CLDAPReturn(static_cast<CLDAPReturnCode>(25)).toString(),
            "25 (0x19), LDAPResult: 0x0 Msg: '' [Policy value: 0x0]");
  // The name's place keeps the sign, while the hexadecimal part shows 2^32 - 2.
  EXPECT_EQ(CLDAPReturn(static_cast<CLDAPReturnCode>(-2)).toString(),
            "-2 (0xFFFFFFFE), LDAPResult: 0x0 Msg: '' [Policy value: 0x0]");
  EXPECT_EQ(CLDAPReturn(CLDAPReturnCode::ADS_ERROR_PWD_EXPIRED).toString(),
            "ADS_ERROR_PWD_EXPIRED (0x53), LDAPResult: 0x0 Msg: '' [Policy value: 0x0]");
}

TEST(CLDAPReturn, FromDirectory) {
  const auto wrong = CLDAPReturn::fromDirectoryError(49, "Invalid credentials");
  EXPECT_EQ(wrong.code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_EQ(wrong.ldapResult, 0x31);
  EXPECT_EQ(wrong.message, "Invalid credentials");
  // Any error code but 49 gives ERROR; 81 is 0x51 in the text.
  const auto down = CLDAPReturn::fromDirectoryError(81, "Can't contact LDAP server");
  EXPECT_EQ(down.code, CLDAPReturnCode::ERROR);
  EXPECT_EQ(down.ldapResult, 0x51);
  EXPECT_NE(down.toString().find("LDAPResult: 0x51"), std::string::npos);

  // The message passed along with result code 0 must not show up in the verdict.
  const auto ok = CLDAPReturn::fromDirectoryResponse(0, "ignored");
  EXPECT_EQ(ok.code, CLDAPReturnCode::SUCCESS);
  EXPECT_EQ(ok.ldapResult, 0);
  EXPECT_EQ(ok.message, "");
  const auto failed = CLDAPReturn::fromDirectoryResponse(50, "Insufficient access");
  EXPECT_EQ(failed.code, CLDAPReturnCode::ERROR);
  EXPECT_EQ(failed.ldapResult, 50);
  EXPECT_EQ(failed.message, "Insufficient access");
  EXPECT_EQ(failed.policyValue, 0);
}

}  // namespace
}  // namespace asx
