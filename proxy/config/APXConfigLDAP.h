#pragma once
// Directory and variable sections of a proxy profile: the LDAP servers below
// "LDAP\Servers" (tried in node order), the Active Directory section (never
// read on Linux) and one configured variable of a mapping point below
// "Variables". Filled once by APXConfig::readConfigs, then only read.
#include <cstdint>
#include <string>
#include <vector>

#include "common/config/DataNode.h"

namespace asx {

// One LDAP server: a child node of "Servers". Members are named after the keys.
struct APXConfigLDAP {
  // The host of a server node: "1_dc1" -> "dc1" (an integer order prefix
  // before the first "_" and a non-empty rest); any other name as it is
  // ("dc_1", "1_", "dc1").
  static std::string hostFromNodeName(const std::string& nodeName);

  // Reads the keys from node (which carries the log); systemUserPassword is
  // deciphered and logged masked.
  void read(const DataNode& node, const DataNode* defaults);

  // "SIMPLE" (0), "NEGOTIATE" (1), "NTLM" (2), "N/A" otherwise.
  std::string authMethodString() const;
  // "'host':port (SSL: s / AuthMethod: m, ServerType: t / Timeout: ns), UserDN: 'dn'"
  std::string toConnectString(const std::string& userDN) const;

  std::string hostname;
  uint32_t priority = 0;  // shown only; the order is the node order
  std::string failoverHost;
  std::string baseDN;
  std::string userDNPrefix;
  std::string userDNSuffix;
  std::string userOUPrefix;
  std::string userOUSuffix;
  std::string userObjectClass;
  uint32_t userQueryScope = 0;
  uint32_t userObjectRequired = 0;
  uint32_t groupTypes = 0;
  std::string groupFilter;
  std::string groupQueryBase;
  uint32_t groupQueryScope = 0;
  std::string userPasswordAttribute;
  uint32_t timeout = 0;  // seconds
  uint32_t serverType = 0;
  uint32_t sslMode = 0;
  uint32_t authMethod = 0;
  uint32_t port = 0;
  std::string systemUserDN;
  std::string systemUserPassword;  // deciphered; never log it
  uint32_t useSystemUserForGroupAndAttributeQueries = 0;
  uint32_t useUTF8Password = 0;
  uint32_t appendBaseDN = 0;
  uint32_t dontSendOldPasswordOnChange = 0;
  uint32_t searchForUser = 0;
  uint32_t ignoreNoUniqueUser = 0;
  uint32_t failoverOnUserNotFound = 0;
  uint32_t followReferrals = 0;
  std::string forcePasswordChangeAttribute;
  std::string forcePasswordExpireAttribute;
  uint32_t groupNestedDepth = 0;
  uint32_t enableIETFPwdPolicy = 0;
  // No key is read for these two.
  uint32_t getSessionPassword = 0;
  std::string getSessionPasswordAttribute;
};

// The Active Directory section: nothing is read, every member keeps its
// initial value.
struct APXConfigAD {
  uint32_t timeout = 0;
  uint32_t getSessionPassword = 0;
  std::string getSessionPasswordAttribute;
  uint32_t followReferrals = 0;
  std::string forcePasswordChangeAttribute;
  std::string forcePasswordExpireAttribute;
};

// One configured variable: a child node "<order>_<name>" of a mapping point.
struct AGWConfigVariable {
  // Variables with an order at or above this are not read.
  static constexpr int32_t kMaxOrder = 900;

  // Splits a variable node name at its first "_" into order and name ("12"
  // gives order 12 and an empty name; a trailing "_" is dropped). Throws
  // asx::Error "The first part of the variable name has to be numeric!"
  // when the part before the "_" is no 32-bit integer.
  static void parseNodeName(const std::string& nodeName, int32_t& order, std::string& name);

  // Reads the keys in order from node (which carries the log).
  void read(const DataNode& node, const DataNode* defaults);

  // A regular-expression mapping (type 1) that no request could use: a
  // formatter the engine cannot read, a formatter that refers to a group the
  // expression does not have, or an expression that does not compile (both
  // checked when the expression holds no variable reference, so that it is
  // known now). Throws FormatError "Configuration error in variable '<name>'
  // (<point>): <reason>".
  void checkMapping() const;

  std::string name;
  std::string point;  // "InAuth", "BeforeAuth", "BeforeSync", "AfterSync"
  int32_t order = 0;
  std::string source;
  uint32_t transmitDestination = 0;
  std::vector<std::string> transmitDestinationDomains;
  uint32_t exportDestination = 0;
  uint32_t mappingType = 0;
  std::string expression;
  std::string formatter;
  uint32_t index = 0;
  uint32_t flags = 0;
  uint32_t multivalueAction = 0;
  uint32_t allowEmptySource = 0;
  uint32_t useValuesAsVariables = 0;
  uint32_t hold = 0;
};

// The variables of one mapping point, in node order.
struct AGWConfigVariablePoint {
  std::string point;
  std::vector<AGWConfigVariable> variables;
};

}  // namespace asx
