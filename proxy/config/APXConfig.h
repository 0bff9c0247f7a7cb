#pragma once
// The typed configuration of the proxy service: one APXConfig per profile
// ("ASXProfile 501" to "ASXProfile 509"), read once at start by readConfigs.
//
//   LogDispatcher log;
//   std::shared_ptr<DataNode> tree, defaults;
//   APXConfigMap configs = APXConfig::readConfigs(log, tree, defaults, buildTime);
//   const APXConfig& cfg = *configs.at(APXConfig::kDefaultProfile);
//   APXListener listener(log, cfg.configCore().listenerSettings(), factory);
//
// After readConfigs the objects are shared by every thread without a lock;
// only the parts documented as guarded in APXConfigSections.h change.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/config/DataNode.h"
#include "common/log/Log.h"
#include "proxy/config/APXConfigLDAP.h"
#include "proxy/config/APXConfigLogonPolicy.h"
#include "proxy/config/APXConfigSections.h"

namespace asx {

// Category bits of the proxy service's records (logMask of the log section).
struct APXLogMask {
  static constexpr int32_t URGENCY_EXT_START = 0x10;
  static constexpr int32_t URGENCY_EXT_IPC = 0x10;
  static constexpr int32_t URGENCY_EXT_GROUPMAPPING = 0x20;
  static constexpr int32_t URGENCY_EXT_USRMGMT = 0x40;
  static constexpr int32_t URGENCY_EXT_LDAP = 0x80;
  static constexpr int32_t URGENCY_EXT_LDAP_SSL = 0x100;
  static constexpr int32_t URGENCY_EXT_RESSOUCE_INFO = 0x200;
  static constexpr int32_t URGENCY_EXT_CRED_PROV = 0x400;
  static constexpr int32_t URGENCY_EXT_CRED_PROV_ALL = 0x800;
  static constexpr int32_t URGENCY_EXT_EVENT = 0x1000;
  static constexpr int32_t URGENCY_EXT_EVENT_SRV = 0x2000;
  static constexpr int32_t URGENCY_EXT_CONFIG_DUMP = 0x4000;
  static constexpr int32_t URGENCY_EXT_USER_INIT = 0x8000;
  static constexpr int32_t URGENCY_EXT_CERT_INFO = 0x10000;
  static constexpr int32_t URGENCY_EXT_PROFILE_DUMP = 0x20000;
  static constexpr int32_t URGENCY_EXT_FILTER = 0x40000;
  static constexpr int32_t URGENCY_EXT_VARIABLES_DUMP = 0x80000;
  static constexpr int32_t URGENCY_EXT_TOKEN_DUMP = 0x100000;
  static constexpr int32_t URGENCY_EXT_VARIABLE_MAPPING = 0x200000;
  static constexpr int32_t URGENCY_EXT_ADS_DISCOVER = 0x400000;
  static constexpr int32_t URGENCY_EXT_SMARTCARD_HANDLER = 0x800000;
  static constexpr int32_t URGENCY_EXT_SMARTCARD_WATCHDOG = 0x1000000;
  static constexpr int32_t URGENCY_EXT_MONITOR = 0x4000000;
};

class APXConfig;
// Profile name -> configuration, "ASXProfile 501" first.
using APXConfigMap = std::map<std::string, std::shared_ptr<APXConfig>>;

class APXConfig {
 public:
  static constexpr const char* kDefaultProfile = "ASXProfile 501";
  static constexpr int kMaxProfiles = 9;
  static constexpr const char* kVersion = "7.0.5.21";
  static constexpr const char* kDisplayName = "Quorin";
  static constexpr const char* kSysLogTag = "Pellarin_APX2016";
  static constexpr const char* kModule = "APX";

  APXConfig() = default;
  APXConfig(const APXConfig&) = delete;
  APXConfig& operator=(const APXConfig&) = delete;

  // Reads "conf/asxprofiles.conf" below the working folder (created empty,
  // with its folder, when missing), completes it from the default tree and
  // returns the profiles 501, 502, ... up to the first missing one (a
  // missing 501 is made empty in memory, so it always exists). Adds the
  // file target (and the syslog target when configured) to log and writes
  // the start-up banner with buildTime (Unix seconds). tree receives the
  // read tree (for the gateways), defaults the default tree. Throws
  // asx::Error / asx::FormatError for an unreadable or malformed file, a
  // value of the wrong type, or a variable name without order number.
  static APXConfigMap readConfigs(LogDispatcher& log, std::shared_ptr<DataNode>& tree,
                                  std::shared_ptr<DataNode>& defaults, int64_t buildTime = 0);
  static APXConfigMap readConfigs(LogDispatcher& log, std::shared_ptr<DataNode>& tree, int64_t buildTime = 0);

  // "7.0.5.21 (<buildTime>)", as in the start-up banner.
  static std::string buildText(int64_t buildTime);

  const APXConfigLog& configLog() const { return configLog_; }  // first profile only
  const AGWConfigSysLog& configSysLog() const { return configSysLog_; }  // first profile only
  const APXConfigCore& configCore() const { return configCore_; }
  const std::vector<APXConfigLDAP>& configLDAPs() const { return configLDAPs_; }
  const APXConfigAD& configAD() const { return configAD_; }
  // Sync domains in node order; shared_ptr because each holds its lock.
  const std::vector<std::shared_ptr<APXConfigSyncDomain>>& configSyncDomain() const { return configSyncDomain_; }
  // Mapping points in node order; a point appears once one of its variables
  // was read (held variables leave an empty list, order >= 900 none).
  const std::vector<AGWConfigVariablePoint>& configVariables() const { return configVariables_; }
  // The variables of one point, or null when the point has no list.
  const std::vector<AGWConfigVariable>* variablesAt(const std::string& point) const;
  const std::vector<AGWConfigProfileForwarding>& configProfileForwarding() const { return configProfileForwarding_; }
  const APXConfigLogonPolicy& configLogonPolicy() const { return configLogonPolicy_; }
  const AGWConfigAnalytics& configAnalytics() const { return configAnalytics_; }
  // The user cache: the only member that changes after start (own lock).
  APXConfigInternal& configInternal() const { return configInternal_; }

 private:
  void readProfile(LogDispatcher& log, DataNode& profile, const DataNode& defaults, int number);
  void readLogTargets(LogDispatcher& log, DataNode& logNode, const DataNode& defaults, int64_t buildTime);
  void readSyncDomains(const LogDispatcher& log, DataNode& proxyNode, const DataNode& defaults);
  void readLDAPServers(const LogDispatcher& log, DataNode& profile, const DataNode& defaults);
  void readVariables(const LogDispatcher& log, DataNode& profile, const DataNode& defaults);

  APXConfigLog configLog_;
  AGWConfigSysLog configSysLog_;
  APXConfigCore configCore_;
  std::vector<APXConfigLDAP> configLDAPs_;
  APXConfigAD configAD_;
  std::vector<std::shared_ptr<APXConfigSyncDomain>> configSyncDomain_;
  std::vector<AGWConfigVariablePoint> configVariables_;
  std::vector<AGWConfigProfileForwarding> configProfileForwarding_;
  APXConfigLogonPolicy configLogonPolicy_;
  AGWConfigAnalytics configAnalytics_;
  mutable APXConfigInternal configInternal_;
};

}  // namespace asx
