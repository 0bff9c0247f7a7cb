#include "ldapgw/defaults/LDAPGatewayConfig.h"

#include <string>

#include "common/config/APXConfigDefaults.h"
#include "common/config/ConfigHelper.h"
#include "common/config/DefaultEntries.h"

namespace asx {

namespace {

using Filler = DefaultEntries;

}  // namespace

std::shared_ptr<DataNode> LDAPGatewayConfig::getDefaultValues() {
  const std::string P = APXConfigDefaults::kInstallPrefix;
  const std::string pkcs12 = P + "\\cert\\proxy.p12";
  const std::string pkcs12Password = ConfigHelper::EncryptWithMarker(APXConfigDefaults::defaultPkcs12Password());
  auto root = DataNode::makeRoot();

  DataNode& product = root->addChild("Ambrel Solutions 7.0");
  Filler{product.addChild("DefaultProfiles")}.s("LDAPGW", kProfile);

  DataNode& profile = root->addChild("ASXProfile *");
  Filler{profile}.s("profileName").s("profileComment").s("profileConfigVersion", "", 2);

  DataNode& log = profile.addChild("Log", 4);
  Filler{log, 4}.logEntries(P + "\\log\\Nax%NAX_MODULE%.log");
  Filler{log.addChild("SysLog", 4), 4}.sysLogEntries();

  Filler{profile.addChild(kSection)}
      .i("listenerMode", 1)
      .s("listenerInterface")
      .i("listenerPortLDAP", 389)
      .i("listenerPortLDAPS", 636)
      .s("listenerPkcs12Name", pkcs12)
      .s("listenerPkcs12Password", pkcs12Password)
      .i("listenerTimeout", 86400)
      .s("baseDN", "o=lgw")
      .i("mode", 0)
      .s("syncProxy1", "127.0.0.1")
      .s("syncProxy2")
      .i("proxyPort", 2003)
      .s("syncClientPkcs12Name", pkcs12)
      .s("syncClientPkcs12Password", pkcs12Password)
      .i("debugDumpPackets", 0)
      .s("modeLDAPHost")
      .i("modeLDAPPort", 389)
      .i("modeLDAPUseSSL", 0)
      .l("excludeDNs")
      .s("systemUserDN")
      .s("systemUserPassword")
      .i("ldapTimeout", 5)
      .i("cacheMode", 0)
      .i("cacheOfflineTTL", 3600)
      .i("cacheLDAPRetryAttempts", 2)
      .i("cacheLDAPRetryInterval", 600)
      .s("cachePath", P + "\\db\\LGWCache.dat")
      .i("enabledSslProtocolsLDAPServer", 0)
      .i("enabledSslProtocolsLDAPClient", 0)
      .i("enabledSslProtocolsSyncClient", 0)
      .s("vendorName", "Pellarin")
      .i("listenerMaxConnections", 4096)
      .i("listenerHandshakeTimeout", 30)
      .s("modeLDAPCAFile")
      .i("listenerFirstMessageTimeout", 10)
      .i("listenerMaxConnectionsPerAddress", 256)
      .i("listenerMaxMessageSizeBeforeBind", 65536)
      .i("listenerMaxPartialMessagesTotal", 67108864)
      .i("bindFailureDelay", 500)
      .i("ldifSearchSizeLimit", 100000);
  return root;
}

}  // namespace asx
