/*
 * Checks the gateway's default tree and what Config::readConfig makes of a stored configuration.
 * The first two tests look at the defaults alone: their layout, order and flags, and that calls
 * share no state. The fixture tests feed configuration text through the parser and readConfig,
 * then compare the resulting fields, the log target and the log file's text. Since readConfig
 * changes both the tree and the dispatcher it is given, the table-driven tests build new ones for
 * every case.
 */
#include "ldapgw/NaxLGWConfig.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/config/APXConfigDefaults.h"
#include "common/config/ConfigHelper.h"
#include "common/config/DataHelperLinux.h"
#include "common/log/LogToFile.h"
#include "ldapgw/defaults/LDAPGatewayConfig.h"
#include "tests/support/ConfigText.h"
#include "tests/support/InstallFolder.h"

namespace asx {
namespace {

using NaxLGW::Config;

// Parses configuration text into a tree as a stored file would give it, without any defaults;
// those come in only when readConfig merges them.
std::shared_ptr<DataNode> treeOf(const std::string& text) {
  return DataHelperLinux::readText(text, DataNode::kRootPath, nullptr);
}

// A file with the gateway's section and its "Log" node.
std::string gatewayFile(const std::string& section, const std::string& log = "") {
  // Either part may be empty. Its node then sets no values of its own, and the defaults fill it
  // during readConfig.
  return test::configText({{"ASXProfile 121\\Log", log}, {"ASXProfile 121\\LDAPGateway", section}});
}

// Keeps the stored order, so comparing the result with a list pins the order of the entries as
// well as their names.
std::vector<std::string> entryNames(const DataNode& n) {
  std::vector<std::string> out;
  for (const auto& e : n.entries()) out.push_back(e->name);
  return out;
}

// Pins the default tree as it is built, before readConfig converts its paths. A setting added to
// the gateway's defaults has to be added to the name list here, at the same position.
TEST(LDAPGatewayConfig, DefaultTreeLayoutOrderAndFlags) {
  auto d = LDAPGatewayConfig::getDefaultValues();
  EXPECT_EQ(d->getFdn(), "HKLM\\SOFTWARE\\Pellarin");
  ASSERT_EQ(d->children().size(), 2u);
  EXPECT_EQ(d->children()[0]->name, "Ambrel Solutions 7.0");
  const DataNode* dp = d->findPath("Ambrel Solutions 7.0\\DefaultProfiles");
  ASSERT_NE(dp, nullptr);
  // The defaults name the gateway's profile here; it is the same profile that gatewayFile writes
  // its nodes under.
  EXPECT_EQ(dp->mapDataS("LDAPGW"), "ASXProfile 121");

  const DataNode* profile = d->findChild("ASXProfile *");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(entryNames(*profile), (std::vector<std::string>{"profileName", "profileComment", "profileConfigVersion"}));
  EXPECT_EQ(profile->getEntryByName("profileConfigVersion")->flags, 2);
  EXPECT_EQ(profile->getEntryByName("profileName")->flags, 0);

  const DataNode* log = profile->findChild("Log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->flags, 4);
  EXPECT_EQ(entryNames(*log), (std::vector<std::string>{"enable", "logFileName", "logLevel", "logMask", "logDetails",
                                                        "enableLogTransactions", "maxLogFileSize",
                                                        "maxLogFileHistory"}));
  // The flags of the "Log" node are repeated on each of its entries, whereas the entries of the
  // gateway's section further down carry 0.
  for (const auto& e : log->entries()) EXPECT_EQ(e->flags, 4) << e->name;
  const DataNode* sys = log->findChild("SysLog");
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->flags, 4);
  EXPECT_EQ(entryNames(*sys),
            (std::vector<std::string>{"enable", "host", "facility", "logLevel", "logMask", "logDetails"}));
  EXPECT_EQ(sys->mapDataUI("facility"), 10u);

  const DataNode* section = profile->findChild("LDAPGateway");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(entryNames(*section),
            (std::vector<std::string>{
                "listenerMode", "listenerInterface", "listenerPortLDAP", "listenerPortLDAPS", "listenerPkcs12Name",
                "listenerPkcs12Password", "listenerTimeout", "baseDN", "mode", "syncProxy1", "syncProxy2",
                "proxyPort", "syncClientPkcs12Name", "syncClientPkcs12Password", "debugDumpPackets",
                "modeLDAPHost", "modeLDAPPort", "modeLDAPUseSSL", "excludeDNs", "systemUserDN",
                "systemUserPassword", "ldapTimeout", "cacheMode", "cacheOfflineTTL", "cacheLDAPRetryAttempts",
                "cacheLDAPRetryInterval", "cachePath", "enabledSslProtocolsLDAPServer",
                "enabledSslProtocolsLDAPClient", "enabledSslProtocolsSyncClient", "vendorName",
                "listenerMaxConnections", "listenerHandshakeTimeout", "modeLDAPCAFile",
                "listenerFirstMessageTimeout", "listenerMaxConnectionsPerAddress",
                "listenerMaxMessageSizeBeforeBind", "listenerMaxPartialMessagesTotal", "bindFailureDelay",
                "ldifSearchSizeLimit"}));
  // The entry's name is printed on failure, because the loop would otherwise not tell which one is
  // wrong.
  for (const auto& e : section->entries()) EXPECT_EQ(e->flags, 0) << e->name;
  // The list kind matters even while the list is empty, as readConfig reads this entry with
  // mapDataA and not as a single text.
  EXPECT_TRUE(section->getEntryByName("excludeDNs")->isList());
  // Still the Windows form with its variable. The fixture test below expects "db/LGWCache.dat" for
  // the same entry, after readConfig has converted it.
  EXPECT_EQ(section->mapDataS("cachePath"), "%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\db\\LGWCache.dat");
  EXPECT_EQ(log->mapDataS("logFileName"), "%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\log\\Nax%NAX_MODULE%.log");
  // The built-in PKCS#12 password is stored enciphered, never in clear.
  const std::string pw = section->mapDataS("listenerPkcs12Password");
  // With a start position of 0, rfind can match only at the very beginning, so this says that the
  // value starts with the marker.
  EXPECT_EQ(pw.rfind(ConfigHelper::kMarker, 0), 0u);
  EXPECT_EQ(ConfigHelper::DecryptAuto(pw), APXConfigDefaults::defaultPkcs12Password());
}

// Changes one tree and then asks for another. If getDefaultValues handed out a shared tree, the
// second would show "o=changed", and one readConfig could alter the defaults of the next.
TEST(LDAPGatewayConfig, EveryCallBuildsAFreshTree) {
  auto a = LDAPGatewayConfig::getDefaultValues();
  a->getChild("ASXProfile *\\LDAPGateway").setDataS("baseDN", "o=changed");
  auto b = LDAPGatewayConfig::getDefaultValues();
  EXPECT_EQ(b->findPath("ASXProfile *\\LDAPGateway")->mapDataS("baseDN"), "o=lgw");
}

// Holds what readConfig works on, so that a test can still look at the tree and the dispatcher
// after the Config has been returned.
class NaxLGWConfigTest : public ::testing::Test {
 protected:
  // Meant for one call per test: readConfig appends a file target to log_ each time, and a second
  // call would leave two.
  Config read(const std::string& text) {
    tree_ = treeOf(text);
    return Config::readConfig(log_, *tree_);
  }
  // Declared first and so destroyed last: the folder outlives the dispatcher, whose target writes
  // a log file inside it.
  test::InstallFolder folder_;
  LogDispatcher log_;
  std::shared_ptr<DataNode> tree_;
};

// The text holds only a foreign profile, so every value checked here has to come from the merged
// defaults. The expected values are written out instead of being taken from a default Config,
// which would hide a member initialiser that differs from the default tree.
TEST_F(NaxLGWConfigTest, TreeWithoutTheProfileTakesEveryDefault) {
  const Config c = read(test::configText({{"ASXProfile 501\\Log", "logLevel=7"}}));
  EXPECT_EQ(c.log.logFileName, "log/NaxLDAPGateway.log");
  // The foreign profile stores 7, so a 4 here also shows that its "Log" node was not taken for the
  // gateway's.
  EXPECT_EQ(c.log.logLevel, 4u);
  EXPECT_EQ(c.log.logMask, 0u);
  EXPECT_EQ(c.log.logDetails, 0xFFFFFFFFu);
  // 0xA00000 is 10485760, that is 10 times 1024 times 1024.
  EXPECT_EQ(c.log.maxLogFileSize, 0xA00000u);
  EXPECT_EQ(c.log.maxLogFileHistory, 1u);
  EXPECT_EQ(c.listenerMode, 1u);
  EXPECT_EQ(c.listenerInterface, "");
  EXPECT_EQ(c.listenerPortLDAP, 389u);
  EXPECT_EQ(c.listenerPortLDAPS, 636u);
  // Relative to the install folder, unlike the path with %ProgramFiles% that the default tree uses
  // for its files.
  EXPECT_EQ(c.listenerPkcs12Name, "cert/proxy.p12");
  EXPECT_EQ(c.listenerPkcs12Password, APXConfigDefaults::defaultPkcs12Password());
  EXPECT_EQ(c.listenerTimeout, 86400u);
  EXPECT_EQ(c.baseDN, "o=lgw");
  EXPECT_TRUE(c.excludeDNs.empty());
  EXPECT_EQ(c.mode, 0u);
  EXPECT_EQ(c.syncClientPkcs12Name, "cert/proxy.p12");
  EXPECT_EQ(c.syncClientPkcs12Password, APXConfigDefaults::defaultPkcs12Password());
  EXPECT_EQ(c.syncProxy1, "127.0.0.1");
  EXPECT_EQ(c.syncProxy2, "");
  EXPECT_EQ(c.proxyPort, 2003u);
  EXPECT_EQ(c.debugDumpPackets, 0u);
  EXPECT_FALSE(c.dumpPackets());
  EXPECT_EQ(c.systemUserDN, "");
  EXPECT_EQ(c.systemUserPassword, "");
  EXPECT_EQ(c.modeLDAPHost, "");
  EXPECT_EQ(c.modeLDAPPort, 389u);
  EXPECT_EQ(c.modeLDAPUseSSL, 0u);
  EXPECT_EQ(c.ldapTimeout, 5u);
  EXPECT_EQ(c.cacheMode, 0u);
  EXPECT_EQ(c.cachePath, "db/LGWCache.dat");
  EXPECT_EQ(c.cacheOfflineTTL, 3600u);
  EXPECT_EQ(c.cacheLDAPRetryAttempts, 2u);
  EXPECT_EQ(c.cacheLDAPRetryInterval, 600u);
  EXPECT_EQ(c.enabledSslProtocolsLDAPServer, 0u);
  EXPECT_EQ(c.enabledSslProtocolsLDAPClient, 0u);
  EXPECT_EQ(c.enabledSslProtocolsSyncClient, 0u);
  EXPECT_EQ(c.vendorName, "Pellarin");
  EXPECT_EQ(c.listenerMaxConnections, 4096u);
  EXPECT_EQ(c.listenerHandshakeTimeout, 30u);
  EXPECT_EQ(c.listenerFirstMessageTimeout, 10u);
  EXPECT_EQ(c.listenerMaxConnectionsPerAddress, 256u);
  EXPECT_EQ(c.listenerMaxMessageSizeBeforeBind, 65536u);
  // 67108864 is 64 times 1024 times 1024, and 1024 times the 65536 allowed for one message before
  // a bind.
  EXPECT_EQ(c.listenerMaxPartialMessagesTotal, 67108864u);
  EXPECT_EQ(c.bindFailureDelay, 500u);
  EXPECT_EQ(c.ldifSearchSizeLimit, 100000u);
  EXPECT_EQ(c.modeLDAPCAFile, "");
  // The profile of another component is left alone.
  EXPECT_EQ(tree_->findPath("ASXProfile 501\\Log")->mapDataUI("logLevel"), 7u);
}

// Each row gives the text of the section, the text of the "Log" node and a check on the resulting
// Config. Settings that a row leaves out come from the defaults, so a row states only what it is
// about.
TEST_F(NaxLGWConfigTest, EdgeCasesOfTheStoredValues) {
  // Enciphered at run time with the helper that matches DecryptAuto, so the rows depend on the
  // round trip and not on a fixed cipher text.
  const std::string secret = ConfigHelper::EncryptWithMarker("s3cret!");
  struct Case {
    std::string name;
    std::string section;
    std::string logNode;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"dump value 1 reads as off", "debugDumpPackets=1\n", "",
       [](const Config& c) { EXPECT_EQ(c.debugDumpPackets, 0u); }},
      {"dump value 3946 switches dumps on", "debugDumpPackets=3946\n", "",
       [](const Config& c) {
         // The stored number itself is kept, not turned into 1, because dumpPackets() compares
         // with kDumpPacketsMagic.
         EXPECT_EQ(c.debugDumpPackets, 3946u);
         EXPECT_TRUE(c.dumpPackets());
       }},
      {"TLS 240 reads as 0, 3072 stays", "enabledSslProtocolsLDAPServer=240\nenabledSslProtocolsLDAPClient=3072\n"
                                           "enabledSslProtocolsSyncClient=240\n",
       "",
       [](const Config& c) {
         // The three fields are converted separately, so 240 is tried on two of them while the one
         // between keeps its own bits.
         EXPECT_EQ(c.enabledSslProtocolsLDAPServer, 0u);
         EXPECT_EQ(c.enabledSslProtocolsLDAPClient, 3072u);
         EXPECT_EQ(c.enabledSslProtocolsSyncClient, 0u);
       }},
      {"TLS 12288 stays", "enabledSslProtocolsLDAPServer=12288\n", "",
       [](const Config& c) { EXPECT_EQ(c.enabledSslProtocolsLDAPServer, 12288u); }},
      {"log level 5 reads as 7", "", "logLevel=5\n", [](const Config& c) { EXPECT_EQ(c.log.logLevel, 7u); }},
      {"log level 6 stays", "", "logLevel=6\n", [](const Config& c) { EXPECT_EQ(c.log.logLevel, 6u); }},
      {"mode 0 drops the cache and the excluded DNs",
       "mode=0\ncacheMode=2\nexcludeDNs[]=\"cn=a\"\nexcludeDNs[]=\"cn=b\"\n", "",
       [](const Config& c) {
         // Both settings are present in the stored text, so this shows that they are dropped
         // because of the mode and not because they are missing.
         EXPECT_EQ(c.cacheMode, 0u);
         EXPECT_TRUE(c.excludeDNs.empty());
       }},
      {"mode 3 drops the cache too", "mode=3\ncacheMode=1\n", "",
       [](const Config& c) { EXPECT_EQ(c.cacheMode, 0u); }},
      {"mode 1 keeps the cache and the excluded DNs",
       "mode=1\ncacheMode=2\nexcludeDNs[]=\"cn=a\"\nexcludeDNs[]=\"cn=b\"\n", "",
       [](const Config& c) {
         // The counterpart of the mode 0 row with otherwise equal text; the list also keeps its
         // stored order.
         EXPECT_EQ(c.cacheMode, 2u);
         EXPECT_EQ(c.excludeDNs, (std::vector<std::string>{"cn=a", "cn=b"}));
       }},
      {"marked passwords are deciphered",
       "systemUserPassword=\"" + secret + "\"\nlistenerPkcs12Password=\"" + secret + "\"\n", "",
       [](const Config& c) {
         EXPECT_EQ(c.systemUserPassword, "s3cret!");
         EXPECT_EQ(c.listenerPkcs12Password, "s3cret!");
       }},
      {"unmarked passwords are used as they stand", "systemUserPassword=\"plain\"\nsyncClientPkcs12Password=\"p2\"\n",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.systemUserPassword, "plain");
         EXPECT_EQ(c.syncClientPkcs12Password, "p2");
       }},
      {"module name and environment references in file names",
       "listenerPkcs12Name=\"%ASX_TEST_CERTS%/gw.p12\"\ncachePath=\"%ASX_TEST_CERTS%/c.dat\"\n",
       "logFileName=\"%ASX_TEST_CERTS%/Nax%NAX_MODULE%.log\"\n",
       [](const Config& c) {
         // The variable is replaced inside the value and the rest stays: "%ASX_TEST_CERTS%/gw.p12"
         // becomes "/srv/certs/gw.p12".
         EXPECT_EQ(c.listenerPkcs12Name, "/srv/certs/gw.p12");
         EXPECT_EQ(c.cachePath, "/srv/certs/c.dat");
         // Two replacements in one name: the variable gives the folder, and %NAX_MODULE% gives
         // "LDAPGateway", the component name that readConfig passes when it reads the log
         // settings.
         EXPECT_EQ(c.log.logFileName, "/srv/certs/NaxLDAPGateway.log");
       }},
      {"stored values win over the defaults",
       "listenerMode=3\nlistenerPortLDAP=10389\nlistenerPortLDAPS=0x28A4\nbaseDN=\"o=test\"\nmode=1\n"
       "modeLDAPHost=\"dir.example\"\nmodeLDAPPort=636\nmodeLDAPUseSSL=1\nsyncProxy1=\"\"\n",
       "logMask=0x80\nmaxLogFileSize=1000\nmaxLogFileHistory=3\n",
       [](const Config& c) {
         EXPECT_EQ(c.listenerMode, 3u);
         EXPECT_EQ(c.listenerPortLDAP, 10389u);
         // Numbers may be stored in hexadecimal: 0x28A4 is 10240 + 164 = 10404.
         EXPECT_EQ(c.listenerPortLDAPS, 10404u);
         EXPECT_EQ(c.baseDN, "o=test");
         EXPECT_EQ(c.mode, 1u);
         EXPECT_EQ(c.modeLDAPHost, "dir.example");
         EXPECT_EQ(c.modeLDAPPort, 636u);
         EXPECT_EQ(c.modeLDAPUseSSL, 1u);
         EXPECT_EQ(c.syncProxy1, "");
         EXPECT_EQ(c.log.logMask, 0x80u);
         EXPECT_EQ(c.log.maxLogFileSize, 1000u);
         EXPECT_EQ(c.log.maxLogFileHistory, 3u);
       }},
  };
  // Has to be set before the loop, as the references are expanded inside readConfig and not when
  // the table is built.
  test::ScopedEnv env("ASX_TEST_CERTS", "/srv/certs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogDispatcher log;
    auto tree = treeOf(gatewayFile(c.section, c.logNode));
    c.check(Config::readConfig(log, *tree));
  }
}

// One case each for a text in a number of the section, a marked password that does not decipher,
// and a text in a number of the "Log" node. The last fails before a file target is added, the
// other two after it.
TEST_F(NaxLGWConfigTest, UnreadableValuesRaise) {
  const std::string cases[] = {
      gatewayFile("listenerPortLDAP=\"many\""),
      gatewayFile("systemUserPassword=\"{QLC8}not base64!\""),
      gatewayFile("", "logLevel=\"high\""),
  };
  for (const auto& text : cases) {
    LogDispatcher log;
    // A tree cannot be used again after a failed read, since the defaults are merged into it
    // before the first value is read.
    auto tree = treeOf(text);
    EXPECT_THROW(Config::readConfig(log, *tree), std::exception) << text;
  }
}

// Follows the side effects of one readConfig call: the target on the dispatcher, the lines in the
// file and the state of the tree afterwards.
TEST_F(NaxLGWConfigTest, AddsTheFileTargetLogsTheBannerAndTheValuesRead) {
  const Config c = read(gatewayFile("baseDN=\"o=seen\"", "logLevel=7\nlogMask=0x4000\nmaxLogFileHistory=2"));
  ASSERT_EQ(log_.targets().size(), 1u);
  // The cast gives null for another kind of target, which the assertion catches before the fields
  // are used.
  const auto* target = dynamic_cast<const LogToFile*>(log_.targets()[0].get());
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->fileName(), "log/NaxLDAPGateway.log");
  // Level and mask are the ones stored in the text above; the header values further down are not
  // set there.
  EXPECT_EQ(target->level, 7);
  EXPECT_EQ(target->mask, 0x4000);
  EXPECT_EQ(target->headerFlags, 255);
  EXPECT_EQ(target->headerWidth, 73);
  EXPECT_EQ(target->headerWidthAdjust, -30);

  // The target's name is relative, and the file is found below the fixture's install folder.
  const std::string text = test::readFile(folder_.file("log/NaxLDAPGateway.log"));
  EXPECT_NE(text.find(std::string(NaxLGW::kDisplayName) + " Build 7.0.5.21"), std::string::npos) << text;
  EXPECT_NE(text.find("LDAPGateway\\baseDN' = 'o=seen'"), std::string::npos) << text;
  // The text does not set mode, so this line shows that values filled in from the defaults are
  // logged like stored ones.
  EXPECT_NE(text.find("LDAPGateway\\mode' = 0 (0x0)"), std::string::npos) << text;
  // Secrets are never written in clear.
  EXPECT_EQ(text.find(APXConfigDefaults::defaultPkcs12Password()), std::string::npos);
  // "Log" is read before the file exists, so its values reach no file.
  EXPECT_EQ(text.find("Log\\logLevel'"), std::string::npos) << text;
  // The caller's tree does not keep a pointer to the gateway's log.
  EXPECT_EQ(tree_->findPath("ASXProfile 121\\LDAPGateway")->log, nullptr);
}

}  // namespace
}  // namespace asx
