#pragma once
// What the management logic reads of the console configuration: session
// validity, the built-in user, the admin group and the token-protocol client
// that verifies administrators through Quorin.
#include <cstdint>
#include <string>

namespace asx::webconsole {

struct MgmtSettings {
  uint32_t sessionValidityMgmt = 600;  // seconds a session may stay idle
  uint32_t enableDefaultUser = 0;      // 1: the built-in user may sign in
  std::string defaultUser;
  std::string defaultPassword;           // deciphered; "" never signs in
  uint32_t defaultAdminAuthType = 2;     // the preselected sign-in type
  std::string adminGroup;                // "" refuses every proxy sign-in
  std::string systemAdminGroup;          // Windows sign-in only
  std::string syncClientPkcs12Name;      // the console's client certificate
  std::string syncClientPkcs12Password;
  uint32_t enabledSslProtocolsSyncClient = 3072;  // TLS 1.2
  std::string proxyHost = "127.0.0.1";   // Quorin's token-protocol listener
  int32_t proxyPort = 2003;
  // Below the working folder unless absolute.
  std::string sessionCacheFile = "db/WebMgmtSessionCache.db";
};

}  // namespace asx::webconsole
