/*
 * Turns the configuration file into one APXConfig for each profile. The default tree is built
 * first and fills up the tree read from the file; both are then passed down to the read methods,
 * which copy values from the nodes into typed members. The first profile has extra duties: it sets
 * up the log targets, before the settings whose lines should reach them, and it alone supplies the
 * forwarding rules. A node's log pointer is set before its values are read, because it governs
 * whether they are logged.
 */
#include "proxy/config/APXConfig.h"

#include <fmt/format.h>

#include <filesystem>

#include "common/config/APXConfigDefaults.h"
#include "common/config/CDataHelpers.h"
#include "common/config/DataHelperLinux.h"
#include "common/util/Error.h"
#include "common/log/LogToFile.h"
#include "common/log/LogToSysLog.h"
#include "common/util/SystemInfo.h"
#include "common/config/WebMgmtLogicConfig.h"
#include "common/util/WorkingFolder.h"

namespace asx {

namespace {

constexpr int32_t kConfigDump = APXLogMask::URGENCY_EXT_CONFIG_DUMP;

// The file target writes relative names below the working folder even when
// the process has not changed into it (tests, tools).
std::string logFilePath(const std::string& fileName) {
  // An empty name stays empty, which readLogTargets takes to mean that there is no log file;
  // joined to the working folder it would look like a path.
  if (fileName.empty() || fileName.front() == '/') return fileName;
  return WorkingFolder::path(fileName);
}

// A failure is dropped here, unlike that of the configuration folder in readConfigs, which throws.
// A bare file name has no parent and needs nothing.
void createParentFolder(const std::string& file) {
  const auto parent = std::filesystem::path(file).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
}

}  // namespace

std::string APXConfig::buildText(int64_t buildTime) { return fmt::format("{} ({})", kVersion, buildTime); }

// Null means that the point has no entry. An entry can also have an empty list, when its variables
// are all on hold, so callers must expect both. The pointer refers into this object and must not
// outlive it.
const std::vector<AGWConfigVariable>* APXConfig::variablesAt(const std::string& point) const {
  for (const auto& p : configVariables_) {
    if (p.point == point) return &p.variables;
  }
  return nullptr;
}

// For callers with no use for the default tree.
APXConfigMap APXConfig::readConfigs(LogDispatcher& log, std::shared_ptr<DataNode>& tree, int64_t buildTime) {
  std::shared_ptr<DataNode> defaults;
  return readConfigs(log, tree, defaults, buildTime);
}

// tree and defaults are assigned only after the last profile has been read, so an exception on the
// way leaves the caller's pointers as they were. Log targets added by then stay in place.
APXConfigMap APXConfig::readConfigs(LogDispatcher& log, std::shared_ptr<DataNode>& tree,
                                    std::shared_ptr<DataNode>& defaults, int64_t buildTime) {
  auto defaultTree = APXConfigDefaults::getDefaultValues();
  // Must come before the defaults are used: both the fill-up of the read tree and the later reads
  // take values from this tree and need Linux paths.
  DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(&log, *defaultTree);

  const std::string file = WebMgmtLogicConfig::mainFilePath();
  {
    std::error_code ec;
    const auto folder = std::filesystem::path(file).parent_path();
    // The folder has to exist before getConfigDataNode can create the file in it. The check for
    // existence comes first because create_directories also returns false for a folder that is
    // already there.
    if (!std::filesystem::exists(folder, ec) && !std::filesystem::create_directories(folder, ec)) {
      throw Error(fmt::format("Cannot create the folder '{}': {}", folder.string(), ec.message()));
    }
  }
  auto readTree = WebMgmtLogicConfig::getConfigDataNode();  // creates the file empty when missing
  CDataHelpers::ConfigAssignDefaultValues(*readTree, *defaultTree, true);
  readTree->log = &log;

  APXConfigMap result;
  // Profiles are numbered without gaps: reading ends at the first missing one, so with 501 and 503
  // present only 501 is used. The first is added when missing, so the result always holds at least
  // one profile.
  for (int n = 1; n <= kMaxProfiles; ++n) {
    const std::string name = fmt::format("ASXProfile 50{}", n);
    DataNode* profile = readTree->findChild(name);
    if (profile == nullptr) {
      if (n > 1) break;
      profile = &readTree->addChild(name);  // in memory only: every value is a default
    }
    auto config = std::make_shared<APXConfig>();
    profile->log = nullptr;  // the profile's own values are read without value lines
    // Before readProfile, so that the value lines of the profile's settings find their targets.
    if (n == 1) config->readLogTargets(log, profile->getChild("Log"), *defaultTree, buildTime);
    config->readProfile(log, *profile, *defaultTree, n);
    result.emplace(name, std::move(config));
  }
  tree = std::move(readTree);
  defaults = std::move(defaultTree);
  return result;
}

// Reads the log settings, adds the file target and then writes the settings to the log by hand:
// they were read before that target existed, so it could not have received them at that moment.
void APXConfig::readLogTargets(LogDispatcher& log, DataNode& logNode, const DataNode& defaults, int64_t buildTime) {
  logNode.log = &log;
  configLog_.read(logNode, &defaults);
  const std::string path = logFilePath(configLog_.logFileName);
  if (!path.empty()) createParentFolder(path);
  // An empty name still adds a target, with no path instead of an empty one.
  log.addTarget(std::make_unique<LogToFile>(path.empty() ? std::nullopt : std::optional<std::string>(path),
                                            static_cast<int32_t>(configLog_.logLevel),
                                            static_cast<int32_t>(configLog_.logMask),
                                            static_cast<int32_t>(configLog_.maxLogFileSize),
                                            static_cast<int32_t>(configLog_.maxLogFileHistory)));
  ASX_LOG(log, 4, SystemInfo::getProductLogString(kDisplayName, buildText(buildTime)));

  const std::string fdn = logNode.getFdn();
  auto line = [&](const char* key, const std::string& value) {
    ASX_LOG(log, kConfigDump, fmt::format("'{}\\{}' = '{}'", fdn, key, value));
  };
  line("logFileName", configLog_.logFileName);
  line("logLevel", std::to_string(configLog_.logLevel));
  line("logDetails", std::to_string(configLog_.logDetails));
  line("logMask", std::to_string(configLog_.logMask));
  line("maxLogFileSize", std::to_string(configLog_.maxLogFileSize));
  line("maxLogFileHistory", std::to_string(configLog_.maxLogFileHistory));

  configSysLog_.read(logNode.getChild("SysLog"), &defaults);
  // The system log is an addition to the file target, not a replacement.
  if (configSysLog_.wanted()) {
    log.addTarget(std::make_unique<LogToSysLog>(configSysLog_.host, static_cast<int32_t>(configSysLog_.logLevel),
                                                static_cast<int32_t>(configSysLog_.logDetails),
                                                static_cast<int32_t>(configSysLog_.facility), kSysLogTag));
  }
}

// The order matters: readSyncDomains looks at configCore_.enableProxyLogon, so the core settings
// must be read before it.
void APXConfig::readProfile(LogDispatcher& log, DataNode& profile, const DataNode& defaults, int number) {
  DataNode& proxy = profile.getChild("AmbrelProxy");
  proxy.log = &log;
  configCore_.read(proxy, &defaults);
  configCore_.readCertificateMapping(profile.getChild("UserCertificateMapping"), &defaults, &log);
  readSyncDomains(log, proxy, defaults);
  // Rules in later profiles are ignored. findChild is used because the node is optional: without
  // it the list stays empty.
  if (number == 1) {
    if (DataNode* forwarding = proxy.findChild("ProfileForwarding")) {
      for (const auto& rule : forwarding->children()) {
        rule->log = &log;
        AGWConfigProfileForwarding f;
        f.name = rule->name;
        f.profile = rule->mapDataS("profile", &defaults);
        f.source = rule->mapDataS("source", &defaults);
        f.expression = rule->mapDataS("expression", &defaults);
        configProfileForwarding_.push_back(std::move(f));
      }
    }
  }
  readLDAPServers(log, profile, defaults);
  readVariables(log, profile, defaults);
  configLogonPolicy_.read(profile.getChild("LogonPolicy"), &defaults);
  configAnalytics_.read(profile.getChild("AGWAnalytics"), &defaults, number);
}

// Each child of DomainSync is a domain, and each child of a domain is one of its agents; the node
// names serve as their names.
void APXConfig::readSyncDomains(const LogDispatcher& log, DataNode& proxyNode, const DataNode& defaults) {
  DataNode& domains = proxyNode.getChild("DomainSync");
  for (const auto& node : domains.children()) {
    node->log = &log;
    auto domain = std::make_shared<APXConfigSyncDomain>(node->name);
    domain->type = node->mapDataUI("type", &defaults);
    domain->version = node->mapDataUI("version", &defaults);
    domain->hold = node->mapDataUI("hold", &defaults);
    domain->syncPolicyAllow = node->mapDataS("syncPolicyAllow", &defaults);
    domain->syncPolicyDeny = node->mapDataS("syncPolicyDeny", &defaults);
    for (const auto& agentNode : node->children()) {
      agentNode->log = &log;
      auto agent = std::make_shared<APXConfigSyncAgent>(agentNode->name);
      agent->port = agentNode->mapDataUI("port", &defaults);
      agent->priority = agentNode->mapDataUI("priority", &defaults);
      domain->agents.push_back(agent);
      // In Active Directory mode this machine itself cannot be an agent.
      if (agent->name == "127.0.0.1" && configCore_.enableProxyLogon == APXConfigCore::kAuthModeActiveDirectory &&
          domain->hold != 1) {
        domain->hold = 1;
        ASX_LOG(log, 3, "Domain set to hold!");
      }
    }
    // A domain on hold is kept, so users of the list must look at hold themselves.
    configSyncDomain_.push_back(std::move(domain));
  }
}

void APXConfig::readLDAPServers(const LogDispatcher& log, DataNode& profile, const DataNode& defaults) {
  DataNode& servers = profile.getChild("LDAP").getChild("Servers");
  int k = 0;
  for (const auto& node : servers.children()) {
    node->log = &log;
    // k serves only to number the log lines, from 0.
    ASX_LOG(log, kConfigDump, fmt::format("LDAP host[{}]: '{}'", k++, node->name));
    APXConfigLDAP server;
    server.hostname = APXConfigLDAP::hostFromNodeName(node->name);
    server.read(*node, &defaults);
    configLDAPs_.push_back(std::move(server));
  }
}

// Groups the variables by point, with one entry per point in configVariables_. Those with too high
// an order or on hold are left out, but they differ in what remains, as the checks below show.
void APXConfig::readVariables(const LogDispatcher& log, DataNode& profile, const DataNode& defaults) {
  DataNode& variables = profile.getChild("Variables");
  for (const auto& pointNode : variables.children()) {
    pointNode->log = nullptr;
    for (const auto& node : pointNode->children()) {
      node->log = &log;
      AGWConfigVariable v;
      AGWConfigVariable::parseNodeName(node->name, v.order, v.name);
      v.point = pointNode->name;
      // Skipped before its values are read and before an entry is made: a point with nothing but
      // such variables is unknown to variablesAt.
      if (v.order >= AGWConfigVariable::kMaxOrder) continue;
      v.read(*node, &defaults);
      // Looked up again for every variable, since adding an entry may move the others and leave an
      // older pointer invalid.
      AGWConfigVariablePoint* list = nullptr;
      for (auto& p : configVariables_) {
        if (p.point == v.point) list = &p;
      }
      if (list == nullptr) list = &configVariables_.emplace_back(AGWConfigVariablePoint{v.point, {}});
      // After the entry is made, so a point whose variables are all on hold has an empty list. The
      // mapping of a variable on hold is not checked.
      if (v.hold != 0) continue;
      v.checkMapping();
      list->variables.push_back(std::move(v));
    }
  }
}

}  // namespace asx
