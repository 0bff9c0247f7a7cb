#pragma once
// The state of one server pass of APXLDAPVerify, shared by its files
// (APXLDAPVerify.cpp: the directory road; APXLDAPVerifyMFA.cpp: the second
// factor and the account management). Not for use outside them.
#include <optional>
#include <string>
#include <vector>

#include "common/store/AccountManagementAttribute.h"
#include "proxy/directory/LDAPConnectionPool.h"
#include "proxy/mfa/otp/OtpUserLocks.h"
#include "proxy/verify/APXLDAPVerify.h"

namespace asx {

struct APXLDAPVerify::ServerState {
  ServerState(const APXConfigLDAP& srv, const TTLTimer& t) : server(srv), timer(t) {}
  const APXConfigLDAP& server;
  const TTLTimer& timer;
  std::string user;
  std::string password;
  uint32_t action = 0;
  std::string userDN;
  std::string baseDN;
  std::string uid;
  std::string accountMgmtValue;  // raw account-management attribute of the user entry
  // The naming attribute's stored value of the entry found before the bind
  // (e.g. the uid): the user's name in the account store, whatever was typed.
  std::string directoryName;
  std::string storeName;   // the name the store was asked for
  std::string storeValue;  // and what it answered
  bool sameStep = false;   // the accepted TOTP code is of the step accepted last time
  std::optional<AccountManagementAttribute> ama;  // the user's value, once read
  std::string amaStored;           // the value as read from the directory (for the conditional write)
  int diff = 0;                    // the enrolled device differs from the group's policy
  bool otpNotification = false;    // ask the client for the code after the bind
  bool qotpDelayed = false;        // check the QOTP device after the bind
  bool hotpUsed = false;           // an HOTP counter moved on: it must be stored
  bool fido2CountMoved = false;    // a FIDO2 signature counter moved on: it must be stored where writes are allowed
  std::optional<OtpUserLocks::Guard> otpGuard;  // held from the read of an HOTP or FIDO2 device to its write
  std::vector<std::string> userResp;
  std::vector<std::string> groupResp;
  // Taken from the pool at their first use, given back when the pass ends.
  LDAPConnectionPool::Lease sys;
  LDAPConnectionPool::Lease usr;
  bool sysBound = false;
  bool groupsRead = false;
  bool systemUserMode = false;
  std::string bindDN;
};

}  // namespace asx
