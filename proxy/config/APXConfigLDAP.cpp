/*
 * Fills LDAP server and mapping variable structures from configuration nodes, with a defaults node
 * passed to every key lookup. Neither read method sets what the node name carries: host, order and
 * variable name come from the two name parsers here, and the mapping point from the caller.
 * checkMapping runs last, because it needs the keys already read and puts name and point into its
 * message.
 */
#include "proxy/config/APXConfigLDAP.h"

#include <fmt/format.h>

#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "common/util/PcreRegex.h"
#include "common/util/StringHelper.h"

namespace asx {

// The numeric prefix is only tested, and its value is dropped. Only the first underscore
// separates, so "1_dc_x" gives "dc_x", while "4294967296_dc" stays whole because its prefix
// exceeds 32 bits.
std::string APXConfigLDAP::hostFromNodeName(const std::string& nodeName) {
  const size_t pos = nodeName.find('_');
  if (pos == std::string::npos) return nodeName;
  const std::string prefix = nodeName.substr(0, pos);
  std::string rest = nodeName.substr(pos + 1);
  if (rest.empty() || !StringHelper::isNumeric(std::string_view(prefix))) return nodeName;
  return rest;
}

// Leaves hostname and the two getSessionPassword members untouched.
void APXConfigLDAP::read(const DataNode& node, const DataNode* defaults) {
  auto u = [&](const char* key) { return node.mapDataUI(key, defaults); };
  auto s = [&](const char* key) { return node.mapDataS(key, defaults); };
  priority = u("priority");
  failoverHost = s("failoverHost");
  baseDN = s("baseDN");
  userDNPrefix = s("userDNPrefix");
  userDNSuffix = s("userDNSuffix");
  userOUPrefix = s("userOUPrefix");
  userOUSuffix = s("userOUSuffix");
  userObjectClass = s("userObjectClass");
  userQueryScope = u("userQueryScope");
  userObjectRequired = u("userObjectRequired");
  groupTypes = u("groupTypes");
  groupFilter = s("groupFilter");
  groupQueryBase = s("groupQueryBase");
  groupQueryScope = u("groupQueryScope");
  userPasswordAttribute = s("userPasswordAttribute");
  timeout = u("timeout");
  serverType = u("serverType");
  sslMode = u("sslMode");
  authMethod = u("authMethod");
  port = u("port");
  systemUserDN = s("systemUserDN");
  // Deciphered once here, so the structure holds the plain password from now on. If deciphering
  // throws, the members assigned below keep their earlier values.
  systemUserPassword = ConfigHelper::DecryptAuto(s("systemUserPassword"));
  useSystemUserForGroupAndAttributeQueries = u("useSystemUserForGroupAndAttributeQueries");
  useUTF8Password = u("useUTF8Password");
  appendBaseDN = u("appendBaseDN");
  dontSendOldPasswordOnChange = u("dontSendOldPasswordOnChange");
  searchForUser = u("searchForUser");
  ignoreNoUniqueUser = u("ignoreNoUniqueUser");
  failoverOnUserNotFound = u("failoverOnUserNotFound");
  followReferrals = u("followReferrals");
  forcePasswordChangeAttribute = s("forcePasswordChangeAttribute");
  forcePasswordExpireAttribute = s("forcePasswordExpireAttribute");
  groupNestedDepth = u("groupNestedDepth");
  enableIETFPwdPolicy = u("enableIETFPwdPolicy");
}

std::string APXConfigLDAP::authMethodString() const {
  switch (authMethod) {
    case 0:
      return "SIMPLE";
    case 1:
      return "NEGOTIATE";
    case 2:
      return "NTLM";
    // An unknown number still gives a text, so toConnectString works for any configured value.
    default:
      return "N/A";
  }
}

std::string APXConfigLDAP::toConnectString(const std::string& userDN) const {
  return fmt::format("'{}':{} (SSL: {} / AuthMethod: {}, ServerType: {} / Timeout: {}s), UserDN: '{}'", hostname,
                     port, sslMode, authMethodString(), serverType, timeout, userDN);
}

void AGWConfigVariable::parseNodeName(const std::string& nodeName, int32_t& order, std::string& name) {
  auto [prefix, rest] = StringHelper::separate(nodeName, '_');
  // This check also bounds the range, so the conversion below cannot overflow int32_t. Both
  // outputs are written only after it, so a rejected name leaves the caller's values alone.
  if (!StringHelper::isNumeric(std::string_view(prefix))) throw Error("The first part of the variable name has to be numeric!");
  order = static_cast<int32_t>(std::stol(StringHelper::trim(prefix)));
  name = rest;
}

void AGWConfigVariable::read(const DataNode& node, const DataNode* defaults) {
  auto u = [&](const char* key) { return node.mapDataUI(key, defaults); };
  auto s = [&](const char* key) { return node.mapDataS(key, defaults); };
  source = s("source");
  transmitDestination = u("transmitDestination");
  transmitDestinationDomains = node.mapDataA("transmitDestinationDomains", defaults);
  exportDestination = u("exportDestination");
  mappingType = u("mappingType");
  expression = s("expression");
  formatter = s("formatter");
  index = u("index");
  flags = u("flags");
  multivalueAction = u("multivalueAction");
  allowEmptySource = u("allowEmptySource");
  useValuesAsVariables = u("useValuesAsVariables");
  hold = u("hold");
}

void AGWConfigVariable::checkMapping() const {
  if (mappingType != 1) return;
  try {
    // A "%" marks a variable reference, whose text is not known yet, so such an expression is not
    // compiled and only the formatter's own syntax is checked.
    if (expression.find('%') == std::string::npos) {
      // Constructing the regex is itself a check: a bad pattern throws here even when the
      // formatter is empty.
      const PcreRegex re(expression);
      if (!formatter.empty()) re.checkReplacementGroups(formatter);
    } else if (!formatter.empty()) {
      PcreRegex::checkReplacement(formatter);
    }
  } catch (const FormatError& e) {
    // Rethrown with name and point so that the faulty node can be found; other exception types
    // pass unchanged.
    throw FormatError("Configuration error in variable '" + name + "' (" + point + "): " + e.what());
  }
}

}  // namespace asx
