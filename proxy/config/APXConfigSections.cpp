/*
 * Turns configuration nodes into the typed sections of a proxy profile and runs the small shared
 * state that request threads use afterwards. The read methods look up each key in the profile's
 * node with a default node as second source, then adjust some values: paths are expanded, level 5
 * becomes 7, the certificate password is deciphered and listener limits are corrected.
 * listenerSettings() hands the finished values to the listener, so it has to follow read(). Agent
 * rotation, retry timers and the user cache work later, under mutexes of their own.
 */
#include "proxy/config/APXConfigSections.h"

#include <fmt/format.h>

#include "common/config/ConfigHelper.h"
#include "common/util/Environment.h"

namespace asx {

namespace {

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again and the loop ends. from must not be empty, because an empty text is found at every
// position.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::string expandedPath(const DataNode& node, const char* key, const DataNode* defaults) {
  std::string value = node.mapDataS(key, defaults);
  return value.empty() ? value : Environment::ExpandEnvironmentVariables(value);
}

// A configured level 5 (the dispatcher's default severity) means "everything".
uint32_t effectiveLevel(uint32_t level) { return level == 5 ? 7 : level; }

}  // namespace

void APXConfigLog::read(const DataNode& node, const DataNode* defaults) {
  logFileName = node.mapDataS("logFileName", defaults);
  // The module token has the same %...% form as an environment reference, so it is filled in
  // before the expansion: "log/my%NAX_MODULE%.log" becomes "log/myAPX.log".
  replaceAll(logFileName, "%NAX_MODULE%", "APX");
  if (!logFileName.empty()) logFileName = Environment::ExpandEnvironmentVariables(logFileName);
  logLevel = effectiveLevel(node.mapDataUI("logLevel", defaults));
  logMask = node.mapDataUI("logMask", defaults);
  logDetails = 0xFFFF;
  maxLogFileSize = node.mapDataUI("maxLogFileSize", defaults);
  maxLogFileHistory = node.mapDataUI("maxLogFileHistory", defaults);
}

void AGWConfigSysLog::read(const DataNode& node, const DataNode* defaults) {
  facility = node.mapDataUI("facility", defaults);
  host = node.mapDataS("host", defaults);
  logLevel = effectiveLevel(node.mapDataUI("logLevel", defaults));
  logMask = node.mapDataUI("logMask", defaults);
  logDetails = node.mapDataUI("logDetails", defaults);
  enable = node.mapDataUI("enable", defaults);
}

void APXConfigCore::read(const DataNode& node, const DataNode* defaults) {
  auto u = [&](const char* key) { return node.mapDataUI(key, defaults); };
  auto s = [&](const char* key) { return node.mapDataS(key, defaults); };
  listenerPort = u("listenerPort");
  listenerInterface = s("listenerInterface");
  rcvTimeout = u("rcvTimeout");
  connectTimeout = u("connectTimeout");
  tlsOptions = u("tlsOptions");
  tlsMinProtocolVersion = u("tlsMinProtocolVersion");
  tlsPkcs12Name = expandedPath(node, "tlsPkcs12Name", defaults);
  // A value with the cipher marker is deciphered here and an unmarked one is taken as it is. Text
  // that is marked but cannot be deciphered throws, which ends the whole configuration read.
  tlsPkcs12Password = ConfigHelper::DecryptAuto(s("tlsPkcs12Password"));
  tlsCAFile = expandedPath(node, "tlsCAFile", defaults);
  trustOptionsServer = u("trustOptionsServer");
  trustOptionsClient = u("trustOptionsClient");
  enableProxyLogon = u("enableProxyLogon");
  syncClientLogonDC = u("syncClientLogonDC");
  agentProcessTimeout = u("agentProcessTimeout");
  allowClientAttributeRequests = u("allowClientAttributeRequests");
  authenticationModule = s("authenticationModule");
  authenticationHost = s("authenticationHost");
  authenticationPort = u("authenticationPort");
  enableDynamicDNSUpdates = u("enableDynamicDNSUpdates");
  dynamicDNSUpdateSRVPriority = u("dynamicDNSUpdateSRVPriority");
  dynamicDNSUpdateSRVWeight = u("dynamicDNSUpdateSRVWeight");
  dynamicDNSUpdateRefreshInterval = u("dynamicDNSUpdateRefreshInterval");
  dynamicDNSUpdateDeleteAllOtherSRVOnStartup = u("dynamicDNSUpdateDeleteAllOtherSRVOnStartup");
  enableAmbrelProxyListener = u("enableAmbrelProxyListener");
  enableLDAPGatewayListener = u("enableLDAPGatewayListener");
  enableRADIUSGatewayListener = u("enableRADIUSGatewayListener");
  ldapReadOnlyMode = u("ldapReadOnlyMode");
  maxClientConnections = u("maxClientConnections");
  // Needs rcvTimeout and maxClientConnections to be read already, and corrects them in place
  // before listenerSettings() can copy them.
  checkListenerBounds(node.log);
  // Our own setting, without an entry in the default tree: SHA-1 thumbprints
  // of client certificates that may ask for the directory's system-user mode.
  if (node.getEntryByName("systemUserModeClientCertificates"))
    systemUserModeClientCertificates = node.mapDataA("systemUserModeClientCertificates");
  // Just the exact value 771 gives kTls12Only (3072); another value, such as 772, gives 0.
  tlsProtocols = tlsMinProtocolVersion == kTls12Version ? kTls12Only : 0;
  clientTypeMask = kClientTypeMask;
  directoryCacheMode = 0;
}

void APXConfigCore::readCertificateMapping(DataNode& node, const DataNode* defaults, const LogDispatcher* ruleLog) {
  userCertificateCAFile = expandedPath(node, "userCertificateCAFile", defaults);
  userCertificateCADir = node.mapDataS("userCertificateCADir", defaults);
  compareUserCertificate = node.mapDataUI("compareUserCertificate", defaults);
  userCertificateCheckFlags = node.mapDataUI("userCertificateCheckFlags", defaults);
  for (const auto& rule : node.children()) {
    // The rule nodes get a log of their own, so their values show up in it although the parent
    // node is read without one. This has to come before the first mapDataS call on the rule.
    rule->log = ruleLog;
    ASXConfigUserCertificateMapping m;
    m.name = rule->name;
    m.expression = rule->mapDataS("expression", defaults);
    m.formatter = rule->mapDataS("formatter", defaults);
    // Rules are appended in node order, which decides between two matching rules because the first
    // match wins. A second call on the same object would add them again.
    userCertificateMappings.push_back(std::move(m));
  }
}

// Corrects the values even without a log; just the warning is dropped then. Each warning is
// formatted before the assignment because it may quote the old value. 0 s becomes 4 s, 4294967295
// s becomes 3600 s, and 3600 s itself stays.
void APXConfigCore::checkListenerBounds(const LogDispatcher* log) {
  using S = APXListenerSettings;
  auto warn = [&](const std::string& text) {
    if (log) ASX_LOG(*log, 3, text);
  };
  if (rcvTimeout == 0) {
    warn(fmt::format("rcvTimeout 0 would switch the receive time-out off: the default of {} s is used",
                     S::kDefaultRcvTimeout));
    rcvTimeout = S::kDefaultRcvTimeout;
  } else if (rcvTimeout > S::kMaxRcvTimeout) {
    warn(fmt::format("rcvTimeout {} s is above the largest accepted value: {} s is used", rcvTimeout,
                     S::kMaxRcvTimeout));
    rcvTimeout = S::kMaxRcvTimeout;
  }
  if (maxClientConnections == 0) {
    warn(fmt::format("maxClientConnections 0 would leave the clients unbounded: the default of {} is used",
                     S::kDefaultMaxClientConnections));
    maxClientConnections = S::kDefaultMaxClientConnections;
  }
}

APXListenerSettings APXConfigCore::listenerSettings() const {
  APXListenerSettings s;
  s.listenerPort = static_cast<int>(listenerPort);
  s.listenerInterface = listenerInterface;
  s.rcvTimeout = rcvTimeout;
  s.maxClientConnections = maxClientConnections;
  s.tlsPkcs12Name = tlsPkcs12Name;
  s.tlsPkcs12Password = tlsPkcs12Password;
  s.tlsCAFile = tlsCAFile;
  s.tlsProtocols = tlsProtocols;
  s.trustOptionsClient = trustOptionsClient;
  return s;
}

bool APXConfigSyncAgent::retryTimerExpired() const {
  // The lock keeps this check apart from a startRetryTimer() on another thread. It covers a single
  // call: between this answer and a later retryTimeRemaining() the timer may have been started
  // again.
  std::lock_guard<std::mutex> g(timerLock_);
  return retryTimer_.isTimeout();
}

void APXConfigSyncAgent::startRetryTimer(int32_t ms) {
  std::lock_guard<std::mutex> g(timerLock_);
  retryTimer_.init(ms);
}

int32_t APXConfigSyncAgent::retryTimeRemaining() const {
  std::lock_guard<std::mutex> g(timerLock_);
  return retryTimer_.getTimeRemaining();
}

std::string APXConfigSyncDomain::DomainVersionToString(uint32_t version) {
  switch (version) {
    case 1:
      return "AGW2006";
    case 2:
      return "AGW2008";
    case 4:
      return "AGW2012/16";
    default:
      return "Unknown";
  }
}

// Takes lock_ itself, so a caller must not hold lock() already; the mutex is not recursive. With
// three agents and lastAgentIndex 0 the calls give 1, 2, 0. The agent list is tested before
// locking, which relies on it staying unchanged after start-up.
int32_t APXConfigSyncDomain::nextAgentIndex() {
  if (agents.empty()) return -1;
  std::lock_guard<std::mutex> g(lock_);
  int32_t next = lastAgentIndex + 1;
  if (next < 0 || static_cast<size_t>(next) >= agents.size()) next = 0;
  lastAgentIndex = next;
  return next;
}

void AGWConfigAnalytics::read(const DataNode& node, const DataNode* defaults, int profileNumber) {
  enable = node.mapDataUI("enable", defaults);
  // Expansion comes first here, so the two tokens have to pass through it unchanged before they
  // are replaced. Profile number 1 is padded to "001".
  fileName = Environment::ExpandEnvironmentVariables(node.mapDataS("fileName", defaults));
  replaceAll(fileName, "%NAX_MODULE%", "APX");
  replaceAll(fileName, "%NAX_PROFILE_ID%", fmt::format("{:03}", profileNumber));
  anonymous = node.mapDataUI("anonymous", defaults);
}

void APXConfigInternal::setUserAgent(const std::string& userKey, size_t domainIndex, uint8_t agentIndex) {
  std::lock_guard<std::mutex> g(lock_);
  // operator[] creates a missing entry with its slots set to kNone. That happens before the range
  // check, so an index of 64 or more still leaves an entry for a new user.
  APXUserCacheEntry& e = userCache_[userKey];
  if (domainIndex < e.agentIndex.size()) e.agentIndex[domainIndex] = agentIndex;
}

std::optional<APXUserCacheEntry> APXConfigInternal::userEntry(const std::string& userKey) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = userCache_.find(userKey);
  if (it == userCache_.end()) return std::nullopt;
  // Returned by value, so the caller's entry stays valid and unchanged when another thread records
  // an agent after the lock is released.
  return it->second;
}

size_t APXConfigInternal::userCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return userCache_.size();
}

}  // namespace asx
