#pragma once
// The RADIUS gateway's configuration, read once at start and read-only after.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/log/ComponentLog.h"

#include "common/config/DataNode.h"
#include "common/log/Log.h"

namespace asx::NaxRadiusGateway {

// Product name in the gateway's start-up banner line.
constexpr const char* kDisplayName = "Quorin RADIUS Gateway";

using ConfigLog = ComponentLogConfig;

// One attribute added to every Access-Accept.
struct VSAEntry {
  uint32_t vendorCode = 0;   // 0: a standard attribute; else the Vendor-Id of a Vendor-Specific one
  uint32_t attributeNr = 0;  // attribute type or Vendor-Type
  uint32_t dataType = 0;     // 0 text, 1 integer; other values: not sent
  std::string data;          // "%name%" is replaced by the proxy's variable of that name
};

class Config {
 public:
  enum LogMask : uint32_t {
    URGENCY_EXT_RADIUS_ATTRS = 0x1,    // attribute dumps of every packet
    URGENCY_EXT_RADIUS_PACKETS = 0x2,  // hex dumps of every datagram
    URGENCY_EXT_CONFIG_DUMP = 0x4000,
    URGENCY_EXT_TOKEN_DUMP = 0x100000,  // dumps of the token-protocol exchange
  };
  enum AuthEnabled : uint32_t { PAP = 0x1, EAP_MD5 = 0x2, EAP_TTLS_PAP = 0x4, EAP_MSCHAP2 = 0x8 };

  // Merges the gateway's defaults into tree, appends the log-file target to
  // log, logs the banner line and reads profile "ASXProfile 141". In modes 1
  // and 2 the upstream host must have an IPv4 address: without one, logs
  // "Resolving <host> failed!" and returns none. Throws on a value that cannot
  // be read and when the resolver itself fails.
  static std::optional<Config> readConfig(LogDispatcher& log, DataNode& tree);

  ConfigLog log;

  uint32_t port = 1812;
  uint32_t portAcct = 1813;  // 0: no accounting listener
  std::string listenerInterface;
  uint32_t mode = 0;  // 0 local, 1 pass-through after verification, 2 direct relay
  std::string modePTHost;
  uint32_t modePTPort = 1812;
  uint32_t modePTPortAcct = 1813;
  std::string upstreamAddress;  // modes 1 and 2: the literal or first IPv4 address of modePTHost
  std::string sharedSecret;
  std::string syncClientPkcs12Name;
  std::string syncClientPkcs12Password;
  std::string syncProxy1 = "127.0.0.1";
  std::string syncProxy2;
  uint32_t proxyPort = 2003;
  uint32_t preferedEAPAuth = 2;
  uint32_t authEnabled = PAP;
  std::string authEAPTTLSKeyP12;          // empty: EAP-TTLS is refused
  std::string authEAPTTLSKeyP12Password;  // empty: EAP-TTLS is refused (no built-in password)
  uint32_t allowedTlsVersions = 7;
  uint32_t enabledSslProtocolsSyncClient = 0;
  std::string authEAPMD5Password;  // empty: EAP-MD5 is refused
  // Not 0: an Access-Request without a Message-Authenticator is discarded
  // (a request with an EAP-Message always needs one).
  uint32_t requireMessageAuthenticator = 0;
  // Request threads of one gateway running at once; datagrams beyond are dropped.
  uint32_t maxWorkers = 1024;
  // EAP-TTLS conversations holding a TLS engine at once; a ClientHello beyond is rejected.
  uint32_t maxEAPTTLSConversations = 1024;
  bool ttlsConfigured() const { return !authEAPTTLSKeyP12.empty() && !authEAPTTLSKeyP12Password.empty(); }
  std::vector<VSAEntry> vsa;
};

}  // namespace asx::NaxRadiusGateway
