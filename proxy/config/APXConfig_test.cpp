/*
 * Runs complete configuration reads against temporary folders and checks the typed sections, the
 * log targets and the log lines that come out, then tests sync domains and the user cache on their
 * own. ConfigFolder redirects ASX70_ROOT to its own folder and attaches a Recorder to the
 * dispatcher before the read, so that the messages of the read are caught. conf() builds file text
 * with parent nodes in the order the format needs. A test writes its text first, calls read() and
 * then looks at the returned map, the recorder and the log file. The thread tests compare exact
 * totals, which come out right when no update is lost.
 */
#include "proxy/config/APXConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/config/APXConfigDefaults.h"
#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "common/log/LogToFile.h"
#include "common/log/LogToSysLog.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A target that keeps every record, category records included.
struct Recorder : Log {
  std::vector<std::pair<int32_t, std::string>> got;
  // Level 15 covers the plain severities in the low four bits and the mask covers the 28 bits
  // above them, such as the 0x4000 of the value lines. The cast is needed because mask is a signed
  // 32-bit field.
  Recorder() {
    level = 15;
    mask = static_cast<int32_t>(0xFFFFFFF0);
  }
  void send(int32_t l, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    got.emplace_back(l, m);
  }
  // Compares the whole message and ignores its level. Use count() where the level or the number of
  // occurrences matters, for example to show that a warning came exactly once.
  bool has(const std::string& text) const {
    for (const auto& [l, m] : got) {
      if (m == text) return true;
    }
    return false;
  }
  int count(int32_t lvl, const std::string& text) const {
    int n = 0;
    for (const auto& [l, m] : got) n += (l == lvl && m == text);
    return n;
  }
};

// A working folder of its own with an optional configuration file.
struct ConfigFolder {
  // The order of these members matters: root's initialiser needs dir. rec points into an object
  // owned by log, so it is valid as long as the dispatcher keeps that target.
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  LogDispatcher log;
  Recorder* rec = nullptr;
  std::shared_ptr<DataNode> tree;

  ConfigFolder() {
    auto r = std::make_unique<Recorder>();
    // The raw pointer has to be taken before the move, which leaves r empty. As the recorder is
    // added first, it is targets()[0], and the tests expect the file target at index 1 and a
    // syslog target at index 2.
    rec = r.get();
    log.addTarget(std::move(r));
  }
  void write(const std::string& text) {
    std::filesystem::create_directories(dir.file("conf"));
    test::writeFile(dir.file("conf/asxprofiles.conf"), text);
  }
  // The fixed number 1700000000 appears again in the banner line, which lets a test compare the
  // banner text exactly.
  APXConfigMap read() { return APXConfig::readConfigs(log, tree, 1700000000); }
};

// Configuration text from (path below the root, entry lines) pairs. The
// text format wants every node after its parent, so ancestors not written
// yet get a section line of their own first.
std::string conf(std::initializer_list<std::pair<std::string, std::string>> items) {
  // The root counts as written from the start because its section line opens the text. front() is
  // used below as the prefix of each path, so the root has to stay the first element.
  std::vector<std::string> written{"HKLM\\SOFTWARE\\Pellarin"};
  std::string out = "[HKLM\\SOFTWARE\\Pellarin]\n";
  for (const auto& [rel, body] : items) {
    std::string path = written.front();
    size_t start = 0;
    // Goes through rel one component at a time. "ASXProfile 501\Log\SysLog" as the first item
    // gives three section lines, for the profile, for Log and for SysLog, and the entries follow
    // the last one.
    while (true) {
      const size_t pos = rel.find('\\', start);
      path += "\\" + rel.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
      const bool last = pos == std::string::npos;
      // An ancestor gets its section line once. The last component gets one even if it was written
      // before, because the body that follows must stand below its own section and not below
      // whichever came last.
      if (last || std::find(written.begin(), written.end(), path) == written.end()) {
        out += "[" + path + "]\n";
        written.push_back(path);
      }
      if (last) break;
      start = pos + 1;
    }
    out += body;
  }
  return out;
}

TEST(APXConfigRead, EmptyFolderGivesDefaultProfileAndCreatesFile) {
  ConfigFolder f;
  ASSERT_FALSE(std::filesystem::exists(f.dir.file("conf")));
  auto configs = f.read();

  EXPECT_TRUE(std::filesystem::exists(f.dir.file("conf/asxprofiles.conf")));
  // The read creates the folder and the file but leaves the file empty: the defaults live in
  // memory and are not written back.
  EXPECT_EQ(test::readFile(f.dir.file("conf/asxprofiles.conf")), "");
  ASSERT_EQ(configs.size(), 1u);
  const APXConfig& c = *configs.at("ASXProfile 501");
  ASSERT_TRUE(f.tree);
  EXPECT_NE(f.tree->findChild("ASXProfile 501"), nullptr);

  const APXConfigCore& core = c.configCore();
  EXPECT_EQ(core.listenerPort, 2003u);
  EXPECT_EQ(core.rcvTimeout, 4u);
  EXPECT_EQ(core.connectTimeout, 5u);
  EXPECT_EQ(core.tlsMinProtocolVersion, 771u);
  EXPECT_EQ(core.tlsProtocols, 3072u);
  EXPECT_EQ(core.clientTypeMask, 0x0FFFFFFFu);
  EXPECT_EQ(core.tlsPkcs12Name, "cert/proxy.p12");
  EXPECT_EQ(core.tlsCAFile, "cert/ca.cer");
  EXPECT_EQ(core.tlsPkcs12Password, APXConfigDefaults::defaultPkcs12Password());
  EXPECT_EQ(core.agentProcessTimeout, 300000u);
  EXPECT_EQ(core.authenticationHost, "127.0.0.1");
  EXPECT_EQ(core.authenticationPort, 2009u);
  EXPECT_EQ(core.dynamicDNSUpdateRefreshInterval, 86400u);
  EXPECT_EQ(core.enableAmbrelProxyListener, 1u);
  EXPECT_EQ(core.enableLDAPGatewayListener, 0u);
  EXPECT_EQ(core.userCertificateCheckFlags, 1u);
  EXPECT_TRUE(core.userCertificateMappings.empty());

  EXPECT_EQ(c.configLog().logFileName, "log/NaxAPX.log");
  EXPECT_EQ(c.configLog().logLevel, 4u);
  EXPECT_EQ(c.configLog().logMask, 0u);
  EXPECT_EQ(c.configLog().logDetails, 0xFFFFu);
  EXPECT_EQ(c.configLog().maxLogFileSize, 10485760u);
  EXPECT_EQ(c.configLog().maxLogFileHistory, 1u);
  EXPECT_EQ(c.configSysLog().facility, 10u);
  EXPECT_FALSE(c.configSysLog().wanted());
  EXPECT_EQ(c.configAnalytics().enable, 1u);
  EXPECT_EQ(c.configAnalytics().fileName, "log/NaxAPX.csv");
  EXPECT_TRUE(c.configSyncDomain().empty());
  EXPECT_TRUE(c.configProfileForwarding().empty());
  EXPECT_TRUE(c.configLDAPs().empty());
  EXPECT_TRUE(c.configVariables().empty());
  EXPECT_EQ(c.configAD().timeout, 0u);

  // the recorder, then exactly one file target at the configured level and mask
  ASSERT_EQ(f.log.targets().size(), 2u);
  auto* file = dynamic_cast<LogToFile*>(f.log.targets()[1].get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->level, 4);
  EXPECT_EQ(file->mask, 0);
  // The configured name is relative and is resolved against the folder in ASX70_ROOT.
  EXPECT_EQ(file->fileName(), f.dir.file("log/NaxAPX.log"));

  // "DEFAULT:" marks a value that came from the default tree. Numbers are shown in decimal and
  // hexadecimal, 2003 being 0x7D3. The log section's own summary lines further down have quoted
  // values and no such mark.
  EXPECT_TRUE(f.rec->has(
      "'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\listenerPort' = DEFAULT:2003 (0x7D3)"));
  EXPECT_TRUE(f.rec->has("'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\listenerInterface' = DEFAULT:''"));
  EXPECT_TRUE(f.rec->has("'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log\\logDetails' = '65535'"));
  EXPECT_TRUE(f.rec->has("'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log\\logFileName' = 'log/NaxAPX.log'"));
  EXPECT_EQ(f.rec->count(0x4000, "'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log\\SysLog\\host' = DEFAULT:''"), 1);
  // every value line of this read is a default, except the six log summary lines
  for (const auto& [l, m] : f.rec->got) {
    if (l != 0x4000 || m.rfind("'HKLM", 0) != 0) continue;
    // Picks out the summary lines of the log section, which report the values after adjustment.
    // Lines below SysLog contain "\Log\" too, so they are excluded here and must carry the default
    // mark like the rest.
    if (m.find("\\Log\\") != std::string::npos && m.find("\\SysLog\\") == std::string::npos &&
        m.find("= DEFAULT:") == std::string::npos) {
      continue;
    }
    EXPECT_THAT(m, HasSubstr("= DEFAULT:"));
  }
  // the banner reaches the file (level 4); value lines do not (mask 0)
  const std::string text = test::readFile(f.dir.file("log/NaxAPX.log"));
  EXPECT_THAT(text, HasSubstr("Quorin Build 7.0.5.21 (1700000000) (Linux X64)"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("listenerPort")));
  // no value line of the logon policy or analytics sections
  for (const auto& [l, m] : f.rec->got) {
    EXPECT_THAT(m, ::testing::Not(HasSubstr("\\LogonPolicy\\")));
    EXPECT_THAT(m, ::testing::Not(HasSubstr("\\AGWAnalytics\\")));
    // The pattern ends with the beginning of a key name, so it finds values of the section itself.
    // Lines of rule nodes below the section would not match, and those may be logged.
    EXPECT_THAT(m, ::testing::Not(HasSubstr("\\UserCertificateMapping\\userCertificate")));
  }
}

// Follows configured values through to the objects that use them. Level 5 arrives as 7 both in the
// section and in the file target, and tlsMinProtocolVersion 772 gives tlsProtocols 0 where 771
// would give 3072.
TEST(APXConfigRead, ReadsValuesFromFileAndLevelFiveCountsAsSeven) {
  ConfigFolder f;
  f.write(conf({{"ASXProfile 501\\Log", "logLevel=5\nlogMask=0x4000\nlogFileName=\"log/my%NAX_MODULE%.log\"\n"}, {"ASXProfile 501\\AmbrelProxy", "listenerPort=2100\ntlsMinProtocolVersion=772\nrcvTimeout=9\nenableProxyLogon=0\n"}}));
  auto configs = f.read();
  const APXConfig& c = *configs.at("ASXProfile 501");
  EXPECT_EQ(c.configLog().logLevel, 7u);
  EXPECT_EQ(c.configLog().logFileName, "log/myAPX.log");
  EXPECT_EQ(c.configCore().listenerPort, 2100u);
  EXPECT_EQ(c.configCore().tlsProtocols, 0u);
  auto* file = dynamic_cast<LogToFile*>(f.log.targets()[1].get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->level, 7);
  EXPECT_EQ(file->mask, 0x4000);
  EXPECT_TRUE(f.rec->has("'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\listenerPort' = 2100 (0x834)"));
  EXPECT_TRUE(f.rec->has("'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log\\logLevel' = '7'"));
  // with the dump category in the mask the file holds the value lines
  const std::string text = test::readFile(f.dir.file("log/myAPX.log"));
  EXPECT_THAT(text, HasSubstr("'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\rcvTimeout' = 9 (0x9)"));
  // a profile present in the file is completed by the merge: no "DEFAULT:" marks
  EXPECT_THAT(text, HasSubstr("\\AmbrelProxy\\connectTimeout' = 5 (0x5)"));

  // Mixes configured and default values: port and time-out come from the file text, while the
  // certificate names and the password come from the defaults.
  APXListenerSettings s = c.configCore().listenerSettings();
  EXPECT_EQ(s.listenerPort, 2100);
  EXPECT_EQ(s.rcvTimeout, 9u);
  EXPECT_EQ(s.tlsProtocols, 0u);
  EXPECT_EQ(s.tlsPkcs12Name, "cert/proxy.p12");
  EXPECT_EQ(s.tlsCAFile, "cert/ca.cer");
  EXPECT_EQ(s.tlsPkcs12Password, APXConfigDefaults::defaultPkcs12Password());
}

// A row holds the keys to write, the two values expected afterwards and the warning, if one is
// due. 3600 is the upper limit itself and passes without a warning, whereas 0xFFFFFFFF is cut down
// to it.
TEST(APXConfigRead, ListenerBoundsReplaceZeroAndHugeValues) {
  struct Case {
    const char* keys;
    uint32_t rcvTimeout, maxClients;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"", 4, 1000, nullptr},
      {"rcvTimeout=0x0\n", 4, 1000, "rcvTimeout 0 would switch the receive time-out off: the default of 4 s is used"},
      {"rcvTimeout=0xFFFFFFFF\n", 3600, 1000,
       "rcvTimeout 4294967295 s is above the largest accepted value: 3600 s is used"},
      {"rcvTimeout=3600\nmaxClientConnections=20\n", 3600, 20, nullptr},
      {"maxClientConnections=0x0\n", 4, 1000,
       "maxClientConnections 0 would leave the clients unbounded: the default of 1000 is used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // Built anew for each row, so the recorder holds messages of this read alone and the counts
    // below are not mixed with earlier rows.
    ConfigFolder f;
    f.write(conf({{"ASXProfile 501\\AmbrelProxy", c.keys}}));
    const APXConfigMap configs = f.read();
    const APXListenerSettings s = configs.at("ASXProfile 501")->configCore().listenerSettings();
    EXPECT_EQ(s.rcvTimeout, c.rcvTimeout);
    // With the limit in place the product stays small: 3600 s is 3,600,000 ms, which fits an int.
    EXPECT_EQ(s.rcvTimeoutMs(), static_cast<int>(c.rcvTimeout * 1000));
    EXPECT_EQ(s.maxClientConnections, c.maxClients);
    if (c.warning) {
      EXPECT_EQ(f.rec->count(3, c.warning), 1);
    }
    // Counts the level 3 messages that name one of the two keys, whatever their wording. This
    // catches a second warning beside the expected one, and a warning in the rows that expect
    // none.
    int warnings = 0;
    for (const auto& [l, m] : f.rec->got) warnings += l == 3 && (m.find("rcvTimeout") != std::string::npos ||
                                                                 m.find("maxClientConnections") != std::string::npos);
    EXPECT_EQ(warnings, c.warning ? 1 : 0);
  }
}

// Profile numbers are taken in sequence until one is missing: with 1, 2 and 4 in the file, the
// fourth is not read. The last row writes ten profiles and expects nine, so the list ends at
// "ASXProfile 509" even without a gap.
TEST(APXConfigRead, ProfileListStopsAtFirstGap) {
  struct Case {
    std::vector<int> present;
    std::vector<std::string> expected;
  } cases[] = {
      {{1, 2, 4}, {"ASXProfile 501", "ASXProfile 502"}},
      {{2}, {"ASXProfile 501", "ASXProfile 502"}},  // a missing 501 is made in memory
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {"ASXProfile 501", "ASXProfile 502", "ASXProfile 503", "ASXProfile 504", "ASXProfile 505", "ASXProfile 506",
        "ASXProfile 507", "ASXProfile 508", "ASXProfile 509"}},
  };
  for (const auto& tc : cases) {
    ConfigFolder f;
    std::string text = "[HKLM\\SOFTWARE\\Pellarin]\n";
    for (int n : tc.present) {
      // {0:02} pads the number to two digits behind the 5, so 2 gives "ASXProfile 502" and 10
      // gives "ASXProfile 510". The port 3000 + n differs per profile, which shows later that 502
      // got its own values.
      text += fmt::format("[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 5{0:02}]\n"
                          "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 5{0:02}\\AmbrelProxy]\nlistenerPort={1}\n",
                          n, 3000 + n);
    }
    f.write(text);
    auto configs = f.read();
    std::vector<std::string> names;
    for (const auto& [name, cfg] : configs) names.push_back(name);
    // Comparing the vectors checks the order in which the map is walked as well as the names in
    // it.
    EXPECT_EQ(names, tc.expected);
    if (configs.count("ASXProfile 502")) {
      EXPECT_EQ(configs.at("ASXProfile 502")->configCore().listenerPort, 3002u);
    }
  }
}

TEST(APXConfigRead, PathsExpandEnvironmentAndProfileNumber) {
  ConfigFolder f;
  // Has to be set before read(), as the references are replaced while the sections are filled.
  // Later changes of the variable do not reach the stored paths.
  test::ScopedEnv env("ASX_CFG_TEST_DIR", "/srv/asx");
  f.write(conf({{"ASXProfile 501\\AmbrelProxy", "tlsPkcs12Name=\"%ASX_CFG_TEST_DIR%/p.p12\"\n"
          "tlsCAFile=\"%ASX_CFG_TEST_DIR%/ca.cer\"\n"}, {"ASXProfile 501\\UserCertificateMapping", "userCertificateCAFile=\"%ASX_CFG_TEST_DIR%/u.cer\"\n"}, {"ASXProfile 501\\AGWAnalytics", "fileName=\"%ASX_CFG_TEST_DIR%/a%NAX_PROFILE_ID%-%NAX_MODULE%.csv\"\n"}, {"ASXProfile 501\\Log", "logFileName=\"" + f.dir.path() + "/%ASX_CFG_TEST_DIR%-%NAX_MODULE%.log\"\n"}, {"ASXProfile 501\\LogonPolicy", "accountMgmtDBPath=\"%ASX_CFG_TEST_DIR%/am.db\"\n"}, {"ASXProfile 502\\AGWAnalytics", "fileName=\"log/a%NAX_PROFILE_ID%.csv\"\n"}}));
  auto configs = f.read();
  const APXConfig& c1 = *configs.at("ASXProfile 501");
  EXPECT_EQ(c1.configCore().tlsPkcs12Name, "/srv/asx/p.p12");
  EXPECT_EQ(c1.configCore().tlsCAFile, "/srv/asx/ca.cer");
  EXPECT_EQ(c1.configCore().userCertificateCAFile, "/srv/asx/u.cer");
  EXPECT_EQ(c1.configAnalytics().fileName, "/srv/asx/a001-APX.csv");
  // The double slash is expected: the text has a slash before the reference, and the variable's
  // value starts with one too.
  EXPECT_EQ(c1.configLog().logFileName, f.dir.path() + "//srv/asx-APX.log");
  EXPECT_EQ(c1.configLogonPolicy().accountMgmtDBPath, "/srv/asx/am.db");
  // The number comes from the position of the profile, so 502 gives "002" where 501 gave "001"
  // above.
  EXPECT_EQ(configs.at("ASXProfile 502")->configAnalytics().fileName, "log/a002.csv");
  EXPECT_EQ(configs.at("ASXProfile 502")->configLogonPolicy().accountMgmtDBPath, "db/AccountMgmt.db");
}

// Reads the same two domains with enableProxyLogon 0 and 3. corp is not on hold in the file and
// comes back with hold 1 in mode 3, together with one warning; in mode 0 it stays 0. lab is on
// hold by its own entry in both modes.
TEST(APXConfigRead, SyncDomainsAgentsAndActiveDirectoryHold) {
  for (uint32_t mode : {0u, 3u}) {
    ConfigFolder f;
    f.write(conf({{"ASXProfile 501\\AmbrelProxy", "enableProxyLogon=" + std::to_string(mode) + "\n"}, {"ASXProfile 501\\AmbrelProxy\\DomainSync\\corp", "version=4\nsyncPolicyDeny=\"Admins\"\n"}, {"ASXProfile 501\\AmbrelProxy\\DomainSync\\corp\\agw1.corp", "port=2102\npriority=3\n"}, {"ASXProfile 501\\AmbrelProxy\\DomainSync\\corp\\127.0.0.1", ""}, {"ASXProfile 501\\AmbrelProxy\\DomainSync\\lab", "hold=1\n"}, {"ASXProfile 501\\AmbrelProxy\\DomainSync\\lab\\127.0.0.1", ""}}));
    auto configs = f.read();
    const auto& domains = configs.at("ASXProfile 501")->configSyncDomain();
    ASSERT_EQ(domains.size(), 2u);
    const APXConfigSyncDomain& corp = *domains[0];
    EXPECT_EQ(corp.name, "corp");
    EXPECT_EQ(corp.version, 4u);
    EXPECT_EQ(corp.syncPolicyAllow, "*");
    EXPECT_EQ(corp.syncPolicyDeny, "Admins");
    ASSERT_EQ(corp.agents.size(), 2u);
    EXPECT_EQ(corp.agents[0]->name, "agw1.corp");
    EXPECT_EQ(corp.agents[0]->port, 2102u);
    EXPECT_EQ(corp.agents[0]->priority, 3u);
    // This agent has no entries of its own, so port 2002 is the default. The agents keep the order
    // of the file, which the rotation by index depends on.
    EXPECT_EQ(corp.agents[1]->name, "127.0.0.1");
    EXPECT_EQ(corp.agents[1]->port, 2002u);
    EXPECT_TRUE(corp.agents[1]->retryTimerExpired());
    EXPECT_EQ(corp.lastAgentIndex, 0);
    EXPECT_EQ(corp.hold, mode == 3 ? 1u : 0u) << mode;
    EXPECT_EQ(domains[1]->hold, 1u);
    // one warning for corp; lab was on hold already
    EXPECT_EQ(f.rec->count(3, "Domain set to hold!"), mode == 3 ? 1 : 0) << mode;
    // Agent nodes are read with the log attached, so their values appear under the full path of
    // the node; 2102 is 0x836.
    EXPECT_TRUE(f.rec->has("'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\DomainSync\\corp\\agw1.corp\\port' = 2102 (0x836)"));
  }
}

TEST(APXConfigRead, ForwardingOnlyInFirstProfileAndCertificateRules) {
  ConfigFolder f;
  f.write(conf({{"ASXProfile 501\\AmbrelProxy\\ProfileForwarding\\r1", "profile=\"ASXProfile 502\"\nsource=\"%USER%\"\nexpression=\"^x\"\n"}, {"ASXProfile 501\\UserCertificateMapping\\upn", "expression=\"(.*)@corp\"\n"}, {"ASXProfile 501\\UserCertificateMapping\\bare", ""}, {"ASXProfile 502\\AmbrelProxy\\ProfileForwarding\\r2", "profile=\"ASXProfile 501\"\n"}}));
  auto configs = f.read();
  const APXConfig& c1 = *configs.at("ASXProfile 501");
  ASSERT_EQ(c1.configProfileForwarding().size(), 1u);
  const auto& r = c1.configProfileForwarding()[0];
  EXPECT_EQ(r.name, "r1");
  EXPECT_EQ(r.profile, "ASXProfile 502");
  EXPECT_EQ(r.source, "%USER%");
  EXPECT_EQ(r.expression, "^x");
  // The second profile has a forwarding node r2 in the file, yet its list stays empty, because
  // forwarding is taken from the first profile alone.
  EXPECT_TRUE(configs.at("ASXProfile 502")->configProfileForwarding().empty());
  const auto& rules = c1.configCore().userCertificateMappings;
  // A rule node without entries still makes a rule, so the number of rules equals the number of
  // child nodes, in file order.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "upn");
  EXPECT_EQ(rules[0].expression, "(.*)@corp");
  EXPECT_EQ(rules[0].formatter, "");
  EXPECT_EQ(rules[1].name, "bare");
  EXPECT_EQ(rules[1].expression, "");
  EXPECT_TRUE(f.rec->has(
      "'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\UserCertificateMapping\\bare\\formatter' = ''"));
}

TEST(APXConfigRead, BadInputEndsTheRead) {
  // Builds a file with one regular-expression variable below the given point. In the node name
  // "10_out" the part before the underscore must be a number, and the error messages name the
  // variable by the rest, 'out'.
  const auto mapping = [](const std::string& point, const std::string& keys) {
    return conf({{"ASXProfile 501\\Variables\\" + point + "\\10_out", "mappingType=1\n" + keys}});
  };
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {conf({{"ASXProfile 501\\AmbrelProxy", "listenerPort=\"abc\"\n"}}), ""},
      {conf({{"ASXProfile 501\\AmbrelProxy", "listenerPort=abc\n"}}), ""},
      {conf({{"ASXProfile 501\\Variables\\InAuth\\abc", ""}}), "The first part of the variable name has to be numeric!"},
      {conf({{"ASXProfile 502\\Variables\\AfterSync\\x_y", ""}}),
       "The first part of the variable name has to be numeric!"},
      {conf({{"ASXProfile 501\\AmbrelProxy", "tlsPkcs12Password=\"{QLC8}not base64!\"\n"}}), ""},
      {conf({{"ASXProfile 501\\LDAP\\Servers\\dc1", "port=\"389x\"\n"}}), ""},
      {conf({{"ASXProfile 501\\LogonPolicy", "enableMFA=\"TOTP\"\n"}}), ""},
      // Regular-expression mappings no request could use.
      {mapping("BeforeSync", "expression=\"(a)\"\nformatter=\"x${1\"\n"),
       "Configuration error in variable 'out' (BeforeSync): Invalid replacement: expected closing curly bracket in "
       "replacement string"},
      {mapping("BeforeAuth", "expression=\"(a)\"\nformatter=\"$1-$2\"\n"),
       "Configuration error in variable 'out' (BeforeAuth): Replacement refers to group 2, which the regular "
       "expression '(a)' does not have"},
      {mapping("BeforeAuth", "expression=\"(?<u>a)\"\nformatter=\"${v}\"\n"),
       "Configuration error in variable 'out' (BeforeAuth): Replacement refers to group v, which the regular "
       "expression '(?<u>a)' does not have"},
      {mapping("InAuth", "expression=\"%Vesprin:p%\"\nformatter=\"${\"\n"),
       "Configuration error in variable 'out' (InAuth): Invalid replacement: invalid replacement string"},
      {mapping("AfterSync", "expression=\"ab(\"\n"),
       "Configuration error in variable 'out' (AfterSync): Invalid regular expression 'ab(': missing closing "
       "parenthesis at offset 3"},
  };
  for (const auto& tc : cases) {
    ConfigFolder f;
    f.write(tc.text);
    try {
      f.read();
      // Records a failure without throwing, so the loop goes on with the next row. An exception of
      // another type is not caught here and fails the test.
      ADD_FAILURE() << "no error for " << tc.text;
    } catch (const Error& e) {
      // A row without a message just demands that an Error is thrown. The rows with a message fix
      // its full wording, which names the variable and the point it belongs to.
      if (!tc.message.empty()) {
        EXPECT_EQ(std::string(e.what()), tc.message);
      }
    }
  }
  // Literal dollar signs, references that exist, a formatter of a mapping
  // that is not a regular expression, and one on hold, are read.
  const std::string usable[] = {
      "mappingType=1\nexpression=\"(\\w+)\"\nformatter=\"\\\\srv\\C$\\$1\"\n",
      "mappingType=1\nexpression=\"(?<n>\\d+)\"\nformatter=\"cost: ${n}$ $x\"\n",
      "mappingType=1\nexpression=\"%Vesprin:p%\"\nformatter=\"$9\"\n",
      "mappingType=0\nformatter=\"${\"\n",
      "mappingType=1\nhold=1\nexpression=\"(\"\nformatter=\"$7\"\n",
  };
  // Compare the rows with those above: for the expression "%Vesprin:p%" the malformed formatter
  // "${" is refused, but "$9" is read although no group 9 is visible. A mapping on hold is read
  // even with the broken expression "(".
  for (const std::string& def : usable) {
    ConfigFolder f;
    f.write(conf({{"ASXProfile 501\\Variables\\BeforeSync\\10_out", def}}));
    EXPECT_NO_THROW(f.read()) << def;
  }
}

TEST(APXConfigRead, UnreadableFileEndsTheRead) {
  ConfigFolder f;
  std::filesystem::create_directories(f.dir.file("conf/asxprofiles.conf"));  // a folder in the file's place
  // A folder cannot be read as a file whatever rights the test runs with, while removed read
  // permission would not stop a privileged user.
  EXPECT_THROW(f.read(), Error);
}

// Puts secrets into the file both enciphered and in clear text, reads them back through the
// sections, and then searches the recorded messages and the log file for them. A new secret key
// should be added to the list and to the text here.
TEST(APXConfigRead, SecretsNeverReachTheLog) {
  const std::vector<std::string> secrets = {"P12-s3cret", "SysUser-s3cret", "CloudKey-s3cret", "TokenKey-s3cret",
                                            "RequestCode-s3cret", "QueryCode-s3cret"};
  ConfigFolder f;
  auto enc = [](const std::string& s) { return ConfigHelper::EncryptWithMarker(s); };
  // Level 7 and mask 0xFFFFFFF0 let the value lines into the log file. With the default mask 0
  // they would be missing there, and the search for secrets in the file would prove little.
  f.write(conf({{"ASXProfile 501\\Log", "logLevel=7\nlogMask=0xFFFFFFF0\n"}, {"ASXProfile 501\\AmbrelProxy", "tlsPkcs12Password=\"" + enc(secrets[0]) + "\"\n"}, {"ASXProfile 501\\LDAP\\Servers\\1_dc1", "systemUserPassword=\"" + enc(secrets[1]) + "\"\n"}, {"ASXProfile 501\\LDAP\\Servers\\2_dc2", "systemUserPassword=\"" + secrets[1] + "\"\n"}, {"ASXProfile 501\\LogonPolicy", "MFAWebServiceKey=\"" + enc(secrets[2]) + "\"\n" +
          "trustedSessionTokenKey=\"" + enc(secrets[3]) + "\"\nMFAWebServiceRequestCode=\"" + secrets[4] +
          "\"\nMFAWebServiceQueryCode=\"" + enc(secrets[5]) + "\"\n"}, {"ASXProfile 502\\AmbrelProxy", "tlsPkcs12Password=\"" + secrets[0] + "\"\n"}, {"ASXProfile 502\\LogonPolicy", "MFAWebServiceRequestCode=\"" + secrets[4] + "\"\n"}}));
  auto configs = f.read();
  const APXConfig& c = *configs.at("ASXProfile 501");
  EXPECT_EQ(c.configCore().tlsPkcs12Password, secrets[0]);
  EXPECT_EQ(c.configCore().listenerSettings().tlsPkcs12Password, secrets[0]);
  EXPECT_EQ(configs.at("ASXProfile 502")->configCore().tlsPkcs12Password, secrets[0]);  // unmarked: as it is
  ASSERT_EQ(c.configLDAPs().size(), 2u);
  EXPECT_EQ(c.configLDAPs()[0].systemUserPassword, secrets[1]);
  EXPECT_EQ(c.configLDAPs()[1].systemUserPassword, secrets[1]);
  const auto& lp = c.configLogonPolicy();
  EXPECT_EQ(lp.plainMFAWebServiceKey(), secrets[2]);
  EXPECT_EQ(lp.plainTrustedSessionTokenKey(), secrets[3]);
  EXPECT_EQ(lp.plainMFAWebServiceRequestCode(), secrets[4]);
  EXPECT_EQ(lp.plainMFAWebServiceQueryCode(), secrets[5]);
  // Works because enciphering the same text twice gives the same result. A cipher with a random
  // part would need the stored text kept in a variable instead.
  EXPECT_EQ(lp.MFAWebServiceKey, enc(secrets[2]));  // kept as stored

  // the masked value lines are there, the values are not
  EXPECT_TRUE(f.rec->has("'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\tlsPkcs12Password' = ********"));
  EXPECT_TRUE(f.rec->has(
      "'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP\\Servers\\1_dc1\\systemUserPassword' = ********"));
  const std::string file = test::readFile(f.dir.file("log/NaxAPX.log"));
  EXPECT_THAT(file, HasSubstr("tlsPkcs12Password' = ********"));
  for (const auto& s : secrets) {
    for (const auto& [l, m] : f.rec->got) {
      EXPECT_THAT(m, ::testing::Not(HasSubstr(s)));
      // The marker must not show up either, so the stored cipher text is kept out of the messages
      // just like the clear text.
      EXPECT_THAT(m, ::testing::Not(HasSubstr("{QLC8}")));
    }
    EXPECT_THAT(file, ::testing::Not(HasSubstr(s)));
  }
}

// 127.0.0.1:514 bound without SO_REUSEADDR, so no other test's receiver can
// share the port while this one holds it.
class SyslogPort {
 public:
  // Can be called again after a failure: the socket is closed and fd_ set back to -1, so the next
  // try starts fresh and the destructor does not close it twice. The leading :: on the inner call
  // is needed, as plain bind would find this method.
  bool bind() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(LogToSysLog::kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  ~SyslogPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Waits up to two seconds for one datagram and gives nullopt when none comes or the receive
  // fails. The returned length is used to build the string because the buffer has no terminating
  // zero.
  std::optional<std::string> receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return std::nullopt;
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// The syslog port is fixed, so this one test of the binary owns it.
TEST(APXConfigRead, SysLogTargetSendsToConfiguredHost) {
  SyslogPort port;
  bool bound = false;
  // Another process may hold the port for a while, so up to 100 tries are made with 100 ms between
  // them, about ten seconds in all.
  for (int i = 0; i < 100 && !bound; ++i) {
    bound = port.bind();
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(bound) << "port 514 busy";

  {  // enabled without a host: no target
    ConfigFolder f;
    f.write(conf({{"ASXProfile 501\\Log\\SysLog", "enable=1\nlogLevel=4\n"}}));
    f.read();
    // Two targets are the recorder and the log file. Neither enable alone nor a host alone adds a
    // third, which matches wanted().
    EXPECT_EQ(f.log.targets().size(), 2u);
  }
  {  // a host but not enabled: no target
    ConfigFolder f;
    f.write(conf({{"ASXProfile 501\\Log\\SysLog", "enable=0\nhost=\"127.0.0.1\"\n"}}));
    f.read();
    EXPECT_EQ(f.log.targets().size(), 2u);
  }
  ConfigFolder f;
  f.write(conf({{"ASXProfile 501\\Log", ""},
                {"ASXProfile 501\\Log\\SysLog", "enable=1\nhost=\"127.0.0.1\"\nlogLevel=5\nfacility=3\nlogMask=0x4000\n"}}));
  auto configs = f.read();
  const auto& sys = configs.at("ASXProfile 501")->configSysLog();
  EXPECT_EQ(sys.logLevel, 7u);
  EXPECT_EQ(sys.facility, 3u);
  // The section keeps the configured mask, while the target made from it gets mask 0, as checked
  // below.
  EXPECT_EQ(sys.logMask, 0x4000u);
  ASSERT_EQ(f.log.targets().size(), 3u);
  auto* target = dynamic_cast<LogToSysLog*>(f.log.targets()[2].get());
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->level, 7);
  EXPECT_EQ(target->mask, 0);  // category records never go to syslog

  ASX_LOG(f.log, 0x4000, "config line");  // dropped by the mask
  ASX_LOG(f.log, 7, "detail line");
  // The port was bound before the read, so an earlier datagram would be waiting in the socket and
  // be returned first. Getting the detail line shows that neither the read nor the 0x4000 record
  // sent one.
  auto got = port.receive();
  ASSERT_TRUE(got);
  // facility 3, severity 6: PRI 30
  EXPECT_THAT(*got, ::testing::StartsWith("<30>"));
  EXPECT_THAT(*got, ::testing::EndsWith(" Pellarin_APX2016: detail line"));
  // Expects silence, so this line takes the full two seconds of the poll.
  EXPECT_FALSE(port.receive());
}

TEST(APXConfigSyncDomain, VersionTexts) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "AGW2006"}, {2, "AGW2008"}, {3, "Unknown"}, {4, "AGW2012/16"}, {0, "Unknown"}, {5, "Unknown"}};
  // Versions are compared as whole numbers, not as bits: 3 is "Unknown" although 1 and 2 both have
  // a text.
  for (auto [v, text] : cases) EXPECT_EQ(APXConfigSyncDomain::DomainVersionToString(v), text) << v;
}

TEST(APXConfigSyncDomain, NextAgentRotatesAcrossThreads) {
  APXConfigSyncDomain none("d0");
  // A domain without agents gives -1, so callers have to check the result before using it as an
  // index.
  EXPECT_EQ(none.nextAgentIndex(), -1);

  APXConfigSyncDomain d("d");
  for (const char* host : {"a", "b", "c"}) d.agents.push_back(std::make_shared<APXConfigSyncAgent>(host));
  EXPECT_EQ(d.nextAgentIndex(), 1);  // the first request after start takes index 1
  EXPECT_EQ(d.nextAgentIndex(), 2);
  EXPECT_EQ(d.nextAgentIndex(), 0);

  // every agent is chosen equally often when many threads rotate at once
  std::atomic<int> counts[3] = {0, 0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        counts[d.nextAgentIndex()]++;
        // Starts and checks the same timer from eight threads to exercise its lock. The outcome
        // depends on timing, so it is not compared; the assertions at the end use agent 0, whose
        // timer no thread touches.
        d.agents[1]->startRetryTimer(i % 2 ? 0 : 60000);
        (void)d.agents[1]->retryTimerExpired();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts[0], 800);
  EXPECT_EQ(counts[1], 800);
  EXPECT_EQ(counts[2], 800);
  d.agents[0]->startRetryTimer(60000);
  EXPECT_FALSE(d.agents[0]->retryTimerExpired());
  // The limit lies ten seconds below the started 60000 ms, so a slow machine does not fail the
  // test.
  EXPECT_GT(d.agents[0]->retryTimeRemaining(), 50000);
}

TEST(APXConfigInternal, UserCacheRecordsAgentsPerDomain) {
  APXConfigInternal cache;
  EXPECT_FALSE(cache.userEntry("jdoe"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; each thread needs
    // its own number as domain index.
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 100; ++i) cache.setUserAgent("user" + std::to_string(i), static_cast<size_t>(t), 
                                                       static_cast<uint8_t>(t + 1));
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads write the same 100 names, so there are 100 entries and not 800. Whichever thread
  // comes first creates an entry and the others fill their own slot in it.
  EXPECT_EQ(cache.userCount(), 100u);
  auto e = cache.userEntry("user7");
  ASSERT_TRUE(e);
  // Thread t wrote t + 1 into slot t, so slots 0 to 7 hold 1 to 8. Slots no thread wrote, up to
  // the last index 63, still hold the 0xFF meaning no agent.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(e->agentIndex[t], t + 1);
  EXPECT_EQ(e->agentIndex[8], 0xFF);
  EXPECT_EQ(e->agentIndex[63], 0xFF);
  EXPECT_EQ(e->value, 0);
  cache.setUserAgent("user7", 64, 5);  // beyond the entry: ignored
  // e is a copy taken before the call, so comparing it with a fresh copy shows that none of the 64
  // slots changed.
  EXPECT_EQ(cache.userEntry("user7")->agentIndex, e->agentIndex);
}

}  // namespace
}  // namespace asx
