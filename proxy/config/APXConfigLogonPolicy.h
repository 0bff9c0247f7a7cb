#pragma once
// Node "LogonPolicy" of a proxy profile: password rules, user-name case,
// session passwords, the MFA mask, the cloud authenticator service, the
// account-management source and trusted session tokens. Read without value
// log lines; filled once by APXConfig::readConfigs, then only read.
//
// The four secrets (MFAWebServiceKey, trustedSessionTokenKey and the two
// access codes) are kept as stored (usually "{QLC8}..." enciphered); the
// plain...() accessors decipher them where they are used. Never log them.
#include <cstdint>
#include <string>

#include "common/config/DataNode.h"

namespace asx {

class APXConfigLogonPolicy {
 public:
  // Bits of enableMFA.
  struct EnableMFA {
    static constexpr uint32_t TOTP = 0x1;
    static constexpr uint32_t HOTP = 0x2;
    static constexpr uint32_t QOTP = 0x4;
    static constexpr uint32_t QKEY = 0x8;
    static constexpr uint32_t MORKEY = 0x10;
    static constexpr uint32_t FIDO2 = 0x20;
    static constexpr uint32_t OTP_NOTIFICATION = 0x40000000;
    static constexpr uint32_t TRUSTED_SESSION_TOKEN = 0x80000000;
  };

  // The names of the set bits in table order, separated by blanks
  // ("TOTP QOTP FIDO2"); unknown bits are ignored; "" for none.
  static std::string mfaMaskToString(uint32_t mask);

  // Reads the keys in order. The node's log is not used.
  void read(const DataNode& node, const DataNode* defaults);

  bool mfaEnabled(uint32_t bit) const { return (enableMFA & bit) != 0; }

  // Deciphered secrets (ConfigHelper::DecryptAuto); asx::Error when a stored
  // value is enciphered but damaged.
  std::string plainMFAWebServiceKey() const;
  std::string plainTrustedSessionTokenKey() const;
  std::string plainMFAWebServiceRequestCode() const;
  std::string plainMFAWebServiceQueryCode() const;

  uint32_t minPwdLen = 0;
  uint32_t userNameCasePolicy = 0;      // 0 unchanged, 1 upper, 2 lower
  uint32_t authUserNameCasePolicy = 0;  // the same for the authentication user name
  uint32_t enablePasswordComplexity = 0;
  uint32_t enableAuthSessionPassword = 0;
  std::string authSessionPasswordTemplate;  // kept
  uint32_t enableSessionPassword = 0;
  std::string sessionPasswordTemplate;
  uint32_t sessionPasswordMode = 0;
  uint32_t sessionPasswordValidity = 0;
  uint32_t sessionPasswordValidityUnits = 0;
  uint32_t sessionPasswordValidityOffset = 0;
  std::string sessionPasswordKey;
  std::string sessionPasswordCondition;
  uint32_t enableMFA = 0;
  std::string MFAWebServiceAddress;
  std::string MFAWebServiceKey;  // as stored
  // PEM file of the authorities the cloud service's certificate must chain
  // to (a private stand-in of the service); empty: the system's.
  std::string MFAWebServiceCAFile;
  uint32_t MFAServiceTimeout = 0;  // seconds
  std::string OTPMorKeyLibraryPath;  // kept
  std::string OTPIssuer;
  std::string FIDO2RelyingPartyID;
  uint32_t accountMgmtSource = 0;  // 0 directory, 1 account store
  std::string accountMgmtDBPath;   // environment references expanded
  std::string accountMgmtAttribute;
  std::string accountMgmtConfigAttribute;
  std::string accountMgmtPrefix;
  uint32_t otpHotpWindowSize = 0;
  uint32_t allowTOTPReuse = 0;
  std::string trustedSessionTokenKey;  // as stored
  uint32_t trustedSessionTokenTTL = 0;  // seconds
  // Consecutive wrong codes of one user's device after which the second
  // factor refuses every code for otpThrottleSeconds, doubled with each
  // further wrong code (at most a day); 0: no limit.
  uint32_t otpThrottleLimit = 0;
  uint32_t otpThrottleSeconds = 0;
  std::string OTPWebServiceDomainName;
  std::string OTPWebServiceDomainUUID;
  std::string MFAWebServiceRequestCode;  // as stored
  std::string MFAWebServiceQueryCode;    // as stored
};

}  // namespace asx
