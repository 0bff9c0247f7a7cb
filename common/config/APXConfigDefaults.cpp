/*
 * Builds the tree of default configuration values, with one node per section and each value stored
 * under its setting's name. getDefaultValues() creates the root and walks through the product and
 * profile sections, adding child nodes and filling them through chained Filler calls, where i()
 * takes numbers and s() takes text. Blocks that several sections need are written by shared
 * helpers. Nodes named "*" hold defaults for entries whose real names are not fixed here. File
 * paths are derived from the install prefix.
 */
#include "common/config/APXConfigDefaults.h"

#include "common/config/ConfigHelper.h"
#include "common/config/DefaultEntries.h"

namespace asx {

namespace {

using Filler = DefaultEntries;

// Returns a reference into the tree, so calls can be nested. Read them from the inside out: the
// innermost call makes the topmost node.
DataNode& child(DataNode& parent, const char* name) { return parent.addChild(name, 0); }

// Shared by the LDAP server entry and the AD section, so a change here alters the defaults of
// both. The Filler is passed by value, and callers go on using their own copy for the same node.
void fillSessionPasswords(Filler f) {
  f.i("setSessionPassword", 0).s("setSessionPasswordAttribute").i("setSessionPasswordEncryption", 0);
  f.s("setSessionPasswordEncryptionKey").s("setSessionPasswordCondition", "TRUE");
  f.i("getSessionPassword", 0).s("getSessionPasswordAttribute").i("getSessionPasswordEncryption", 0);
  f.s("getSessionPasswordEncryptionKey").s("getSessionPasswordCondition", "TRUE");
}

// Defaults for one LDAP server entry. 389 is the standard LDAP port without TLS, so a different
// sslMode usually calls for a different port as well.
void fillServer(Filler f) {
  f.i("priority", 0).s("failoverHost").s("baseDN").s("userDNPrefix", "uid=").s("userDNSuffix");
  f.s("userOUPrefix").s("userOUSuffix").s("userObjectClass", "Person").i("userObjectRequired", 1);
  f.i("userQueryScope", 2).i("groupTypes", 7).s("groupQueryBase").i("groupQueryScope", 2);
  f.l("attributeBasedGroups").s("userPasswordAttribute", "userPassword").i("timeout", 10).i("port", 389);
  f.i("sslMode", 0).i("authMethod", 0).i("serverType", 0).i("useUTF8Password", 0);
  f.i("dontSendOldPasswordOnChange", 0).s("systemUserDN").s("systemUserPassword");
  f.i("useSystemUserForGroupAndAttributeQueries", 0).i("OUSearchListMode", 0).i("OUSearchListErrorCode", 6);
  f.s("OUSearchListObjectDN").s("OUSearchListAttribute").i("appendBaseDN", 1).i("searchForUser", 0);
  f.s("groupFilter").i("ignoreNoUniqueUser", 0).i("failoverOnUserNotFound", 0);
  fillSessionPasswords(f);
  f.i("followReferrals", 0).s("forcePasswordChangeAttribute").s("forcePasswordExpireAttribute");
  f.i("groupNestedDepth", 0).i("enableIETFPwdPolicy", 0);
}

}  // namespace

// Plain text form. getDefaultValues() encrypts it before it enters the tree, so readers of the
// tree get the marked, encrypted value instead.
std::string APXConfigDefaults::defaultPkcs12Password() { return "asx70-proxy-p12"; }

// Builds a new tree on every call, so a caller may change its result without affecting others. The
// node references used below point into the tree owned by root.
std::shared_ptr<DataNode> APXConfigDefaults::getDefaultValues() {
  const std::string P = kInstallPrefix;
  // Encrypted once and used for three entries: the proxy, the web listener and the sync client.
  // All three also name the same proxy.p12, so file and password have to change together.
  const std::string pkcs12Password = ConfigHelper::EncryptWithMarker(defaultPkcs12Password());
  auto root = DataNode::makeRoot();

  DataNode& product = child(*root, "Ambrel Solutions 7.0");
  Filler{product}.s("path", P, 2);
  child(product, "Components");
  Filler{child(product, "DefaultProfiles")}.s("AmbrelProxy", "ASXProfile 501");

  // The number is left open as "*", while DefaultProfiles above names the concrete "ASXProfile
  // 501".
  DataNode& profile = child(*root, "ASXProfile *");
  Filler{profile}.s("language", "Auto").s("profileName").s("profileComment").s("profileConfigVersion", "", 2).i(
      "profileType", 0);

  // Creates the path LDAP, Servers, "*" below the profile and fills only the last node.
  fillServer(Filler{child(child(child(profile, "LDAP"), "Servers"), "*")});

  Filler ad{child(profile, "AD")};
  ad.i("timeout", 10);
  fillSessionPasswords(ad);
  // Referrals are followed by default for AD, in contrast to the LDAP servers, where the same
  // setting is 0.
  ad.i("followReferrals", 1).s("forcePasswordChangeAttribute").s("forcePasswordExpireAttribute");

  DataNode& log = child(profile, "Log");
  // The %NAX_MODULE% part is stored as it stands; nothing in this function replaces it.
  Filler{log}.logEntries(P + "\\log\\Nax%NAX_MODULE%.log");
  Filler{child(log, "SysLog")}.sysLogEntries();
  Filler{child(log, "LocalSysLog")}.i("enable", 0).s("source", "NaxAPX").i("facility", 4).i("logLevel", 4).i(
      "logMask", 0);

  DataNode& proxy = child(profile, "AmbrelProxy");
  Filler px{proxy};
  px.i("listenerPort", 2003).s("listenerInterface").i("rcvTimeout", 4).i("connectTimeout", 5).s("tlsCADir");
  px.s("tlsCAFile", P + "\\cert\\ca.cer").s("tlsKeyFile").s("tlsCertFile").i("tlsOptions", 0).i("tlsKeyType", 1);
  // 0x0303 is the protocol number of TLS 1.2. The cipher text is in OpenSSL list syntax, where
  // "!SHA" permanently removes the suites that use SHA-1 for message authentication.
  px.i("tlsMinProtocolVersion", 0x0303).s("tlsCiphers", "ALL:!SHA").s("tlsPkcs12Name", P + "\\cert\\proxy.p12");
  px.s("tlsPkcs12Password", pkcs12Password).i("trustOptionsClient", 0).i("trustOptionsServer", 0);
  // All 32 bits are set, so no bit of the filter is off by default.
  px.i("clientAcceptFilter", 0xFFFFFFFF).i("nrOfWorkerThreads", 4).i("enableProxyLogon", 0);
  px.i("syncClientLogonDC", 0).i("agentProcessTimeout", 300000).i("allowClientAttributeRequests", 1);
  px.i("LDAPAPIToUse", 0).s("authenticationModule").s("authenticationHost", "127.0.0.1");
  px.i("authenticationPort", 2009).i("enableDynamicDNSUpdates", 1).i("dynamicDNSUpdateSRVPriority", 1);
  px.i("dynamicDNSUpdateSRVWeight", 1).i("dynamicDNSUpdateRefreshInterval", 86400);
  px.i("dynamicDNSUpdateDeleteAllOtherSRVOnStartup", 1).i("DirectoryCacheMode", 0);
  px.i("DirectoryCacheOfflineTTL", 3600).i("DirectoryCacheOnlineTTL", 600).i("DirectoryCacheLDAPRetryAttempts", 2);
  px.i("DirectoryCacheLDAPRetryInterval", 600).s("DirectoryCacheDBPath", P + "\\db\\DirectoryCache.db");
  // Only the proxy's own listener starts enabled; the LDAP and RADIUS gateways have to be switched
  // on.
  px.i("enableAmbrelProxyListener", 1).i("enableLDAPGatewayListener", 0).i("enableRADIUSGatewayListener", 0);
  px.i("ldapReadOnlyMode", 0).i("maxClientConnections", 1000);

  // Two open levels follow: a "*" domain with its sync policy, and below it another "*" with port
  // and priority.
  DataNode& domain = child(child(proxy, "DomainSync"), "*");
  Filler{domain}.i("type", 0).i("version", 2).i("hold", 0).s("syncPolicyAllow", "*").s("syncPolicyDeny");
  Filler{child(domain, "*")}.i("port", 2002).i("priority", 0);
  Filler{child(child(proxy, "ProfileForwarding"), "*")}.s("profile").s("source").s("expression");

  DataNode& certMapping = child(profile, "UserCertificateMapping");
  Filler{certMapping}.i("compareUserCertificate", 0).i("userCertificateCheckFlags", 1).s("userCertificateCAFile").s(
      "userCertificateCADir");
  Filler{child(certMapping, "*")}.s("expression").s("formatter");

  DataNode& web = child(profile, "WebMgmt");
  Filler wm{web};
  wm.i("enabled", 0).i("enabledSslProtocolsSyncClient", 3072).s("adminGroup");
  wm.s("listenerPkcs12Name", P + "\\cert\\proxy.p12").s("listenerPkcs12Password", pkcs12Password);
  wm.s("syncClientPkcs12Name", P + "\\cert\\proxy.p12").s("syncClientPkcs12Password", pkcs12Password);
  wm.s("listenerInterfaceHTTP").s("listenerInterfaceHTTPS").i("listenerPortHTTP", 5002).i("listenerPortHTTPS", 5003);
  wm.i("sessionValidityEnroll", 300).i("sessionValidityMgmt", 600).i("enableDefaultUser", 0);
  wm.s("defaultUser", "admin").s("defaultPassword").s("systemAdminGroup").i("defaultAdminAuthType", 2);
  DataNode& webLog = child(web, "Log");
  // Passes 255 explicitly, where the profile's own log section leaves that argument to the
  // helper's default.
  Filler{webLog}.logEntries(P + "\\log\\Talvex.log", 255);
  Filler{child(webLog, "SysLog")}.sysLogEntries();

  DataNode& variables = child(profile, "Variables");
  // These four nodes exist from the start but stay empty. The defaults of a single variable sit
  // under "*", "*", the first standing in for such a point and the second for the variable.
  for (const char* point : {"InAuth", "BeforeAuth", "BeforeSync", "AfterSync"}) child(variables, point);
  Filler var{child(child(variables, "*"), "*")};
  var.s("displayName").s("variableComment").s("source").i("transmitDestination", 0).i("exportDestination", 0);
  var.l("transmitDestinationDomains").i("mappingType", 0).s("expression").s("formatter").i("index", 0);
  // The flags default has a single bit set, bit 25, so code that adds a flag must combine it with
  // this value rather than replace it.
  var.i("flags", 0x2000000).i("multivalueAction", 0).i("allowEmptySource", 0).i("useValuesAsVariables", 0);
  var.i("hold", 0);

  Filler lp{child(profile, "LogonPolicy")};
  lp.i("minPwdLen", 1).i("enablePasswordComplexity", 0).i("userNameCasePolicy", 1).i("authUserNameCasePolicy", 1);
  lp.i("enableAuthSessionPassword", 0).s("authSessionPasswordTemplate");
  lp.i("enableSessionPassword", 0).s("sessionPasswordTemplate").i("sessionPasswordMode", 0);
  lp.i("sessionPasswordValidity", 1).i("sessionPasswordValidityUnits", 0).i("sessionPasswordValidityOffset", 0);
  // Not a plain 0 or 1 like the switches around it: the value has only bit 30 set.
  lp.s("sessionPasswordKey").s("sessionPasswordCondition", "TRUE").i("enableMFA", 0x40000000);
  lp.s("MFAWebServiceAddress", kMFAWebServiceAddress).s("MFAWebServiceKey").i("MFAServiceTimeout", 30);
  lp.s("OTPMorKeyLibraryPath").s("OTPIssuer").s("FIDO2RelyingPartyID").i("accountMgmtSource", 0);
  lp.s("accountMgmtDBPath", P + "\\db\\AccountMgmt.db").s("accountMgmtAttribute").s("accountMgmtConfigAttribute");
  lp.s("accountMgmtPrefix", "VAM").i("otpHotpWindowSize", 20).i("allowTOTPReuse", 0).s("trustedSessionTokenKey");
  // The throttle limit and its seconds belong together: 10 and 60 by default.
  lp.i("trustedSessionTokenTTL", 3600).i("otpThrottleLimit", 10).i("otpThrottleSeconds", 60);

  // Enabled by default, unlike the local syslog section, and written to a .csv beside the
  // profile's log under the same name pattern.
  Filler{child(profile, "AGWAnalytics")}.i("enable", 1).s("fileName", P + "\\log\\Nax%NAX_MODULE%.csv").i(
      "anonymous", 0);
  return root;
}

}  // namespace asx
