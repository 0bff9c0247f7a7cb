/*
 * Checks the logon-policy section of a proxy profile as it comes out of a whole configuration
 * read, plus the text form of its MFA mask. PolicyFixture sets up a temporary root folder, writes
 * the given text to conf/asxprofiles.conf below it and runs APXConfig::readConfigs. The tests then
 * take a profile by name from the returned map and compare its policy fields. Environment
 * variables that a value refers to have to be set before that read.
 */
#include "proxy/config/APXConfigLogonPolicy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/config/APXConfigDefaults.h"
#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "proxy/config/APXConfig.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using MFA = APXConfigLogonPolicy::EnableMFA;

// Bits without a name are skipped: HOTP together with 0x1000 gives just "HOTP". 0x3F has six bits
// set and gives six names, while all 32 bits give the eight known names, separated by single
// spaces.
TEST(APXConfigLogonPolicy, MaskToString) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x40000000, "OTP_NOTIFICATION"},
      {MFA::TOTP | MFA::QOTP | MFA::FIDO2 | MFA::TRUSTED_SESSION_TOKEN, "TOTP QOTP FIDO2 TRUSTED_SESSION_TOKEN"},
      {0, ""},
      {0x100, ""},
      {0x3F, "TOTP HOTP QOTP QKEY MORKEY FIDO2"},
      {0xFFFFFFFF, "TOTP HOTP QOTP QKEY MORKEY FIDO2 OTP_NOTIFICATION TRUSTED_SESSION_TOKEN"},
      {MFA::HOTP | 0x1000, "HOTP"},
  };
  for (auto [mask, text] : cases) EXPECT_EQ(APXConfigLogonPolicy::mfaMaskToString(mask), text) << mask;
}

struct PolicyFixture {
  // Keep dir declared before root: members are built in this order, and root's initialiser calls
  // dir.path().
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  LogDispatcher log;
  std::shared_ptr<DataNode> tree;
  APXConfigMap read(const std::string& body) {
    std::filesystem::create_directories(dir.file("conf"));
    test::writeFile(dir.file("conf/asxprofiles.conf"), "[HKLM\\SOFTWARE\\Pellarin]\n" + body);
    return APXConfig::readConfigs(log, tree);
  }
};

TEST(APXConfigLogonPolicy, ProfileWithoutNodeGetsDefaults) {
  PolicyFixture f;
  // a second profile with no LogonPolicy node in the file
  auto configs = f.read(
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LogonPolicy]\n"
      "minPwdLen=8\nenableMFA=0x80000021\nuserNameCasePolicy=2\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 502]\n");
  const auto& p1 = configs.at("ASXProfile 501")->configLogonPolicy();
  EXPECT_EQ(p1.minPwdLen, 8u);
  EXPECT_EQ(p1.userNameCasePolicy, 2u);
  EXPECT_TRUE(p1.mfaEnabled(MFA::TOTP));
  EXPECT_TRUE(p1.mfaEnabled(MFA::FIDO2));
  EXPECT_TRUE(p1.mfaEnabled(MFA::TRUSTED_SESSION_TOKEN));
  // 0x80000021 has three bits set, one for each method expected above. A configured mask replaces
  // the default 0x40000000 and is not added to it, hence no OTP_NOTIFICATION here.
  EXPECT_FALSE(p1.mfaEnabled(MFA::OTP_NOTIFICATION));

  const auto& p = configs.at("ASXProfile 502")->configLogonPolicy();
  EXPECT_EQ(p.minPwdLen, 1u);
  EXPECT_EQ(p.userNameCasePolicy, 1u);
  EXPECT_EQ(p.authUserNameCasePolicy, 1u);
  EXPECT_EQ(p.enableMFA, 0x40000000u);
  EXPECT_EQ(p.MFAServiceTimeout, 30u);
  EXPECT_EQ(p.accountMgmtPrefix, "VAM");
  EXPECT_EQ(p.otpHotpWindowSize, 20u);
  EXPECT_EQ(p.allowTOTPReuse, 0u);
  EXPECT_EQ(p.otpThrottleLimit, 10u);
  EXPECT_EQ(p.otpThrottleSeconds, 60u);
  EXPECT_EQ(p.trustedSessionTokenTTL, 3600u);
  EXPECT_EQ(p.accountMgmtSource, 0u);
  EXPECT_EQ(p.accountMgmtDBPath, "db/AccountMgmt.db");
  EXPECT_EQ(p.authSessionPasswordTemplate, "");
  EXPECT_EQ(p.sessionPasswordKey, "");
  EXPECT_EQ(p.sessionPasswordCondition, "TRUE");
  EXPECT_EQ(p.sessionPasswordValidity, 1u);
  EXPECT_EQ(p.MFAWebServiceAddress, APXConfigDefaults::kMFAWebServiceAddress);
  EXPECT_EQ(p.MFAWebServiceKey, "");
  EXPECT_EQ(p.trustedSessionTokenKey, "");
  EXPECT_EQ(p.MFAWebServiceRequestCode, "");
  EXPECT_EQ(p.OTPWebServiceDomainUUID, "");
}

TEST(APXConfigLogonPolicy, HomeExpandsInStorePathAndSecretsDecipherOnUse) {
  PolicyFixture f;
  test::ScopedEnv home("HOME", "/home/asx");
  const std::string key = ConfigHelper::EncryptWithMarker("MHcCAQEEI...");
  auto configs = f.read(
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LogonPolicy]\n"
      "accountMgmtDBPath=\"%HOME%/am.db\"\naccountMgmtSource=1\nMFAWebServiceKey=\"" + key + "\"\n"
      "MFAWebServiceQueryCode=\"plain-code\"\nMFAWebServiceRequestCode=\"{QLC8}AAAA\"\n");
  const auto& p = configs.at("ASXProfile 501")->configLogonPolicy();
  EXPECT_EQ(p.accountMgmtDBPath, "/home/asx/am.db");
  EXPECT_EQ(p.accountMgmtSource, 1u);
  // The field keeps the marked text as stored, and plainMFAWebServiceKey() deciphers it at the
  // call. A marked value that cannot be deciphered therefore lets the read succeed and throws
  // later, when its own plain method is called.
  EXPECT_EQ(p.MFAWebServiceKey, key);
  EXPECT_EQ(p.plainMFAWebServiceKey(), "MHcCAQEEI...");
  EXPECT_EQ(p.plainMFAWebServiceQueryCode(), "plain-code");  // readers accept unmarked values
  EXPECT_THROW(p.plainMFAWebServiceRequestCode(), Error);    // marked but not cipher text
  EXPECT_EQ(p.plainTrustedSessionTokenKey(), "");
}

}  // namespace
}  // namespace asx
