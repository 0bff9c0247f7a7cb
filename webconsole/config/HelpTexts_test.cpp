/*
 * Pins the help-text table from three sides: the keys at sampled positions, the exact wording of
 * selected texts, and rules of form for the rest. The tests read the one table that
 * HelpTexts::texts() returns and change nothing, so they can run in any order. Adding, removing or
 * moving an entry shifts the positions in the first test, and a new text must either meet the form
 * rules or be listed among the empty ones.
 */
#include "webconsole/config/HelpTexts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace asx::webconsole {
namespace {

TEST(HelpTexts, KeysInOrderWithFirstAndLast) {
  const auto& t = HelpTexts::texts();
  // The size is asserted first because the checks below step to fixed offsets from begin(), up to
  // 190, which would run past the end of a shorter table.
  ASSERT_EQ(t.size(), 193u);
  EXPECT_EQ(t.begin()->first, "AmbrelProxy|enableProxyLogon");
  EXPECT_EQ((t.end() - 1)->first, "AD|forcePasswordExpireAttribute");
  // Groups by first name, in the order the pages receive them.
  const std::pair<size_t, const char*> at[] = {
      {19, "AmbrelProxy|DomainSync|*|"}, {28, "LDAP|Servers|*|"},      {58, "LogonPolicy|userNameCasePolicy"},
      {78, "Variables|*|*|"},            {93, "WebMgmt|adminGroup"},   {109, "Log|logFileName"},
      {121, "LDAPGateway|mode"},         {151, "RADIUSGateway|mode"},  {165, "AmbrelAgent|listenerPort"},
      {190, "AD|timeout"},
  };
  // Positions count from zero: with 193 entries the last one stands at 192, so "AD|timeout" at 190
  // is two before it.
  for (const auto& [i, key] : at) EXPECT_EQ((t.begin() + static_cast<std::ptrdiff_t>(i))->first, key) << i;
  // Comparing addresses, not contents, shows that a second call hands out the same object.
  EXPECT_EQ(&HelpTexts::texts(), &t) << "built once";
}

TEST(HelpTexts, QuotedTextsExact) {
  const std::pair<const char*, const char*> quoted[] = {
      {"AmbrelProxy|listenerPort", "The TCP listener port of the Ambrel Proxy. Default is 2003."},
      {"AmbrelProxy|enableWebMgmtListener", "This parameter is currently not used."},
      {"AmbrelProxy|DomainSync|*|type", "This parameter is currently not used."},
      {"AmbrelProxy|DomainSync|*|*|priority", "This parameter is currently not used."},
      {"AmbrelProxy|DomainSync|*|", "Specifies a name for the entry in the list."},
      {"LDAP|Servers|*|", "The LDAP hostname or IP address."},
      {"Variables|*|*|", "Specifies the name of the variable."},
      {"LogonPolicy|OTPIssuer",
       "Defines the OTP Issuer, is only displayed in the authenticator app. Maximum of 25 characters."},
      {"WebMgmt|listenerPortHTTP",
       "Defines the port number for the HTTP listener.Default is 5002. Enter 0 to disable the HTTP listener."},
      {"WebMgmt|sessionValidityMgmt", "Defines a timespan in seconds that an inactive management session stays valid."},
      {"LDAPGateway|listenerTimeout",
       "Defines an inactivity timeout in seconds after which the server will close the connection to a client. "
       "Default is 86400 seconds (= 1 day)."},
      {"RADIUSGateway|portAcct",
       "Specify the port on which the Radius Gateway will listen for accounting requests. Specify 0 to disable the "
       "accounting listener."},
      {"Log|maxLogFileSize", "Defines the size at which the logfile should be rotated.\r\nDefault: 10485760 (10 MB)"},
  };
  const auto& t = HelpTexts::texts();
  for (const auto& [k, text] : quoted) {
    // A missing key gives null here, and the assertion ends the test before the next line
    // dereferences it.
    ASSERT_NE(t.find(k), nullptr) << k;
    EXPECT_EQ(*t.find(k), text) << k;
  }
}

TEST(HelpTexts, EmptyOnesEmptyAndEveryOtherASentence) {
  const std::set<std::string> empty = {
      "LDAP|Servers|*|useSystemUserForGroupAndAttributeQueries", "LogonPolicy|sessionPasswordValidityUnits",
      "Variables|*|*|useValuesAsVariables", "Variables|*|*|multivalueAction",
      "Variables|*|*|transmitDestinationDomains", "Variables|*|*|index", "Variables|*|*|flags",
      "WebMgmt|Log|logFileName", "Log|logFileName", "Log|SysLog|enable", "Log|SysLog|facility",
      "LDAPGateway|systemUserPassword", "LDAPGateway|enabledSslProtocolsLDAPServer",
      "LDAPGateway|enabledSslProtocolsLDAPClient", "LDAPGateway|enabledSslProtocolsSyncClient"};
  // A set drops duplicates silently, so the count shows that no key was listed twice above.
  ASSERT_EQ(empty.size(), 15u);
  for (const auto& [k, text] : HelpTexts::texts()) {
    if (empty.count(k)) {
      EXPECT_EQ(text, "") << k;
      continue;
    }
    ASSERT_GE(text.size(), 20u) << k;
    // The cast is needed because std::isupper is undefined for negative values, which a signed
    // char holds for bytes above 127.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text[0]))) << k;
    EXPECT_TRUE(text.back() == '.' || text.back() == ')') << k;
    // This is the one text allowed a line break; its exact CR LF is pinned in QuotedTextsExact.
    if (k != "Log|maxLogFileSize") {
      EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << k;
    }
  }
}

}  // namespace
}  // namespace asx::webconsole
