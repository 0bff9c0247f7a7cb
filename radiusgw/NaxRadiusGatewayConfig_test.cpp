#include "radiusgw/NaxRadiusGatewayConfig.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/config/APXConfigDefaults.h"
#include "common/config/ConfigHelper.h"
#include "common/config/DataHelperLinux.h"
#include "common/log/LogToFile.h"
#include "radiusgw/defaults/RadiusGatewayConfig.h"
#include "tests/support/ConfigText.h"
#include "tests/support/InstallFolder.h"

namespace asx {
namespace {

using NaxRadiusGateway::Config;

std::shared_ptr<DataNode> treeOf(const std::string& text) {
  return DataHelperLinux::readText(text, DataNode::kRootPath, nullptr);
}

// A file with the gateway's section, its "Log" node and any further nodes.
std::string gatewayFile(const std::string& section, const std::string& log = "",
                        std::vector<std::pair<std::string, std::string>> more = {}) {
  std::vector<std::pair<std::string, std::string>> s = {{"ASXProfile 141\\Log", log},
                                                        {"ASXProfile 141\\RADIUSGateway", section}};
  s.insert(s.end(), more.begin(), more.end());
  return test::configText(s);
}

std::vector<std::string> entryNames(const DataNode& n) {
  std::vector<std::string> out;
  for (const auto& e : n.entries()) out.push_back(e->name);
  return out;
}

TEST(RadiusGatewayConfig, DefaultTreeLayoutOrderAndFlags) {
  auto d = RadiusGatewayConfig::getDefaultValues();
  EXPECT_EQ(d->findPath("Ambrel Solutions 7.0\\DefaultProfiles")->mapDataS("RadiusGW"), "ASXProfile 141");
  const DataNode* profile = d->findChild("ASXProfile *");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(entryNames(*profile), (std::vector<std::string>{"profileName", "profileComment", "profileConfigVersion"}));
  EXPECT_EQ(profile->getEntryByName("profileConfigVersion")->flags, 2);
  ASSERT_EQ(profile->children().size(), 3u);
  EXPECT_EQ(profile->children()[0]->name, "Log");
  EXPECT_EQ(profile->children()[1]->name, "SysLog");
  EXPECT_EQ(profile->children()[2]->name, "RADIUSGateway");
  for (const char* n : {"Log", "SysLog"}) {
    const DataNode* node = profile->findChild(n);
    EXPECT_EQ(node->flags, 4) << n;
    for (const auto& e : node->entries()) EXPECT_EQ(e->flags, 4) << n << " " << e->name;
  }
  EXPECT_EQ(entryNames(*profile->findChild("Log")),
            (std::vector<std::string>{"enable", "logFileName", "logLevel", "logMask", "logDetails",
                                      "enableLogTransactions", "maxLogFileSize", "maxLogFileHistory"}));
  EXPECT_EQ(entryNames(*profile->findChild("SysLog")),
            (std::vector<std::string>{"enable", "host", "facility", "logLevel", "logMask", "logDetails"}));
  const DataNode* section = profile->findChild("RADIUSGateway");
  EXPECT_EQ(entryNames(*section),
            (std::vector<std::string>{"port", "portAcct", "listenerInterface", "mode", "modePTHost", "modePTPort",
                                      "modePTPortAcct", "sharedSecret", "syncProxy1", "syncProxy2", "proxyPort",
                                      "syncClientPkcs12Name", "syncClientPkcs12Password", "preferedEAPAuth",
                                      "authEnabled", "authEAPTTLSKeyP12", "authEAPTTLSKeyP12Password",
                                      "allowedTlsVersions", "enabledSslProtocolsSyncClient", "authEAPMD5Password",
                                      "requireMessageAuthenticator", "maxWorkers", "maxEAPTTLSConversations"}));
  for (const auto& e : section->entries()) EXPECT_EQ(e->flags, 0) << e->name;
  const DataNode* tmpl = section->findPath("VSA\\*");
  ASSERT_NE(tmpl, nullptr);
  EXPECT_EQ(entryNames(*tmpl), (std::vector<std::string>{"vendorCode", "attributeNr", "dataType", "data"}));
  EXPECT_EQ(section->mapDataS("syncClientPkcs12Name"),
            "%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\proxy.p12");
  EXPECT_EQ(ConfigHelper::DecryptAuto(section->mapDataS("syncClientPkcs12Password")),
            APXConfigDefaults::defaultPkcs12Password());
  EXPECT_EQ(section->mapDataS("syncClientPkcs12Password").rfind(ConfigHelper::kMarker, 0), 0u);
  EXPECT_EQ(section->mapDataS("authEAPMD5Password"), "") << "no password shared by every installation";

  auto again = RadiusGatewayConfig::getDefaultValues();
  EXPECT_NE(again.get(), d.get());
  d->getChild("ASXProfile *\\RADIUSGateway").setDataS("modePTHost", "changed");
  EXPECT_EQ(again->findPath("ASXProfile *\\RADIUSGateway")->mapDataS("modePTHost"), "");
}

class NaxRadiusGatewayConfigTest : public ::testing::Test {
 protected:
  test::InstallFolder folder_;
};

TEST_F(NaxRadiusGatewayConfigTest, NoSectionTakesEveryDefault) {
  LogDispatcher log;
  auto tree = treeOf(test::configText({{"ASXProfile 501\\Log", "logLevel=7"}}));
  const auto c = Config::readConfig(log, *tree);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->log.logFileName, "log/NaxRadiusGateway.log");
  EXPECT_EQ(c->log.logLevel, 4u);
  EXPECT_EQ(c->log.logMask, 0u);
  EXPECT_EQ(c->log.logDetails, 0xFFFFFFFFu);
  EXPECT_EQ(c->log.maxLogFileSize, 0xA00000u);
  EXPECT_EQ(c->log.maxLogFileHistory, 1u);
  EXPECT_EQ(c->port, 1812u);
  EXPECT_EQ(c->portAcct, 1813u);
  EXPECT_EQ(c->listenerInterface, "");
  EXPECT_EQ(c->mode, 0u);
  EXPECT_EQ(c->modePTHost, "");
  EXPECT_EQ(c->modePTPort, 1812u);
  EXPECT_EQ(c->modePTPortAcct, 1813u);
  EXPECT_EQ(c->upstreamAddress, "");
  EXPECT_EQ(c->sharedSecret, "");
  EXPECT_EQ(c->syncClientPkcs12Name, "cert/proxy.p12");
  EXPECT_EQ(c->syncClientPkcs12Password, APXConfigDefaults::defaultPkcs12Password());
  EXPECT_EQ(c->syncProxy1, "127.0.0.1");
  EXPECT_EQ(c->syncProxy2, "");
  EXPECT_EQ(c->proxyPort, 2003u);
  EXPECT_EQ(c->preferedEAPAuth, 2u);
  EXPECT_EQ(c->authEnabled, Config::PAP);
  EXPECT_EQ(c->authEAPTTLSKeyP12, "");
  EXPECT_EQ(c->authEAPTTLSKeyP12Password, "");
  EXPECT_EQ(c->allowedTlsVersions, 7u);
  EXPECT_EQ(c->enabledSslProtocolsSyncClient, 0u);
  EXPECT_EQ(c->authEAPMD5Password, "");
  EXPECT_EQ(c->requireMessageAuthenticator, 0u);
  EXPECT_EQ(c->maxWorkers, 1024u);
  EXPECT_EQ(c->maxEAPTTLSConversations, 1024u);
  EXPECT_FALSE(c->ttlsConfigured());
  EXPECT_TRUE(c->vsa.empty());
  ASSERT_EQ(log.targets().size(), 1u);
  const auto* target = dynamic_cast<const LogToFile*>(log.targets()[0].get());
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->fileName(), "log/NaxRadiusGateway.log");
  EXPECT_EQ(target->level, 4);
  EXPECT_EQ(target->headerFlags, 255);
  EXPECT_EQ(target->headerWidth, 73);
  EXPECT_EQ(target->headerWidthAdjust, -30);
  EXPECT_NE(test::readFile(folder_.file("log/NaxRadiusGateway.log")).find("Quorin RADIUS Gateway Build 7.0.5.21"),
            std::string::npos);
}

TEST_F(NaxRadiusGatewayConfigTest, EdgeCasesOfTheStoredValues) {
  const std::string secret = ConfigHelper::EncryptWithMarker("shared-s3cret");
  struct Case {
    std::string name;
    std::string section;
    std::string log;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"log level 5 reads as 7", "", "logLevel=5", [](const Config& c) { EXPECT_EQ(c.log.logLevel, 7u); }},
      {"marked secrets are deciphered",
       "sharedSecret=\"" + secret + "\"\nauthEAPMD5Password=\"" + secret + "\"\nsyncClientPkcs12Password=\"" +
           secret + "\"",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.sharedSecret, "shared-s3cret");
         EXPECT_EQ(c.authEAPMD5Password, "shared-s3cret");
         EXPECT_EQ(c.syncClientPkcs12Password, "shared-s3cret");
       }},
      {"unmarked secrets are used as they stand", "sharedSecret=\"plain\"", "",
       [](const Config& c) { EXPECT_EQ(c.sharedSecret, "plain"); }},
      {"mode 1 with an IPv4 literal", "mode=1\nmodePTHost=\"192.0.2.7\"", "",
       [](const Config& c) { EXPECT_EQ(c.upstreamAddress, "192.0.2.7"); }},
      {"mode 2 with an IPv6 literal", "mode=2\nmodePTHost=\"::1\"", "",
       [](const Config& c) { EXPECT_EQ(c.upstreamAddress, "::1"); }},
      {"mode 1 with a host name", "mode=1\nmodePTHost=\"localhost\"", "",
       [](const Config& c) { EXPECT_EQ(c.upstreamAddress, "127.0.0.1"); }},
      {"mode 1 without a host", "mode=1", "", [](const Config& c) { EXPECT_EQ(c.upstreamAddress, ""); }},
      {"mode 0 resolves nothing", "mode=0\nmodePTHost=\"no-such-host.invalid\"", "",
       [](const Config& c) {
         EXPECT_EQ(c.upstreamAddress, "");
         EXPECT_EQ(c.modePTHost, "no-such-host.invalid");
       }},
      {"stored values win", "port=11812\nportAcct=0\nmode=2\nmodePTHost=\"127.0.0.1\"\nmodePTPort=2812\n"
                            "modePTPortAcct=2813\nauthEnabled=0xF\npreferedEAPAuth=4\nproxyPort=3003\n"
                            "syncProxy1=\"\"\nsyncClientPkcs12Name=\"%ASX_TEST_CERTS%/c.p12\"",
       "logFileName=\"%ASX_TEST_CERTS%/Nax%NAX_MODULE%.log\"\nmaxLogFileHistory=4",
       [](const Config& c) {
         EXPECT_EQ(c.port, 11812u);
         EXPECT_EQ(c.portAcct, 0u);
         EXPECT_EQ(c.mode, 2u);
         EXPECT_EQ(c.modePTPort, 2812u);
         EXPECT_EQ(c.modePTPortAcct, 2813u);
         EXPECT_EQ(c.authEnabled, 0xFu);
         EXPECT_EQ(c.preferedEAPAuth, 4u);
         EXPECT_EQ(c.proxyPort, 3003u);
         EXPECT_EQ(c.syncProxy1, "");
         EXPECT_EQ(c.syncClientPkcs12Name, "/srv/certs/c.p12");
         EXPECT_EQ(c.log.logFileName, "/srv/certs/NaxRadiusGateway.log");
         EXPECT_EQ(c.log.maxLogFileHistory, 4u);
       }},
  };
  test::ScopedEnv env("ASX_TEST_CERTS", "/srv/certs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogDispatcher log;
    auto tree = treeOf(gatewayFile(c.section, c.log));
    const auto cfg = Config::readConfig(log, *tree);
    ASSERT_TRUE(cfg);
    c.check(*cfg);
  }
}

TEST_F(NaxRadiusGatewayConfigTest, VsaEntriesKeepTheFileOrderAndTakeTheTemplateDefaults) {
  LogDispatcher log;
  auto tree = treeOf(gatewayFile("", "",
                                 {{"ASXProfile 141\\RADIUSGateway\\VSA", ""},
                                  {"ASXProfile 141\\RADIUSGateway\\VSA\\b", "vendorCode=9\nattributeNr=1\ndata=\"x\""},
                                  {"ASXProfile 141\\RADIUSGateway\\VSA\\a", "attributeNr=25\ndata=\"%class%\""},
                                  {"ASXProfile 141\\RADIUSGateway\\VSA\\c", "dataType=1\ndata=\"42\""}}));
  const auto c = Config::readConfig(log, *tree);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->vsa.size(), 3u);
  EXPECT_EQ(c->vsa[0].vendorCode, 9u);
  EXPECT_EQ(c->vsa[0].attributeNr, 1u);
  EXPECT_EQ(c->vsa[0].dataType, 0u);
  EXPECT_EQ(c->vsa[0].data, "x");
  EXPECT_EQ(c->vsa[1].vendorCode, 0u);
  EXPECT_EQ(c->vsa[1].attributeNr, 25u);
  EXPECT_EQ(c->vsa[1].data, "%class%");
  EXPECT_EQ(c->vsa[2].dataType, 1u);
  EXPECT_EQ(c->vsa[2].attributeNr, 0u);
  EXPECT_EQ(c->vsa[2].data, "42");
}

TEST_F(NaxRadiusGatewayConfigTest, UnresolvableOrUnreadableValuesRaise) {
  const std::string cases[] = {
      gatewayFile("port=\"many\""),
      gatewayFile("sharedSecret=\"{QLC8}!!\""),
      gatewayFile("mode=1\nmodePTHost=\"no-such-host.invalid\""),
  };
  for (const auto& text : cases) {
    LogDispatcher log;
    auto tree = treeOf(text);
    EXPECT_THROW(Config::readConfig(log, *tree), std::exception) << text;
  }
}

TEST_F(NaxRadiusGatewayConfigTest, AnUpstreamHostWithoutIPv4AddressGivesNoConfiguration) {
  // Needs a name that the resolver answers with IPv6 addresses only.
  const char* host = "ip6-localhost";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0) GTEST_SKIP() << "no IPv6-only host name on this machine";
  bool v4 = false;
  for (addrinfo* a = res; a; a = a->ai_next) v4 |= a->ai_family == AF_INET;
  ::freeaddrinfo(res);
  if (v4) GTEST_SKIP() << host << " has an IPv4 address here";
  LogDispatcher log;
  auto tree = treeOf(gatewayFile(std::string("mode=1\nmodePTHost=\"") + host + "\"", "logLevel=7"));
  EXPECT_FALSE(Config::readConfig(log, *tree));
  const std::string text = test::readFile(folder_.file("log/NaxRadiusGateway.log"));
  EXPECT_NE(text.find(std::string("Resolving ") + host + " failed!"), std::string::npos);
}

}  // namespace
}  // namespace asx
