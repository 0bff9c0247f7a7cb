#pragma once
// The LDAP gateway's configuration, read once at start and read-only after.
#include <cstdint>
#include <string>
#include <vector>

#include "common/log/ComponentLog.h"

#include "common/config/DataNode.h"
#include "common/log/Log.h"

namespace asx::NaxLGW {

// Product name in the gateway's start-up banner line.
constexpr const char* kDisplayName = "Quorin LDAP Gateway";

using ConfigLog = ComponentLogConfig;

class Config {
 public:
  // Bits of logMask that the gateway tests.
  enum LogMask : uint32_t {
    URGENCY_EXT_LDAP = 0x80,          // BER dumps of every message received and sent
    URGENCY_EXT_CONFIG_DUMP = 0x4000,
    URGENCY_EXT_TOKEN_DUMP = 0x100000,  // dumps of the token-protocol exchange
  };
  // The only debugDumpPackets value that switches packet dumps on.
  static constexpr uint32_t kDumpPacketsMagic = 3946;
  // A TLS bit set of 240 means "the system's choice", like 0.
  static constexpr uint32_t kLegacyDefaultTls = 240;

  // Merges the gateway's defaults into tree, appends the log-file target
  // (level, mask, rotation from node "Log") to log, logs the banner line and
  // reads profile "ASXProfile 121". Values read are logged through the nodes
  // while reading. Throws on a value that cannot be read (a text where a
  // number belongs, a "{QLC8}" value that does not decipher).
  static Config readConfig(LogDispatcher& log, DataNode& tree);

  ConfigLog log;

  uint32_t listenerMode = 1;  // bit 0: plain LDAP listener; bit 1: LDAPS listener
  std::string listenerInterface;
  uint32_t listenerPortLDAP = 389;
  uint32_t listenerPortLDAPS = 636;
  std::string listenerPkcs12Name;
  std::string listenerPkcs12Password;
  uint32_t listenerTimeout = 86400;  // seconds
  std::string baseDN = "o=lgw";
  std::vector<std::string> excludeDNs;
  uint32_t mode = 0;  // 0 standalone, 1 pass-through, 2 direct pass-through, 3 LDIF
  std::string syncClientPkcs12Name;
  std::string syncClientPkcs12Password;
  std::string syncProxy1 = "127.0.0.1";
  std::string syncProxy2;
  uint32_t proxyPort = 2003;
  uint32_t debugDumpPackets = 0;  // 0 or kDumpPacketsMagic
  std::string systemUserDN;
  std::string systemUserPassword;
  std::string modeLDAPHost;
  uint32_t modeLDAPPort = 389;
  uint32_t modeLDAPUseSSL = 0;
  uint32_t ldapTimeout = 5;  // seconds
  uint32_t cacheMode = 0;    // 0 off, 1 in memory, 2 in memory with the marker file cachePath
  std::string cachePath;
  uint32_t cacheOfflineTTL = 3600;
  uint32_t cacheLDAPRetryAttempts = 2;
  uint32_t cacheLDAPRetryInterval = 600;
  uint32_t enabledSslProtocolsLDAPServer = 0;
  uint32_t enabledSslProtocolsLDAPClient = 0;
  uint32_t enabledSslProtocolsSyncClient = 0;
  // Root entry value "vendorName" of the gateway's directories.
  std::string vendorName = "Pellarin";
  // Connections served at once per listener; further ones are closed at once.
  uint32_t listenerMaxConnections = 4096;
  // Seconds a client has to complete a TLS handshake (LDAPS and StartTLS).
  uint32_t listenerHandshakeTimeout = 30;
  // Seconds a new connection has to send its first whole message.
  uint32_t listenerFirstMessageTimeout = 10;
  // Connections of one client address at once; a further one takes the
  // place of that address's connection silent the longest. 0: no limit.
  uint32_t listenerMaxConnectionsPerAddress = 256;
  // Largest message (bytes) before a bind with credentials succeeds.
  uint32_t listenerMaxMessageSizeBeforeBind = 65536;
  // Bytes held in partial messages by all connections together; past it
  // the connection holding the most is closed. 0: no limit.
  uint32_t listenerMaxPartialMessagesTotal = 67108864;
  // Milliseconds before the answer to a failed bind.
  uint32_t bindFailureDelay = 500;
  // Most entries one search of the LDIF back end returns (besides the request's own limit); 0: no limit.
  uint32_t ldifSearchSizeLimit = 100000;
  // Certificate (PEM or DER) that the remote directory of modes 1 and 2 must
  // chain to instead of the system's trust store; empty: the system's store.
  std::string modeLDAPCAFile;

  bool dumpPackets() const { return debugDumpPackets == kDumpPacketsMagic; }
};

}  // namespace asx::NaxLGW
