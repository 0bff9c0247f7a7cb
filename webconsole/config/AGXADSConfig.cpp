/*
 * Builds the default configuration tree of the directory agent from values fixed in the code.
 * getDefaultValues creates the root, adds a product node and a profile template, and hands
 * references to single nodes to the fill helpers, which append entries and children in place. The
 * order of these calls becomes the order of entries and children in the tree. The helpers share no
 * state, so separate calls give trees that can be changed independently.
 */
#include "webconsole/config/AGXADSConfig.h"

#include <string>

#include "common/config/APXConfigDefaults.h"
#include "common/config/DefaultEntries.h"

namespace asx::webconsole {

namespace {

using Filler = DefaultEntries;

// The flags decide what a later merge copies: listenerPort carries 4 and is still merged, while
// scriptCmd carries 1 and is left out.
void fillAgent(DataNode& agent, const std::string& P) {
  Filler{agent}
      .i("listenerPort", 2002, 4)
      .s("listenerInterface", "", 4)
      .i("rcvTimeout", 4, 4)
      .s("tlsCAFile", P + "\\cert\\ca.pem")
      .s("tlsCADir")
      .s("tlsKeyFile", P + "\\cert\\agent.pem")
      .s("tlsCertFile", P + "\\cert\\agent.pem")
      .i("tlsKeyType", 0)
      .i("tlsMinProtocolVersion", 771)
      .s("tlsCiphers", "ALL:!SHA")
      .s("tlsPkcs12Name")
      .s("tlsPkcs12Password")
      .i("tlsOptions", 0)
      .i("trustOptionsServer", 1);
  // Added between two filler chains so that acceptList keeps its place after trustOptionsServer
  // and before nrOfWorkerThreads. Being a direct call, it has to give the state added and the
  // flags 0 itself.
  agent.addEntry("acceptList", std::vector<std::string>{"127.0.0.1"}, DataAttribute::kAdded, 0);
  Filler{agent}.i("nrOfWorkerThreads", 4).s("scriptCmd", "", 1);
  Filler{agent.addChild("ProfileForwarding").addChild("*")}.s("profile").s("source").s("expression");
}

// usersToSync is beyond the signed 32-bit range. The tree holds an int32_t with the same bits, so
// 2147483648 reads back as -2147483648.
void fillUser(DataNode& user) {
  Filler{user}
      .i("createUser", 1)
      .i("recreateUserOnError", 0)
      .i("enableAllUsers", 0)
      .i("alwaysCheckACL", 0)
      .i("forceSetPassword", 0)
      .s("createHomeDirPath", "%homeDirectory%")
      .s("createProfilePath", "%profilePath%")
      .i("disableUserOnSyncError", 1)
      .i("syncErrorPolicy", 1)
      .i("usersToSync", 2147483648u)
      .i("setPassword", 3)
      .i("addUserToGroup", 3)
      .i("removeUserFromGroup", 3)
      .i("createHomeDir", 0)
      .i("createProfile", 0)
      .i("setExpireTime", 0)
      .i("setLastLogonTime", 3)
      .i("enableUserOU", 0)
      .i("setDescription", 1, 1)
      .i("enableAccount", 3)
      .i("unlockAccount", 3)
      .i("daysUserAccountExpires", 7)
      .i("acctExpPercent", 100);
}

void fillADS(DataNode& ads) {
  Filler{ads}
      .i("adsDiscoverServerRefreshTime", 300)
      .i("enableWkstOUMove", 0)
      .s("defaultUserContainer", "CN=Users")
      .s("defaultGroupContainer", "CN=Users")
      .l("dcHostnames")
      // No built-in password template: every installation would share it.
      .s("ambrelGateUserPasswordTemplate")
      .i("ambrelGateUserTokenTTL", 86400)
      .i("ambrelGateUserPasswordTTL", 86400)
      .i("enableDomainServers", 0)
      .i("domainServersListType", 0)
      .i("domainServersAutoDiscover", 0)
      .l("domainServers")
      .i("waitForStartup", 60)
      .i("syncAllDomainControllerOnDiscover", 0)
      .i("disableADSReplicate", 0);
  Filler{ads.addChild("UserOU")}.i("equalOUMapping", 1).s("OUPrefix", "ou=").s("OUSuffix").l("OUMapping");
}

// The reference to System stays in use while Security, User and ADS are added below it, in that
// order.
void fillModules(DataNode& modules) {
  DataNode& system = modules.addChild("System");
  Filler{system}.i("LDRFilter", 1);
  Filler{system.addChild("Security")}
      .i("enableSecurityAgent", 0)
      .s("startTime", "01:00")
      .i("timeUnit", 3, 1)
      .i("disableUserPeriod", 7)
      .i("deleteDisabledUsers", 0)
      .i("deleteUserPeriod", 7);
  fillUser(system.addChild("User"));
  fillADS(system.addChild("ADS"));
}

// BeforeSync and AfterSync are present but empty. The entries sit two levels down, at "*\*", as a
// template: merging them creates no node named "*".
void fillVariables(DataNode& variables) {
  variables.addChild("BeforeSync");
  variables.addChild("AfterSync");
  Filler{variables.addChild("*").addChild("*")}
      .s("displayName")
      .s("variableComment")
      .s("source")
      .i("transmitDestination", 0)
      .i("exportDestination", 0)
      .l("transmitDestinationDomains")
      .i("mappingType", 0)
      .s("expression")
      .s("formatter")
      .i("index", 0)
      .i("flags", 33554432)
      .i("multivalueAction", 0)
      .i("allowEmptySource", 0)
      .i("useValuesAsVariables", 0)
      .i("hold", 0);
}

}  // namespace

std::shared_ptr<DataNode> AGXADSConfig::getDefaultValues() {
  // The prefix begins with %ProgramFiles%, which stays unexpanded here, so the CA file is stored
  // as "%ProgramFiles%\Pellarin\Ambrel Solutions 7.0\cert\ca.pem".
  const std::string P = APXConfigDefaults::kInstallPrefix;
  auto root = DataNode::makeRoot();

  DataNode& product = root->addChild("Ambrel Solutions 7.0");
  Filler{product}.s("path", P, 2);
  product.addChild("Components");
  Filler{product.addChild("DefaultProfiles")}.s("AmbrelAgent_ADS", kProfile);

  // The "*" lets a merge apply this node to an existing profile such as "ASXProfile 401", the name
  // stored under DefaultProfiles above.
  DataNode& profile = root->addChild("ASXProfile *");
  Filler{profile}.s("language", "Auto", 4).s("profileName").s("profileComment").s("profileConfigVersion", "", 2);
  DataNode& agent = profile.addChild("AmbrelAgent");
  fillAgent(agent, P);
  fillModules(agent.addChild("Modules"));
  Filler{profile.addChild("Group")}
      .i("equalGroupMapping", 0)
      .l("groupMapping")
      .s("exceptGroups")
      .i("createGroups", 0)
      .i("defaultGroupType", 2147483650u);
  // The 4 is given twice because it concerns two things: in addChild it marks the node, in the
  // filler it marks the entries added through it.
  DataNode& log = profile.addChild("Log", 4);
  Filler{log, 4}.logEntries(P + "\\log\\Nax%NAX_MODULE%.log");
  Filler{log.addChild("SysLog", 4), 4}.sysLogEntries();
  fillVariables(profile.addChild("Variables"));
  profile.addChild("UserEnvironment");
  return root;
}

}  // namespace asx::webconsole
