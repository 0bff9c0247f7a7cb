#pragma once
// Typed sections of one proxy profile: log, syslog, core ("AmbrelProxy" with
// the user-certificate mapping rules), sync domains with their agents,
// profile forwarding, analytics and the internal user cache.
//
// Every section is filled once by APXConfig::readConfigs on the start-up
// thread and only read afterwards, except the parts that say they are
// guarded: an agent's retry timer, a domain's lastAgentIndex and the user
// cache of APXConfigInternal. Those take their own locks, so any thread may
// use them. Numbers are unsigned 32-bit values, texts never absent ("" when
// neither the file nor the defaults hold a value).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/config/DataNode.h"
#include "common/util/TTLTimer.h"
#include "proxy/service/APXListener.h"

namespace asx {

// Node "Log" of the first profile.
struct APXConfigLog {
  std::string logFileName;  // "%NAX_MODULE%" replaced by "APX", environment references expanded
  uint32_t logLevel = 0;    // a configured 5 is stored as 7
  uint32_t logMask = 0;
  uint32_t logDetails = 0;  // not read: 0xFFFF after reading, shown in the log only
  uint32_t maxLogFileSize = 0;
  uint32_t maxLogFileHistory = 0;

  // Reads the section from node (which carries the service's log).
  void read(const DataNode& node, const DataNode* defaults);
};

// Node "SysLog" below "Log" of the first profile.
struct AGWConfigSysLog {
  std::string host;  // empty: no syslog target
  uint32_t facility = 0;
  uint32_t logLevel = 0;  // a configured 5 is stored as 7
  uint32_t logMask = 0;   // kept; the syslog target admits no category bits
  uint32_t logDetails = 0;
  uint32_t enable = 0;

  void read(const DataNode& node, const DataNode* defaults);
  // True when a syslog target is to be made (enable not 0 and a host).
  bool wanted() const { return enable != 0 && !host.empty(); }
};

// One child node of "UserCertificateMapping".
struct ASXConfigUserCertificateMapping {
  std::string name;
  std::string expression;
  std::string formatter;

  // The user name of a certificate subject: the first rule whose expression
  // matches somewhere in subject gives subject with every match replaced by
  // its formatter ($n, ${name} insert groups); ruleName receives that rule's
  // name. No match: "" for both. An invalid expression throws FormatError.
  static std::string performCertificateMapping(const std::string& subject,
                                               const std::vector<ASXConfigUserCertificateMapping>& rules,
                                               std::string& ruleName);
};

// Node "AmbrelProxy" of a profile and node "UserCertificateMapping".
struct APXConfigCore {
  static constexpr uint32_t kTls12Version = 771;        // tlsMinProtocolVersion of TLS 1.2
  static constexpr uint32_t kTls12Only = 3072;          // TlsVersions::kTls12
  static constexpr uint32_t kClientTypeMask = 0x0FFFFFFF;
  static constexpr uint32_t kAuthModeLDAP = 0;           // enableProxyLogon
  static constexpr uint32_t kAuthModeActiveDirectory = 3;

  uint32_t listenerPort = 0;
  std::string listenerInterface;  // the address the listener binds; empty: every address
  uint32_t rcvTimeout = 0;        // seconds; 0 and values above APXListenerSettings::kMaxRcvTimeout are replaced
  uint32_t connectTimeout = 0;    // seconds, towards agents
  uint32_t tlsOptions = 0;        // kept
  uint32_t tlsMinProtocolVersion = 0;
  std::string tlsPkcs12Name;      // environment references expanded
  std::string tlsPkcs12Password;  // deciphered; never log it
  std::string tlsCAFile;          // environment references expanded
  uint32_t trustOptionsServer = 0;  // kept
  uint32_t trustOptionsClient = 0;  // TrustOptions bits of the listener
  uint32_t enableProxyLogon = 0;    // 0 LDAP, 3 Active Directory
  uint32_t syncClientLogonDC = 0;   // kept
  uint32_t agentProcessTimeout = 0;
  uint32_t allowClientAttributeRequests = 0;
  std::string authenticationModule;  // kept
  std::string authenticationHost;    // kept
  uint32_t authenticationPort = 0;   // kept
  uint32_t enableDynamicDNSUpdates = 0;  // kept, as are the four below
  uint32_t dynamicDNSUpdateSRVPriority = 0;
  uint32_t dynamicDNSUpdateSRVWeight = 0;
  uint32_t dynamicDNSUpdateRefreshInterval = 0;
  uint32_t dynamicDNSUpdateDeleteAllOtherSRVOnStartup = 0;
  uint32_t enableAmbrelProxyListener = 0;
  uint32_t enableLDAPGatewayListener = 0;
  uint32_t enableRADIUSGatewayListener = 0;
  uint32_t ldapReadOnlyMode = 0;
  uint32_t maxClientConnections = 0;  // listener clients at a time; 0 is replaced by the default
  // Thumbprints (SHA-1, hexadecimal) of client certificates, besides the
  // service's own, whose requests may use the system-user mode.
  std::vector<std::string> systemUserModeClientCertificates;

  // From "UserCertificateMapping".
  std::string userCertificateCAFile;  // environment references expanded
  std::string userCertificateCADir;   // kept
  uint32_t compareUserCertificate = 0;
  uint32_t userCertificateCheckFlags = 0;
  std::vector<ASXConfigUserCertificateMapping> userCertificateMappings;

  uint32_t tlsProtocols = 0;    // kTls12Only when tlsMinProtocolVersion is 771, else 0 (library defaults)
  uint32_t clientTypeMask = 0;  // kClientTypeMask after reading
  uint32_t directoryCacheMode = 0;

  // Reads "AmbrelProxy" (node carries the log) in key order, then sets
  // tlsProtocols and clientTypeMask. A rcvTimeout of 0 (which would switch the
  // time-outs off) or above the largest accepted value, and a
  // maxClientConnections of 0, are replaced with a warning in the log.
  void read(const DataNode& node, const DataNode* defaults);
  // Reads the four values of "UserCertificateMapping" (no log on it) and one
  // rule per child node; the rule nodes are given ruleLog.
  void readCertificateMapping(DataNode& node, const DataNode* defaults, const LogDispatcher* ruleLog);

  // What the token-protocol listener needs, password deciphered.
  APXListenerSettings listenerSettings() const;

 private:
  void checkListenerBounds(const LogDispatcher* log);
};

// One agent of a sync domain (child node of a domain node; its name is the host).
class APXConfigSyncAgent {
 public:
  explicit APXConfigSyncAgent(std::string name) : name(std::move(name)) {}

  std::string name;
  uint32_t port = 0;
  uint32_t priority = 0;

  // The retry timer starts expired. Safe from any thread.
  bool retryTimerExpired() const;
  // Starts the timer with ms (after a failure of the agent).
  void startRetryTimer(int32_t ms);
  int32_t retryTimeRemaining() const;

 private:
  mutable std::mutex timerLock_;
  TTLTimer retryTimer_{0};
};

// One child node of "DomainSync" below "AmbrelProxy".
class APXConfigSyncDomain {
 public:
  explicit APXConfigSyncDomain(std::string name) : name(std::move(name)) {}

  // "AGW2006" (1), "AGW2008" (2), "AGW2012/16" (4), "Unknown" otherwise.
  static std::string DomainVersionToString(uint32_t version);

  std::string name;
  std::vector<std::shared_ptr<APXConfigSyncAgent>> agents;  // node order
  std::string syncPolicyAllow;
  std::string syncPolicyDeny;
  uint32_t type = 0;  // kept
  uint32_t version = 0;
  uint32_t hold = 0;  // not 0: the domain is skipped

  // The domain's lock: held while the next agent is chosen.
  std::mutex& lock() const { return lock_; }
  // Index of the agent chosen last (0 at start). Read and write only while
  // holding lock().
  int32_t lastAgentIndex = 0;
  // Under lock(): lastAgentIndex + 1, wrapping to 0 after the last agent,
  // stored and returned; -1 without agents.
  int32_t nextAgentIndex();

 private:
  mutable std::mutex lock_;
};

// One child node of "ProfileForwarding" below "AmbrelProxy" (first profile).
struct AGWConfigProfileForwarding {
  std::string name;
  std::string profile;
  std::string source;
  std::string expression;
};

// Node "AGWAnalytics".
struct AGWConfigAnalytics {
  std::string fileName;  // environment expanded, "%NAX_MODULE%" -> "APX", "%NAX_PROFILE_ID%" -> "001"...
  uint32_t enable = 0;
  uint32_t anonymous = 0;

  // profileNumber is 1 for "ASXProfile 501".
  void read(const DataNode& node, const DataNode* defaults, int profileNumber);
};

// Which agent last served a user in each sync domain.
struct APXUserCacheEntry {
  static constexpr size_t kDomains = 64;
  static constexpr uint8_t kNone = 0xFF;
  APXUserCacheEntry() { agentIndex.fill(kNone); }
  std::array<uint8_t, kDomains> agentIndex;  // by sync-domain index
  int32_t value = 0;
};

// Internal state of a profile shared by the request threads.
class APXConfigInternal {
 public:
  // Records under the cache's lock that agentIndex served userKey (the
  // user's name in lower case) in the domain of that index; the entry is
  // created when missing. Domain indexes beyond the entry are ignored.
  void setUserAgent(const std::string& userKey, size_t domainIndex, uint8_t agentIndex);
  // A copy of the user's entry, taken under the lock.
  std::optional<APXUserCacheEntry> userEntry(const std::string& userKey) const;
  size_t userCount() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, APXUserCacheEntry> userCache_;
};

}  // namespace asx
