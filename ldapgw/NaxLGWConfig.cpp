/*
 * Turns the gateway's node tree into a flat Config value in one pass. Built-in defaults are
 * prepared first and merged into the caller's tree. The "Log" node is then read and gives the
 * dispatcher its file target, and only after that is the gateway's section read field by field.
 * Values are normalised on the way: file names are expanded, passwords deciphered, and settings
 * that do not fit the chosen mode are reset.
 */
#include "ldapgw/NaxLGWConfig.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "common/config/CDataHelpers.h"
#include "common/config/ConfigHelper.h"
#include "common/config/DataHelperLinux.h"
#include "common/log/ComponentLog.h"
#include "common/util/Environment.h"
#include "common/log/LogToFile.h"
#include "common/util/SystemInfo.h"
#include "ldapgw/defaults/LDAPGatewayConfig.h"

namespace asx::NaxLGW {

namespace {

// Goes into the banner line behind the display name. NaxLGWConfigTest looks for this exact text,
// so the two change together.
constexpr const char* kBuild = "7.0.5.21";


// Folds both spellings of the system's choice into one, so that users of Config need to test for 0
// only: 240 gives 0, while 3072 stays 3072.
uint32_t tlsBits(uint32_t v) { return v == Config::kLegacyDefaultTls ? 0 : v; }

}  // namespace

Config Config::readConfig(LogDispatcher& log, DataNode& tree) {
  auto defaults = LDAPGatewayConfig::getDefaultValues();
  // Has to run before the merge, or the tree would take over the Windows form of the default
  // paths.
  DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(&log, *defaults);
  CDataHelpers::ConfigAssignDefaultValues(tree, *defaults, true);
  // Borrowed from defaults, which must therefore live until the last read below.
  const DataNode* d = defaults.get();

  DataNode& profile = tree.getChild(LDAPGatewayConfig::kProfile);
  DataNode& logNode = profile.getChild("Log");
  DataNode& section = profile.getChild(LDAPGatewayConfig::kSection);
  // The scopes tie the nodes to log only while this function runs, so the caller's tree keeps no
  // pointer to a dispatcher that may go first.
  NodeLogScope logScope(logNode, &log);
  NodeLogScope sectionScope(section, &log);

  Config c;
  c.log = ComponentLogConfig::read(logNode, d, "LDAPGateway");
  // Comes before the section is read, so that the section's values, logged as they are read, reach
  // the file as well.
  c.log.addFileTarget(log, kDisplayName, kBuild);

  c.listenerMode = section.mapDataUI("listenerMode", d);
  c.listenerInterface = section.mapDataS("listenerInterface", d);
  c.listenerPortLDAP = section.mapDataUI("listenerPortLDAP", d);
  c.listenerPortLDAPS = section.mapDataUI("listenerPortLDAPS", d);
  c.listenerPkcs12Name = Environment::ExpandEnvironmentVariables(section.mapDataS("listenerPkcs12Name", d));
  // A value without the cipher marker comes back as it stands, so a password may be stored either
  // way.
  c.listenerPkcs12Password = ConfigHelper::DecryptAuto(section.mapDataS("listenerPkcs12Password", d));
  c.listenerTimeout = section.mapDataUI("listenerTimeout", d);
  c.baseDN = section.mapDataS("baseDN", d);
  c.excludeDNs = section.mapDataA("excludeDNs", d);
  c.mode = section.mapDataUI("mode", d);
  c.syncClientPkcs12Name = Environment::ExpandEnvironmentVariables(section.mapDataS("syncClientPkcs12Name", d));
  c.syncClientPkcs12Password = ConfigHelper::DecryptAuto(section.mapDataS("syncClientPkcs12Password", d));
  c.syncProxy1 = section.mapDataS("syncProxy1", d);
  c.syncProxy2 = section.mapDataS("syncProxy2", d);
  c.proxyPort = section.mapDataUI("proxyPort", d);
  c.debugDumpPackets = section.mapDataUI("debugDumpPackets", d);
  // Any other number counts as off: a stored 1 becomes 0.
  if (c.debugDumpPackets != kDumpPacketsMagic) c.debugDumpPackets = 0;
  c.systemUserDN = section.mapDataS("systemUserDN", d);
  c.systemUserPassword = ConfigHelper::DecryptAuto(section.mapDataS("systemUserPassword", d));
  c.modeLDAPHost = section.mapDataS("modeLDAPHost", d);
  c.modeLDAPPort = section.mapDataUI("modeLDAPPort", d);
  c.modeLDAPUseSSL = section.mapDataUI("modeLDAPUseSSL", d);
  c.ldapTimeout = section.mapDataUI("ldapTimeout", d);
  c.cacheMode = section.mapDataUI("cacheMode", d);
  c.cachePath = Environment::ExpandEnvironmentVariables(section.mapDataS("cachePath", d));
  c.cacheOfflineTTL = section.mapDataUI("cacheOfflineTTL", d);
  c.cacheLDAPRetryAttempts = section.mapDataUI("cacheLDAPRetryAttempts", d);
  c.cacheLDAPRetryInterval = section.mapDataUI("cacheLDAPRetryInterval", d);
  // The cache and the excluded DNs belong to the pass-through back end only.
  if (c.mode != 1) {
    // Needs mode, cacheMode and excludeDNs to have been read already, since it overrides stored
    // values: mode=3 with cacheMode=1 ends with cacheMode 0.
    c.cacheMode = 0;
    c.excludeDNs.clear();
  }
  c.enabledSslProtocolsLDAPServer = tlsBits(section.mapDataUI("enabledSslProtocolsLDAPServer", d));
  c.enabledSslProtocolsLDAPClient = tlsBits(section.mapDataUI("enabledSslProtocolsLDAPClient", d));
  c.enabledSslProtocolsSyncClient = tlsBits(section.mapDataUI("enabledSslProtocolsSyncClient", d));
  c.vendorName = section.mapDataS("vendorName", d);
  c.listenerMaxConnections = section.mapDataUI("listenerMaxConnections", d);
  c.listenerHandshakeTimeout = section.mapDataUI("listenerHandshakeTimeout", d);
  c.listenerFirstMessageTimeout = section.mapDataUI("listenerFirstMessageTimeout", d);
  c.listenerMaxConnectionsPerAddress = section.mapDataUI("listenerMaxConnectionsPerAddress", d);
  c.listenerMaxMessageSizeBeforeBind = section.mapDataUI("listenerMaxMessageSizeBeforeBind", d);
  c.listenerMaxPartialMessagesTotal = section.mapDataUI("listenerMaxPartialMessagesTotal", d);
  c.bindFailureDelay = section.mapDataUI("bindFailureDelay", d);
  c.ldifSearchSizeLimit = section.mapDataUI("ldifSearchSizeLimit", d);
  c.modeLDAPCAFile = Environment::ExpandEnvironmentVariables(section.mapDataS("modeLDAPCAFile", d));
  return c;
}

}  // namespace asx::NaxLGW
