/*
 * Checks the node name parsers on plain strings, and the section readers through complete
 * profiles. For the latter, ProfileFixture writes a configuration file into a temporary root
 * folder, runs APXConfig::readConfigs on it and captures the log lines. The tests then compare the
 * typed members, the node order, the defaults and the logged text.
 */
#include "proxy/config/APXConfigLDAP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/util/Error.h"
#include "proxy/config/APXConfig.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

// A name loses its prefix only if that prefix is a 32-bit integer, where a sign or surrounding
// blanks are allowed, and something follows the underscore. All other rows must come back
// unchanged.
TEST(APXConfigLDAP, HostFromServerNodeName) {
  const std::pair<const char*, const char*> cases[] = {
      {"1_dc1", "dc1"},       {"-3_dc", "dc"},        {"+7_dc", "dc"},          {" 2 _dcB", "dcB"},
      {"dc_1", "dc_1"},       {"1_", "1_"},           {"dc1", "dc1"},           {"1_dc_x", "dc_x"},
      {"_dc", "_dc"},         {"1a_dc", "1a_dc"},     {"4294967296_dc", "4294967296_dc"},  // beyond 32 bits
      {"2147483647_h", "h"},  {"ldap1:389", "ldap1:389"},
  };
  for (auto [node, host] : cases) EXPECT_EQ(APXConfigLDAP::hostFromNodeName(node), host) << node;
}

// The parser itself knows no upper limit: "900_b" is accepted here, although a variable with that
// order is skipped when a profile is read.
TEST(AGWConfigVariable, NodeNameRules) {
  struct Case {
    const char* node;
    int32_t order;
    const char* name;
  } cases[] = {
      {"10_a", 10, "a"}, {"900_b", 900, "b"}, {"12", 12, ""},     {"12_", 12, ""},
      {"-5_x", -5, "x"}, {"3_a_b", 3, "a_b"}, {" 7_y", 7, "y"},  {"0_Home", 0, "Home"},
  };
  for (const auto& c : cases) {
    // Start values that no row expects, so a parser that left an output unwritten would fail, for
    // instance on "12", where the name must become empty.
    int32_t order = -99;
    std::string name = "?";
    AGWConfigVariable::parseNodeName(c.node, order, name);
    EXPECT_EQ(order, c.order) << c.node;
    EXPECT_EQ(name, c.name) << c.node;
  }
  // In turn: no number at all, the number on the wrong side, an empty prefix, an empty name, a
  // fraction, and a value beyond 32 bits.
  for (const char* bad : {"abc", "a_1", "_x", "", "1.5_x", "99999999999_x"}) {
    int32_t order = 0;
    std::string name;
    try {
      AGWConfigVariable::parseNodeName(bad, order, name);
      // Reached only when nothing was thrown; without it an accepted bad name would pass
      // unnoticed.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "The first part of the variable name has to be numeric!") << bad;
    }
  }
}

TEST(APXConfigLDAP, AuthMethodAndConnectString) {
  // 3 is the first value without a name and stands for the default branch.
  const std::pair<uint32_t, const char*> cases[] = {{0, "SIMPLE"}, {1, "NEGOTIATE"}, {2, "NTLM"}, {3, "N/A"}};
  for (auto [m, text] : cases) {
    APXConfigLDAP s;
    s.authMethod = m;
    EXPECT_EQ(s.authMethodString(), text) << m;
  }
  APXConfigLDAP s;
  s.hostname = "dc1";
  s.port = 636;
  s.sslMode = 1;
  s.authMethod = 2;
  s.serverType = 4;
  s.timeout = 3;
  EXPECT_EQ(s.toConnectString("cn=x"), "'dc1':636 (SSL: 1 / AuthMethod: NTLM, ServerType: 4 / Timeout: 3s), UserDN: 'cn=x'");
}

// A log target that keeps the text of each record and ignores its other arguments.
struct Lines : Log {
  std::vector<std::string> got;
  Lines() {
    level = 15;
    // Selects the configuration dump category for this target.
    mask = APXLogMask::URGENCY_EXT_CONFIG_DUMP;
  }
  void send(int32_t, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    got.push_back(m);
  }
};

// Reads a profile with servers and variables from a working folder of its own.
struct ProfileFixture {
  // The order of these members matters: root takes its value from dir, and members are initialized
  // in declaration order.
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  LogDispatcher log;
  std::shared_ptr<DataNode> tree;
  Lines* lines = nullptr;
  ProfileFixture() {
    auto l = std::make_unique<Lines>();
    // The raw pointer is taken before the move. The dispatcher owns the target afterwards, so
    // lines is valid only as long as log keeps it.
    lines = l.get();
    log.addTarget(std::move(l));
  }
  // Compares whole lines, so an expected text must match the record exactly, not just occur in it.
  bool logged(const std::string& m) const { return std::find(lines->got.begin(), lines->got.end(), m) != lines->got.end(); }
  // The body is appended to the section of profile 501, so it may open with keys of that section
  // or with further section headers.
  APXConfigMap read(const std::string& body) {
    std::filesystem::create_directories(dir.file("conf"));
    test::writeFile(dir.file("conf/asxprofiles.conf"),
                    "[HKLM\\SOFTWARE\\Pellarin]\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n" + body);
    return APXConfig::readConfigs(log, tree);
  }
};

// The prefixes 2, 1 and -3 stand in the file in an order that is not sorted, which proves that
// servers keep their file position and that neither prefix nor priority moves them.
TEST(APXConfigLDAP, ServersInNodeOrderWithDefaults) {
  ProfileFixture f;
  auto configs = f.read(
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP]\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP\\Servers]\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP\\Servers\\2_dcB]\n"
      "priority=2\nport=636\nsslMode=1\nbaseDN=\"dc=corp\"\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP\\Servers\\1_dcA]\n"
      "failoverOnUserNotFound=1\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP\\Servers\\-3_dc]\n");
  const auto& servers = configs.at("ASXProfile 501")->configLDAPs();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].hostname, "dcB");
  EXPECT_EQ(servers[0].priority, 2u);
  EXPECT_EQ(servers[0].port, 636u);
  EXPECT_EQ(servers[0].sslMode, 1u);
  EXPECT_EQ(servers[0].baseDN, "dc=corp");
  EXPECT_EQ(servers[1].hostname, "dcA");
  EXPECT_EQ(servers[1].failoverOnUserNotFound, 1u);
  EXPECT_EQ(servers[2].hostname, "dc");
  // The log names the node with its prefix, unlike hostname, which has it removed.
  EXPECT_TRUE(f.logged("LDAP host[0]: '2_dcB'"));
  EXPECT_TRUE(f.logged("LDAP host[2]: '-3_dc'"));
  EXPECT_TRUE(f.logged("'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP\\Servers\\1_dcA\\failoverOnUserNotFound' = 1 (0x1)"));
  // This server sets only failoverOnUserNotFound, so every value checked below comes from the
  // defaults.
  const APXConfigLDAP& d = servers[1];  // defaults of the "*" template
  EXPECT_EQ(d.port, 389u);
  EXPECT_EQ(d.userDNPrefix, "uid=");
  EXPECT_EQ(d.userObjectClass, "Person");
  EXPECT_EQ(d.userQueryScope, 2u);
  EXPECT_EQ(d.userObjectRequired, 1u);
  EXPECT_EQ(d.groupTypes, 7u);
  EXPECT_EQ(d.groupQueryScope, 2u);
  EXPECT_EQ(d.userPasswordAttribute, "userPassword");
  EXPECT_EQ(d.timeout, 10u);
  EXPECT_EQ(d.appendBaseDN, 1u);
  EXPECT_EQ(d.systemUserPassword, "");
  EXPECT_EQ(d.getSessionPassword, 0u);
  // Copied because the configuration is const; the new host name changes only the copy.
  APXConfigLDAP dc1 = servers[2];
  dc1.hostname = "dc1";
  EXPECT_EQ(dc1.toConnectString("uid=jdoe,ou=people"),
            "'dc1':389 (SSL: 0 / AuthMethod: SIMPLE, ServerType: 0 / Timeout: 10s), UserDN: 'uid=jdoe,ou=people'");
}

// Covers four points: BeforeAuth with orders 10, 900 and 899, AfterSync with one held variable,
// InAuth with order 950 alone, and BeforeSync with a node that has no name part.
TEST(AGWConfigVariable, PointsOrderHoldAndSkippedOrders) {
  ProfileFixture f;
  // Left without its closing bracket, so each use can end the section name or extend the path.
  const std::string v = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Variables";
  auto configs = f.read(v + "]\n" + v + "\\BeforeAuth]\n" + v + "\\BeforeAuth\\10_a]\nsource=\"%USER%\"\n" +
                        "transmitDestinationDomains[]=\"corp\"\ntransmitDestinationDomains[]=\"lab\"\n" + v +
                        "\\BeforeAuth\\900_b]\n" + v + "\\BeforeAuth\\899_c]\nflags=0x10\n" + v +
                        "\\AfterSync]\n" + v + "\\AfterSync\\1_held]\nhold=1\n" + v + "\\InAuth]\n" + v +
                        "\\InAuth\\950_gone]\n" + v + "\\BeforeSync]\n" + v + "\\BeforeSync\\12]\n");
  const APXConfig& c = *configs.at("ASXProfile 501");
  std::vector<std::string> points;
  for (const auto& p : c.configVariables()) points.push_back(p.point);
  // The points follow the file, not the alphabet or the processing stage, and InAuth is missing
  // because its only variable is beyond the limit.
  EXPECT_EQ(points, (std::vector<std::string>{"BeforeAuth", "AfterSync", "BeforeSync"}));

  const auto* before = c.variablesAt("BeforeAuth");
  ASSERT_NE(before, nullptr);
  // Two of three nodes remain: 900 is already excluded, 899 is the last order accepted. The list
  // is not sorted by order either.
  ASSERT_EQ(before->size(), 2u);
  EXPECT_EQ((*before)[0].name, "a");
  EXPECT_EQ((*before)[0].order, 10);
  EXPECT_EQ((*before)[0].point, "BeforeAuth");
  EXPECT_EQ((*before)[0].source, "%USER%");
  EXPECT_EQ((*before)[0].transmitDestinationDomains, (std::vector<std::string>{"corp", "lab"}));
  EXPECT_EQ((*before)[0].flags, 0x2000000u);  // default
  EXPECT_EQ((*before)[1].name, "c");
  EXPECT_EQ((*before)[1].flags, 0x10u);
  ASSERT_NE(c.variablesAt("AfterSync"), nullptr);
  EXPECT_TRUE(c.variablesAt("AfterSync")->empty());  // held: the list exists, empty
  EXPECT_EQ(c.variablesAt("InAuth"), nullptr);       // order 950 only: no list
  const auto* sync = c.variablesAt("BeforeSync");
  ASSERT_NE(sync, nullptr);
  ASSERT_EQ(sync->size(), 1u);
  EXPECT_EQ((*sync)[0].order, 12);
  EXPECT_EQ((*sync)[0].name, "");
}

}  // namespace
}  // namespace asx
