#include "radiusgw/NaxRadiusGatewayConfig.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/config/CDataHelpers.h"
#include "common/config/ConfigHelper.h"
#include "common/config/DataHelperLinux.h"
#include "common/log/ComponentLog.h"
#include "common/util/Environment.h"
#include "common/tls/NameResolver.h"
#include "common/util/Error.h"
#include "common/log/LogToFile.h"
#include "common/util/SystemInfo.h"
#include "radiusgw/defaults/RadiusGatewayConfig.h"

namespace asx::NaxRadiusGateway {

namespace {

constexpr const char* kBuild = "7.0.5.21";


bool isAddressLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The first IPv4 address of host, none when the answer holds only others;
// looked up within a few seconds (the system's resolver has no deadline).
std::optional<std::string> firstIPv4(const std::string& host) {
  constexpr std::chrono::seconds kLookupTime{5};
  std::vector<ResolvedAddress> found;
  try {
    found = NameResolver::resolve(host, 0, NameResolver::Clock::now() + kLookupTime);
  } catch (const ResolveError& e) {
    throw Error(fmt::format("Cannot resolve '{}': {}", host, e.what()));
  }
  const auto a = NameResolver::firstIPv4(found);
  if (!a) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return std::string(text);
}

}  // namespace

std::optional<Config> Config::readConfig(LogDispatcher& log, DataNode& tree) {
  auto defaults = RadiusGatewayConfig::getDefaultValues();
  DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(&log, *defaults);
  CDataHelpers::ConfigAssignDefaultValues(tree, *defaults, true);
  const DataNode* d = defaults.get();

  DataNode& profile = tree.getChild(RadiusGatewayConfig::kProfile);
  DataNode& logNode = profile.getChild("Log");
  NodeLogScope logScope(logNode, &log);

  Config c;
  c.log = ComponentLogConfig::read(logNode, d, "RadiusGateway");
  c.log.addFileTarget(log, kDisplayName, kBuild);

  DataNode& section = profile.getChild(RadiusGatewayConfig::kSection);
  NodeLogScope sectionScope(section, &log);
  c.port = section.mapDataUI("port", d);
  c.portAcct = section.mapDataUI("portAcct", d);
  c.listenerInterface = section.mapDataS("listenerInterface", d);
  c.mode = section.mapDataUI("mode", d);
  c.modePTHost = section.mapDataS("modePTHost", d);
  c.modePTPort = section.mapDataUI("modePTPort", d);
  c.modePTPortAcct = section.mapDataUI("modePTPortAcct", d);

  if ((c.mode == 1 || c.mode == 2) && !c.modePTHost.empty()) {
    if (isAddressLiteral(c.modePTHost)) {
      c.upstreamAddress = c.modePTHost;
    } else if (auto a = firstIPv4(c.modePTHost)) {
      c.upstreamAddress = *a;
    } else {
      ASX_LOG(log, 1, "Resolving " + c.modePTHost + " failed!");
      return std::nullopt;
    }
  }

  c.sharedSecret = ConfigHelper::DecryptAuto(section.mapDataS("sharedSecret", d));
  c.syncClientPkcs12Name = Environment::ExpandEnvironmentVariables(section.mapDataS("syncClientPkcs12Name", d));
  c.syncClientPkcs12Password = ConfigHelper::DecryptAuto(section.mapDataS("syncClientPkcs12Password", d));
  c.syncProxy1 = section.mapDataS("syncProxy1", d);
  c.syncProxy2 = section.mapDataS("syncProxy2", d);
  c.proxyPort = section.mapDataUI("proxyPort", d);
  c.preferedEAPAuth = section.mapDataUI("preferedEAPAuth", d);
  c.authEnabled = section.mapDataUI("authEnabled", d);
  c.authEAPTTLSKeyP12 = Environment::ExpandEnvironmentVariables(section.mapDataS("authEAPTTLSKeyP12", d));
  c.authEAPTTLSKeyP12Password = ConfigHelper::DecryptAuto(section.mapDataS("authEAPTTLSKeyP12Password", d));
  c.allowedTlsVersions = section.mapDataUI("allowedTlsVersions", d);
  c.enabledSslProtocolsSyncClient = section.mapDataUI("enabledSslProtocolsSyncClient", d);
  c.authEAPMD5Password = ConfigHelper::DecryptAuto(section.mapDataS("authEAPMD5Password", d));
  c.requireMessageAuthenticator = section.mapDataUI("requireMessageAuthenticator", d);
  c.maxWorkers = section.mapDataUI("maxWorkers", d);
  c.maxEAPTTLSConversations = section.mapDataUI("maxEAPTTLSConversations", d);

  DataNode& vsaNode = section.getChild("VSA");
  NodeLogScope vsaScope(vsaNode, &log);
  for (const auto& child : vsaNode.children()) {
    if (child->name == "*" || child->state == DataNode::kDeleted) continue;
    NodeLogScope childScope(*child, &log);
    VSAEntry e;
    e.vendorCode = child->mapDataUI("vendorCode", d);
    e.attributeNr = child->mapDataUI("attributeNr", d);
    e.dataType = child->mapDataUI("dataType", d);
    e.data = child->mapDataS("data", d);
    c.vsa.push_back(std::move(e));
  }
  return c;
}

}  // namespace asx::NaxRadiusGateway
