/*
 * Reads the logon policy of a profile into plain members and renders its MFA mask as text. Reading
 * works on a copy of the node without a log and leaves the enciphered MFA and token secrets as
 * stored. The plain accessors decipher them anew on each call and keep no result, so the object
 * itself does not change after read.
 */
#include "proxy/config/APXConfigLogonPolicy.h"

#include <utility>

#include "common/config/ConfigHelper.h"
#include "common/util/Environment.h"

namespace asx {

// Each table entry whose bit is set adds its name and a blank, and the last blank is cut off at
// the end. For example, 0x25 is 0x1 + 0x4 + 0x20 and gives "TOTP QOTP FIDO2".
std::string APXConfigLogonPolicy::mfaMaskToString(uint32_t mask) {
  // The order of the rows fixes the order of the names in the text. A new bit needs a row here,
  // otherwise it is silently left out.
  static const std::pair<uint32_t, const char*> kBits[] = {
      {EnableMFA::TOTP, "TOTP "},
      {EnableMFA::HOTP, "HOTP "},
      {EnableMFA::QOTP, "QOTP "},
      {EnableMFA::QKEY, "QKEY "},
      {EnableMFA::MORKEY, "MORKEY "},
      {EnableMFA::FIDO2, "FIDO2 "},
      {EnableMFA::OTP_NOTIFICATION, "OTP_NOTIFICATION "},
      {EnableMFA::TRUSTED_SESSION_TOKEN, "TRUSTED_SESSION_TOKEN "},
  };
  std::string out;
  for (const auto& [bit, text] : kBits) {
    if ((mask & bit) != 0) out += text;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void APXConfigLogonPolicy::read(const DataNode& node, const DataNode* defaults) {
  // The policy holds secrets whose names the value lines would not mask
  // (the access codes), so it is read from a copy that has no log.
  auto quiet = node.Clone();
  // Only the copy loses its log; the caller's node goes on logging. The copy must outlive both
  // lambdas, which read through it.
  quiet->log = nullptr;
  const DataNode& n = *quiet;
  auto u = [&](const char* key) { return n.mapDataUI(key, defaults); };
  auto s = [&](const char* key) { return n.mapDataS(key, defaults); };
  minPwdLen = u("minPwdLen");
  userNameCasePolicy = u("userNameCasePolicy");
  authUserNameCasePolicy = u("authUserNameCasePolicy");
  enablePasswordComplexity = u("enablePasswordComplexity");
  enableAuthSessionPassword = u("enableAuthSessionPassword");
  authSessionPasswordTemplate = s("authSessionPasswordTemplate");
  enableSessionPassword = u("enableSessionPassword");
  sessionPasswordTemplate = s("sessionPasswordTemplate");
  sessionPasswordMode = u("sessionPasswordMode");
  sessionPasswordValidity = u("sessionPasswordValidity");
  sessionPasswordValidityUnits = u("sessionPasswordValidityUnits");
  sessionPasswordValidityOffset = u("sessionPasswordValidityOffset");
  sessionPasswordKey = s("sessionPasswordKey");
  sessionPasswordCondition = s("sessionPasswordCondition");
  enableMFA = u("enableMFA");
  MFAWebServiceAddress = s("MFAWebServiceAddress");
  // Stored without deciphering, so a damaged value does not stop the reading; the error appears
  // when the matching plain accessor is called.
  MFAWebServiceKey = s("MFAWebServiceKey");
  // References are expanded once, here, so a later change of the environment does not alter the
  // path. The same holds for accountMgmtDBPath.
  MFAWebServiceCAFile = Environment::ExpandEnvironmentVariables(s("MFAWebServiceCAFile"));
  MFAServiceTimeout = u("MFAServiceTimeout");
  OTPMorKeyLibraryPath = s("OTPMorKeyLibraryPath");
  OTPIssuer = s("OTPIssuer");
  FIDO2RelyingPartyID = s("FIDO2RelyingPartyID");
  accountMgmtSource = u("accountMgmtSource");
  accountMgmtDBPath = Environment::ExpandEnvironmentVariables(s("accountMgmtDBPath"));
  accountMgmtAttribute = s("accountMgmtAttribute");
  accountMgmtConfigAttribute = s("accountMgmtConfigAttribute");
  accountMgmtPrefix = s("accountMgmtPrefix");
  otpHotpWindowSize = u("otpHotpWindowSize");
  allowTOTPReuse = u("allowTOTPReuse");
  trustedSessionTokenKey = s("trustedSessionTokenKey");
  trustedSessionTokenTTL = u("trustedSessionTokenTTL");
  otpThrottleLimit = u("otpThrottleLimit");
  otpThrottleSeconds = u("otpThrottleSeconds");
  OTPWebServiceDomainName = s("OTPWebServiceDomainName");
  OTPWebServiceDomainUUID = s("OTPWebServiceDomainUUID");
  MFAWebServiceRequestCode = s("MFAWebServiceRequestCode");
  MFAWebServiceQueryCode = s("MFAWebServiceQueryCode");
}

// Returns a fresh plain copy that belongs to the caller. The call can throw, so callers must
// expect an error at the point of use.
std::string APXConfigLogonPolicy::plainMFAWebServiceKey() const { return ConfigHelper::DecryptAuto(MFAWebServiceKey); }
std::string APXConfigLogonPolicy::plainTrustedSessionTokenKey() const {
  return ConfigHelper::DecryptAuto(trustedSessionTokenKey);
}
std::string APXConfigLogonPolicy::plainMFAWebServiceRequestCode() const {
  return ConfigHelper::DecryptAuto(MFAWebServiceRequestCode);
}
std::string APXConfigLogonPolicy::plainMFAWebServiceQueryCode() const {
  return ConfigHelper::DecryptAuto(MFAWebServiceQueryCode);
}

}  // namespace asx
