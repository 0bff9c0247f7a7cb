#include "radiusgw/defaults/RadiusGatewayConfig.h"

#include <string>

#include "common/config/APXConfigDefaults.h"
#include "common/config/ConfigHelper.h"
#include "common/config/DefaultEntries.h"

namespace asx {

namespace {

using Filler = DefaultEntries;

}  // namespace

std::shared_ptr<DataNode> RadiusGatewayConfig::getDefaultValues() {
  const std::string P = APXConfigDefaults::kInstallPrefix;
  auto root = DataNode::makeRoot();

  DataNode& product = root->addChild("Ambrel Solutions 7.0");
  Filler{product.addChild("DefaultProfiles")}.s("RadiusGW", kProfile);

  DataNode& profile = root->addChild("ASXProfile *");
  Filler{profile}.s("profileName").s("profileComment").s("profileConfigVersion", "", 2);

  Filler{profile.addChild("Log", 4), 4}.logEntries(P + "\\log\\Nax%NAX_MODULE%.log");
  Filler{profile.addChild("SysLog", 4), 4}.sysLogEntries();

  DataNode& section = profile.addChild(kSection);
  Filler{section}
      .i("port", 1812)
      .i("portAcct", 1813)
      .s("listenerInterface")
      .i("mode", 0)
      .s("modePTHost")
      .i("modePTPort", 1812)
      .i("modePTPortAcct", 1813)
      .s("sharedSecret")
      .s("syncProxy1", "127.0.0.1")
      .s("syncProxy2")
      .i("proxyPort", 2003)
      .s("syncClientPkcs12Name", P + "\\cert\\proxy.p12")
      .s("syncClientPkcs12Password", ConfigHelper::EncryptWithMarker(APXConfigDefaults::defaultPkcs12Password()))
      .i("preferedEAPAuth", 2)
      .i("authEnabled", 1)
      .s("authEAPTTLSKeyP12")
      .s("authEAPTTLSKeyP12Password")
      .i("allowedTlsVersions", 7)
      .i("enabledSslProtocolsSyncClient", 0)
      // No built-in EAP-MD5 password: every installation would share it.
      // EAP-MD5 needs a configured one.
      .s("authEAPMD5Password")
      // New installations written by the tools set it to 1 (forged answers, Blast-RADIUS).
      .i("requireMessageAuthenticator", 0)
      .i("maxWorkers", 1024)
      .i("maxEAPTTLSConversations", 1024);
  Filler{section.addChild("VSA").addChild("*")}.i("vendorCode", 0).i("attributeNr", 0).i("dataType", 0).s("data");
  return root;
}

}  // namespace asx
