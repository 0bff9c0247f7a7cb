#pragma once
// What the console's directory access reads of the console configuration:
// the one directory server and where account-management data lives.
#include <cstdint>
#include <string>

#include "common/store/AMDB.h"

namespace asx::webconsole {

struct DirectorySettings {
  std::string ldapServer;  // host name or address; "" when none is configured
  uint32_t port = 389;
  std::string baseDN;
  std::string systemUserDN;
  std::string systemUserPassword;  // deciphered
  std::string userDNPrefix = "uid=";
  std::string userObjectClass = "person";
  uint32_t groupTypes = 7;
  uint32_t sslMode = 0;  // not 0: LDAP over TLS from the first byte
  uint32_t serverType = 0;  // 10: a directory whose groups may have no member
  uint32_t followReferrals = 0;
  uint32_t enableProxyLogon = 0;  // 3: Active Directory of the machine's domain (Windows only)
  uint32_t accountMgmtSource = 0;  // 0 off, 1 the account store, 2 directory attributes
  std::string accountMgmtAttribute;
  std::string accountMgmtConfigAttribute;
  std::string accountMgmtPrefix = "VAM";
  uint32_t authUserNameCasePolicy = 1;  // 1 upper, 2 lower, else as stored
  AMDB* amdb = nullptr;                 // open when accountMgmtSource is 1; not owned
  // Every wait for the directory: connect with its TLS handshake, the bind,
  // each search and modify.
  int timeoutMs = 10000;
};

}  // namespace asx::webconsole
