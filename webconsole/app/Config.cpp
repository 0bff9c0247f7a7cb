/*
 * Fills the console's settings from the configuration tree in one pass and turns an exception on
 * the way into an error text. The built-in defaults are merged into the tree first, then helpers
 * copy each section into its fields, deciphering secrets and expanding environment variables in
 * several file names. The order matters: the log target is set up before the first line is logged,
 * the logon policy is read before it is corrected and logged, and enableProxyLogon must be known
 * before the directory step is taken or skipped. The caller gets the tree only when every step has
 * succeeded.
 */
#include "webconsole/app/Config.h"

#include <fmt/format.h>

#include <filesystem>

#include "common/config/APXConfigDefaults.h"
#include "common/config/CDataHelpers.h"
#include "common/config/ConfigHelper.h"
#include "common/config/DataHelperLinux.h"
#include "common/config/DataNode.h"
#include "common/config/WebMgmtLogicConfig.h"
#include "common/log/Log.h"
#include "common/log/LogToFile.h"
#include "common/store/AMDB.h"
#include "common/util/Environment.h"
#include "common/util/Error.h"
#include "common/util/SystemInfo.h"
#include "common/util/WorkingFolder.h"
#include "common/log/LogOrigin.h"

namespace asx {

namespace {

// The sections read below hang under this node; only the product node is looked up beside it.
constexpr const char* kProfile = "ASXProfile 501";

// Relative names lie below the working folder even when the process has not
// changed into it (tests).
std::string belowWorkingFolder(const std::string& name) {
  // An empty name stays empty, so that readLog can still tell that no file is wanted.
  if (name.empty() || name.front() == '/') return name;
  return WorkingFolder::path(name);
}

// The error code keeps create_directories from throwing, so a folder that cannot be made shows
// only when the file itself is opened. "log/c.log" makes "log"; a bare "c.log" has no parent and
// makes nothing.
void createParentFolder(const std::string& file) {
  const auto parent = std::filesystem::path(file).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
}

// Node whose absence is made up for in memory: its keys then come from the defaults.
DataNode& nodeOrEmpty(DataNode& parent, const std::string& name) {
  // An added node becomes part of the tree that readConfig hands out, so the caller sees it there
  // too. Children are held by pointer, which keeps references to earlier siblings good while more
  // are added.
  if (DataNode* n = parent.findChild(name)) return *n;
  return parent.addChild(name);
}

// For keys that the shared defaults do not carry. v starts as def, so an absent key gives def
// back.
uint32_t optionalUI(const DataNode& node, const std::string& name, uint32_t def) {
  uint32_t v = def;
  node.mapData(name, v, def, true);
  return v;
}

// The same for text; value_or covers an optional that mapData leaves without a value.
std::string optionalS(const DataNode& node, const std::string& name, const std::string& def) {
  std::optional<std::string> v;
  node.mapData(name, v, def, true);
  return v.value_or(def);
}

}  // namespace

Config::Config(LogDispatcher& log) : log(log) {}
// Defined here and not in the header, because the unique_ptr member can delete an AMDB only where
// that class is complete.
Config::~Config() = default;

// Takes a plain number because the file may hold one that no member has: a 7 is logged as '7'.
std::string Config::accountMgmtSourceName(uint32_t source) {
  switch (source) {
    case disabled: return "disabled";
    case db: return "db";
    case ldap: return "ldap";
    default: return std::to_string(source);
  }
}

// Copies the fields as they stand, so it is of use only after readConfig has filled them. An empty
// pair code is passed on empty; the request code is not put in its place here.
WebService::Config Config::toWebServiceConfig(const std::string& version) const {
  WebService::Config c;
  c.domainName = OTPWebServiceDomainName;
  c.domainUUID = OTPWebServiceDomainUUID;
  c.address = MFAWebServiceAddress;
  c.version = version;
  c.requestCode = MFAWebServiceRequestCode;
  c.queryCode = MFAWebServiceQueryCode;
  c.pairCode = MFAWebServicePairCode;
  c.caFile = MFAWebServiceCAFile;
  return c;
}

// The boundary where exceptions of the reading steps end. Each run that gets as far as readLog
// adds another file target to log, so call it once per dispatcher.
bool Config::readConfig(std::shared_ptr<DataNode>& tree, std::string& error) {
  error = "";
  tree.reset();
  try {
    read(tree);
    return true;
  } catch (const std::exception& e) {
    tree.reset();
    error = std::string("Error loading the configuration: ") + e.what();
    return false;
  }
}

void Config::read(std::shared_ptr<DataNode>& out) {
  auto defaults = APXConfigDefaults::getDefaultValues();
  // Works on the defaults alone and before the merge, so paths that come from the file are not
  // converted.
  DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(nullptr, *defaults);

  // The folder must exist before the next call, which creates a missing file in it.
  createParentFolder(WebMgmtLogicConfig::mainFilePath());
  auto tree = WebMgmtLogicConfig::getConfigDataNode();  // creates the file empty when missing
  CDataHelpers::ConfigAssignDefaultValues(*tree, *defaults, true);

  // Unlike the profile nodes below, this node is not made up in memory when absent. An empty file
  // still passes the check, since the node is there after the merge.
  DataNode* product = tree->findChild("Ambrel Solutions 7.0");
  if (product == nullptr) throw Error("The node 'Ambrel Solutions 7.0' is missing");
  path = product->mapDataS("path", defaults.get());
  productVersion = kProductVersion;

  DataNode& profile = nodeOrEmpty(*tree, kProfile);
  DataNode& proxy = nodeOrEmpty(profile, "AmbrelProxy");
  DataNode& web = nodeOrEmpty(profile, "WebMgmt");
  DataNode& analytics = nodeOrEmpty(profile, "AGWAnalytics");
  DataNode& webLog = nodeOrEmpty(web, "Log");

  // Comes before the other sections so that their log lines already reach the file.
  readLog(webLog, *defaults);
  ASX_LOG(log, 4, SystemInfo::getProductLogString(kDisplayName, std::string(kProductVersion)));

  enableProxyLogon = proxy.mapDataUI("enableProxyLogon", defaults.get());
  ldapReadOnlyMode = proxy.mapDataUI("ldapReadOnlyMode", defaults.get());
  proxyListenerPort = proxy.mapDataUI("listenerPort", defaults.get());
  readLogonPolicy(nodeOrEmpty(profile, "LogonPolicy"), *defaults);

  // Needs the values of readLogonPolicy, and runs before logServiceSettings so that the log shows
  // the settings in force and not the configured ones.
  settleAccountMgmt();
  logServiceSettings();
  readWebMgmt(web, *defaults);
  readHostLimits(web);
  // With 3 the directory and analytics fields keep their initial values from the header, such as
  // port 0 and an empty ldapServer.
  if (enableProxyLogon != 3) readDirectory(profile, analytics, *defaults);
  // Handed over last, so an exception in any step above leaves the caller without a tree.
  out = std::move(tree);
}

// Steps of read: their lines log as read(), where they always stood.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "read"

void Config::settleAccountMgmt() {
  // One missing attribute is enough to turn the source off. Reading then goes on: this is a logged
  // correction and not a failed configuration.
  if (accountMgmtSource == ldap && (accountMgmtAttribute.empty() || accountMgmtConfigAttribute.empty())) {
    ASX_LOG(log, 1,
            "'AccountMgmtAttribute' and 'AccountMgmtConfigAttribute' must be set for AccountMgmtSource.ldap to work. "
            "Disabeling AccountMgmt!");
    accountMgmtSource = disabled;
  }
  // Without a domain at the cloud service no QOTP is possible.
  if (OTPWebServiceDomainName.empty() || OTPWebServiceDomainUUID.empty()) enableMFA &= ~kQOTP;
  // The source may have just been set to disabled above, so it is tested only now. The field and
  // the log line keep the expanded but possibly relative name; only the name given to AMDB is
  // placed below the working folder.
  if (accountMgmtSource == db) {
    accountMgmtDBPath = Environment::ExpandEnvironmentVariables(accountMgmtDBPath);
    ASX_LOG(log, 4, "Opening database: '" + accountMgmtDBPath + "'");
    amdb = std::make_unique<AMDB>(belowWorkingFolder(accountMgmtDBPath));
  }
}

// Logs the address, the domain and the switches, while the deciphered key and codes stay out of
// the log. The mask is padded to eight hex digits, so 0x5 appears as 0x00000005.
void Config::logServiceSettings() const {
  ASX_LOG(log, 4,
          fmt::format("MFAWebServiceAddress: '{}', OTPWebServiceDomainName: '{}', OTPWebServiceDomainUUID: '{}'",
                      MFAWebServiceAddress, OTPWebServiceDomainName, OTPWebServiceDomainUUID));
  ASX_LOG(log, 4,
          fmt::format("enableMFA: 0x{:08X}, enableProxyLogon: {}, accountMgmtSource: '{}'", enableMFA, enableProxyLogon,
                      accountMgmtSourceName(accountMgmtSource)));
}

#undef ASX_LOG_FUNC
// The functions from here on log under their own names again.
#define ASX_LOG_FUNC __func__

void Config::readDirectory(DataNode& profile, DataNode& analytics, const DataNode& defaults) {
  readServer(profile.getChild("LDAP").getChild("Servers"), defaults);
  analyticsEnable = analytics.mapDataUI("enable", &defaults);
  analyticsFileName = Environment::ExpandEnvironmentVariables(analytics.mapDataS("fileName", &defaults));
  // Replaces every occurrence of the 12-character token, so "a%NAX_MODULE%.csv" becomes
  // "aAPX.csv". The loop ends because the replacement does not contain the token.
  for (size_t p; (p = analyticsFileName.find("%NAX_MODULE%")) != std::string::npos;)
    analyticsFileName.replace(p, 12, "APX");
}

void Config::readLog(DataNode& node, const DataNode& defaults) {
  ConfigWebMgmtLog& l = webMgmt.log;
  l.logFileName = Environment::ExpandEnvironmentVariables(node.mapDataS("logFileName", &defaults));
  l.logLevel = node.mapDataUI("logLevel", &defaults);
  // Must happen before the target is built below, since the target gets the level from this field.
  // Other levels pass unchanged.
  if (l.logLevel == 5) l.logLevel = 7;
  l.logMask = node.mapDataUI("logMask", &defaults);
  l.logDetails = node.mapDataUI("logDetails", &defaults);
  l.enableLogTransactions = node.mapDataUI("enableLogTransactions", &defaults);
  l.maxLogFileSize = node.mapDataUI("maxLogFileSize", &defaults);
  l.maxLogFileHistory = node.mapDataUI("maxLogFileHistory", &defaults);

  // logFileName itself stays as configured; only this local copy is placed below the working
  // folder. When it is empty, the target is built without a file name.
  const std::string file = belowWorkingFolder(l.logFileName);
  if (!file.empty()) createParentFolder(file);
  auto target = std::make_unique<LogToFile>(file.empty() ? std::nullopt : std::optional<std::string>(file),
                                            static_cast<int32_t>(l.logLevel), static_cast<int32_t>(l.logMask),
                                            static_cast<int32_t>(l.maxLogFileSize),
                                            static_cast<int32_t>(l.maxLogFileHistory));
  target->headerFlags = 255;
  target->headerWidth = 73;
  target->headerWidthAdjust = -30;
  // The dispatcher takes ownership here, so the header settings have to be made on the target
  // beforehand.
  log.addTarget(std::move(target));
}

// Stores the policy as configured, without checking it; settleAccountMgmt later corrects
// accountMgmtSource and enableMFA. The codes and the key are deciphered on the way in, so their
// fields hold plain text.
void Config::readLogonPolicy(DataNode& lp, const DataNode& defaults) {
  accountMgmtDBPath = lp.mapDataS("accountMgmtDBPath", &defaults);
  accountMgmtSource = lp.mapDataUI("accountMgmtSource", &defaults);
  accountMgmtAttribute = lp.mapDataS("accountMgmtAttribute", &defaults);
  accountMgmtConfigAttribute = lp.mapDataS("accountMgmtConfigAttribute", &defaults);
  accountMgmtPrefix = lp.mapDataS("accountMgmtPrefix", &defaults);
  userNameCasePolicy = lp.mapDataUI("userNameCasePolicy", &defaults);
  authUserNameCasePolicy = lp.mapDataUI("authUserNameCasePolicy", &defaults);
  enableMFA = lp.mapDataUI("enableMFA", &defaults);
  MFAWebServiceAddress = lp.mapDataS("MFAWebServiceAddress", &defaults);
  MFAWebServiceKey = ConfigHelper::DecryptAuto(lp.mapDataS("MFAWebServiceKey", &defaults));
  OTPWebServiceDomainName = lp.mapDataS("OTPWebServiceDomainName", &defaults);
  OTPWebServiceDomainUUID = lp.mapDataS("OTPWebServiceDomainUUID", &defaults);
  MFAWebServiceRequestCode = ConfigHelper::DecryptAuto(lp.mapDataS("MFAWebServiceRequestCode", &defaults));
  MFAWebServiceQueryCode = ConfigHelper::DecryptAuto(lp.mapDataS("MFAWebServiceQueryCode", &defaults));
  // Read as an optional key, so a configuration without it gives an empty code.
  MFAWebServicePairCode = ConfigHelper::DecryptAuto(optionalS(lp, "MFAWebServicePairCode", ""));
  MFAWebServiceCAFile = lp.mapDataS("MFAWebServiceCAFile", &defaults);
}

// Sets the fields one by one because webMgmt.log was already filled by readLog and must survive.
// Certificate file names are expanded but left relative if they were so configured. A port of 0 is
// stored as it is.
void Config::readWebMgmt(DataNode& n, const DataNode& d) {
  ConfigWebMgmt& w = webMgmt;
  w.enabled = n.mapDataUI("enabled", &d);
  w.enabledSslProtocolsSyncClient = n.mapDataUI("enabledSslProtocolsSyncClient", &d);
  w.adminGroup = n.mapDataS("adminGroup", &d);
  w.syncClientPkcs12Name = Environment::ExpandEnvironmentVariables(n.mapDataS("syncClientPkcs12Name", &d));
  w.syncClientPkcs12Password = ConfigHelper::DecryptAuto(n.mapDataS("syncClientPkcs12Password", &d));
  w.listenerPkcs12Name = Environment::ExpandEnvironmentVariables(n.mapDataS("listenerPkcs12Name", &d));
  w.listenerPkcs12Password = ConfigHelper::DecryptAuto(n.mapDataS("listenerPkcs12Password", &d));
  w.listenerInterfaceHTTP = n.mapDataS("listenerInterfaceHTTP", &d);
  w.listenerInterfaceHTTPS = n.mapDataS("listenerInterfaceHTTPS", &d);
  w.listenerPortHTTP = n.mapDataUI("listenerPortHTTP", &d);
  w.listenerPortHTTPS = n.mapDataUI("listenerPortHTTPS", &d);
  w.sessionValidityEnroll = n.mapDataUI("sessionValidityEnroll", &d);
  w.sessionValidityMgmt = n.mapDataUI("sessionValidityMgmt", &d);
  w.enableDefaultUser = n.mapDataUI("enableDefaultUser", &d);
  w.defaultUser = n.mapDataS("defaultUser", &d);
  w.defaultPassword = ConfigHelper::DecryptAuto(n.mapDataS("defaultPassword", &d));
  w.systemAdminGroup = n.mapDataS("systemAdminGroup", &d);
  w.defaultAdminAuthType = n.mapDataUI("defaultAdminAuthType", &d);
  // The update server: no built-in address.
  w.updateServerAddress = optionalS(n, "updateServerAddress", "");
  w.updateServerCAFile = Environment::ExpandEnvironmentVariables(optionalS(n, "updateServerCAFile", ""));
}

void Config::readHostLimits(DataNode& n) {
  ConfigWebHostLimits& h = webMgmt.host;
  // A default-constructed object supplies the fallbacks, so changing a limit's default in the
  // header is enough.
  const ConfigWebHostLimits def;
  h.listenerBindAddress = optionalS(n, "listenerBindAddress", def.listenerBindAddress);
  h.corsOrigin = optionalS(n, "corsOrigin", def.corsOrigin);
  h.maxRequestBodySize = optionalUI(n, "maxRequestBodySize", def.maxRequestBodySize);
  h.maxConnections = optionalUI(n, "maxConnections", def.maxConnections);
  h.maxEventStreams = optionalUI(n, "maxEventStreams", def.maxEventStreams);
  h.maxEventStreamsPerSession = optionalUI(n, "maxEventStreamsPerSession", def.maxEventStreamsPerSession);
  h.requestThreads = optionalUI(n, "requestThreads", def.requestThreads);
  h.requestHeaderTimeout = optionalUI(n, "requestHeaderTimeout", def.requestHeaderTimeout);
  h.requestTimeout = optionalUI(n, "requestTimeout", def.requestTimeout);
  h.keepAliveTimeout = optionalUI(n, "keepAliveTimeout", def.keepAliveTimeout);
  h.keepAliveMaxCount = optionalUI(n, "keepAliveMaxCount", def.keepAliveMaxCount);
  h.writeTimeout = optionalUI(n, "writeTimeout", def.writeTimeout);
  // A pool without a request thread or a zero deadline would serve nobody.
  if (h.requestThreads == 0) h.requestThreads = 1;
  // A zero here goes back to the default, so requestTimeout=0 gives 60 seconds, whereas zero
  // threads above become 1 and not 32. The keep-alive, body size and event stream limits keep a
  // configured zero.
  if (h.requestHeaderTimeout == 0) h.requestHeaderTimeout = def.requestHeaderTimeout;
  if (h.requestTimeout == 0) h.requestTimeout = def.requestTimeout;
  if (h.writeTimeout == 0) h.writeTimeout = def.writeTimeout;
  if (h.maxConnections == 0) h.maxConnections = def.maxConnections;
}

void Config::readServer(DataNode& servers, const DataNode& d) {
  DataNode* chosen = nullptr;
  for (const auto& c : servers.children()) {
    // There is no break, so the last child whose name starts with "001_" wins.
    if (c->name.rfind("001_", 0) == 0) chosen = c.get();
  }
  // Without a usable name the fields keep their initial values and ldapServer stays empty. The
  // length is checked on the chosen child only: a bare "001_" after "001_a" means no server, and
  // "001_a" is not taken up again.
  if (chosen == nullptr || chosen->name.size() <= 4) return;
  // Drops the four characters of the prefix: "001_ldap1" gives "ldap1".
  ldapServer = chosen->name.substr(4);
  baseDN = chosen->mapDataS("baseDN", &d);
  groupQueryBase = chosen->mapDataS("groupQueryBase", &d);
  systemUserDN = chosen->mapDataS("systemUserDN", &d);
  systemUserPassword = ConfigHelper::DecryptAuto(chosen->mapDataS("systemUserPassword", &d));
  userDNPrefix = chosen->mapDataS("userDNPrefix", &d);
  userObjectClass = chosen->mapDataS("userObjectClass", &d);
  groupTypes = chosen->mapDataUI("groupTypes", &d);
  port = chosen->mapDataUI("port", &d);
  sslMode = chosen->mapDataUI("sslMode", &d);
  serverType = chosen->mapDataUI("serverType", &d);
  followReferrals = chosen->mapDataUI("followReferrals", &d);
}

}  // namespace asx
