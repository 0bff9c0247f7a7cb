#pragma once
// The console's settings, read once at start from the shared configuration
// tree (completed from the built-in defaults) and only read afterwards, from
// any thread. readConfig also gives the console's log its file target.
#include <cstdint>
#include <memory>
#include <string>

#include "common/cloud/WebService.h"

namespace asx {

class AMDB;
class DataNode;
class LogDispatcher;

// "ASXProfile 501\WebMgmt\Log".
struct ConfigWebMgmtLog {
  std::string logFileName;
  uint32_t logLevel = 0;
  uint32_t logMask = 0;
  uint32_t logDetails = 0;
  uint32_t enableLogTransactions = 0;
  uint32_t maxLogFileSize = 0;
  uint32_t maxLogFileHistory = 0;
};

// Limits of the web host against hostile clients. Not in the shared default
// tree: keys of "ASXProfile 501\WebMgmt", each with the default beside it.
struct ConfigWebHostLimits {
  std::string listenerBindAddress;        // "": every IPv4 address
  std::string corsOrigin;                 // "": no CORS headers at all
  uint32_t maxRequestBodySize = 1 << 20;  // bytes; larger bodies get 413 unread
  uint32_t maxConnections = 4096;         // open connections of both listeners together
  uint32_t maxEventStreams = 64;          // open "/sse" streams
  uint32_t maxEventStreamsPerSession = 8; // open "/sse" streams of one management session
  uint32_t requestThreads = 32;           // pool threads for requests besides the streams
  uint32_t requestHeaderTimeout = 10;     // seconds from connect (or keep-alive wake) to the end of the head
  uint32_t requestTimeout = 60;           // seconds for a whole request, body included
  uint32_t keepAliveTimeout = 5;          // seconds an idle kept-alive connection waits
  uint32_t keepAliveMaxCount = 100;       // requests on one connection
  uint32_t writeTimeout = 10;             // seconds one write to a client may wait
};

// "ASXProfile 501\WebMgmt".
struct ConfigWebMgmt {
  uint32_t enabled = 0;
  uint32_t enabledSslProtocolsSyncClient = 0;
  std::string adminGroup;
  std::string syncClientPkcs12Name;
  std::string syncClientPkcs12Password;  // plain text
  std::string listenerPkcs12Name;
  std::string listenerPkcs12Password;  // plain text
  std::string listenerInterfaceHTTP;
  std::string listenerInterfaceHTTPS;
  uint32_t listenerPortHTTP = 0;
  uint32_t listenerPortHTTPS = 0;
  uint32_t sessionValidityEnroll = 0;
  uint32_t sessionValidityMgmt = 0;
  uint32_t enableDefaultUser = 0;
  std::string defaultUser;
  std::string defaultPassword;  // plain text
  std::string systemAdminGroup;
  uint32_t defaultAdminAuthType = 0;
  // "https://" host[:port] of the update server ("" none), and the PEM file
  // of the authorities its certificate must chain to ("" the system's).
  std::string updateServerAddress;
  std::string updateServerCAFile;
  ConfigWebMgmtLog log;
  ConfigWebHostLimits host;
};

class Config {
 public:
  static constexpr const char* kProductVersion = "7.0.5.21";
  static constexpr const char* kDisplayName = "Talvex";

  enum AccountMgmtSource : uint32_t { disabled = 0, db = 1, ldap = 2 };
  static constexpr uint32_t kQOTP = 0x4;

  explicit Config(LogDispatcher& log);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Fills this object from "conf/asxprofiles.conf" (created empty when
  // missing) and the defaults, and adds the log file target. On failure:
  // false, tree none, error "Error loading the configuration: <reason>";
  // what was filled so far stays.
  bool readConfig(std::shared_ptr<DataNode>& tree, std::string& error);

  WebService::Config toWebServiceConfig(const std::string& version) const;
  // The source's member name, or its number.
  static std::string accountMgmtSourceName(uint32_t source);

  // "Ambrel Solutions 7.0".
  std::string path;
  std::string productVersion;
  // "AmbrelProxy".
  uint32_t enableProxyLogon = 0;
  uint32_t ldapReadOnlyMode = 0;
  // Quorin's token-protocol listener, which verifies administrators.
  uint32_t proxyListenerPort = 2003;
  // "LogonPolicy".
  std::string accountMgmtDBPath;
  uint32_t accountMgmtSource = 0;
  std::string accountMgmtAttribute;
  std::string accountMgmtConfigAttribute;
  std::string accountMgmtPrefix;
  uint32_t userNameCasePolicy = 0;
  uint32_t authUserNameCasePolicy = 0;
  uint32_t enableMFA = 0;
  std::string MFAWebServiceAddress;
  std::string MFAWebServiceKey;  // plain text
  std::string OTPWebServiceDomainName;
  std::string OTPWebServiceDomainUUID;
  std::string MFAWebServiceRequestCode;  // plain text
  std::string MFAWebServiceQueryCode;    // plain text
  std::string MFAWebServicePairCode;     // plain text; pairing, MFAWebServiceRequestCode when empty
  std::string MFAWebServiceCAFile;
  ConfigWebMgmt webMgmt;
  // The server "001_<name>" of "LDAP\Servers".
  std::string ldapServer;
  std::string baseDN;
  std::string groupQueryBase;
  std::string systemUserDN;
  std::string systemUserPassword;  // plain text
  std::string userDNPrefix;
  std::string userObjectClass = "person";
  uint32_t groupTypes = 0;
  uint32_t port = 0;
  uint32_t sslMode = 0;
  uint32_t serverType = 0;
  uint32_t followReferrals = 0;
  // "AGWAnalytics".
  uint32_t analyticsEnable = 0;
  std::string analyticsFileName;

  std::unique_ptr<AMDB> amdb;  // open when accountMgmtSource is db
  LogDispatcher& log;

 private:
  void read(std::shared_ptr<DataNode>& tree);
  void readLog(DataNode& logNode, const DataNode& defaults);
  void readLogonPolicy(DataNode& node, const DataNode& defaults);
  void readWebMgmt(DataNode& node, const DataNode& defaults);
  void readHostLimits(DataNode& node);
  void readServer(DataNode& servers, const DataNode& defaults);
  // Disables account management that lacks its attributes, QOTP without a
  // cloud domain, and opens the account database when that is the source.
  void settleAccountMgmt();
  void logServiceSettings() const;
  // The directory servers and the analytics file (not with Windows logon).
  void readDirectory(DataNode& profile, DataNode& analytics, const DataNode& defaults);
};

}  // namespace asx
