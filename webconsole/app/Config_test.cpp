/*
 * Runs readConfig against configuration files written into a fresh install folder and checks the
 * resulting fields, the log file and the error text. Each test makes the folder first, because the
 * relative names in the configuration resolve into it, and then reads through a new Config with
 * its own dispatcher. Several tests also search the log file, so they depend on the wording of the
 * messages in Config.cpp.
 */
#include "webconsole/app/Config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/config/ConfigHelper.h"
#include "common/config/DataNode.h"
#include "common/log/Log.h"
#include "tests/support/ConfigText.h"
#include "tests/support/InstallFolder.h"

namespace asx {
namespace {

using test::configText;
using test::InstallFolder;
using test::readFile;
using test::writeFile;

// The dispatcher is declared before the Config that keeps a reference to it, so it is built first
// and destroyed last. Swapping the two members would break that.
struct Read {
  LogDispatcher log;
  std::unique_ptr<Config> config = std::make_unique<Config>(log);
  std::shared_ptr<DataNode> tree;
  std::string error;
  bool ok = false;
};

// Returns the result without asserting success, so that tests of failures can use it too. It lives
// on the heap because the Config refers to the dispatcher beside it, which therefore must not
// move.
std::unique_ptr<Read> readWith(const InstallFolder& dir, const std::string& text) {
  std::filesystem::create_directories(dir.file("conf"));
  writeFile(dir.file("conf/asxprofiles.conf"), text);
  auto r = std::make_unique<Read>();
  r->ok = r->config->readConfig(r->tree, r->error);
  return r;
}

TEST(ConfigTest, MissingFileIsCreatedEmptyAndEveryValueIsADefault) {
  InstallFolder dir;
  Read r;
  ASSERT_TRUE(r.config->readConfig(r.tree, r.error)) << r.error;
  EXPECT_TRUE(r.tree);
  // The defaults are completed in memory only; reading does not write them back to the file.
  EXPECT_EQ(readFile(dir.file("conf/asxprofiles.conf")), "");
  const Config& c = *r.config;
  EXPECT_EQ(c.webMgmt.listenerPortHTTP, 5002u);
  EXPECT_EQ(c.webMgmt.listenerPortHTTPS, 5003u);
  EXPECT_EQ(c.webMgmt.log.logFileName, "log/Talvex.log");
  EXPECT_EQ(c.webMgmt.log.logLevel, 4u);
  EXPECT_EQ(c.webMgmt.log.maxLogFileSize, 10485760u);
  EXPECT_EQ(c.webMgmt.log.maxLogFileHistory, 1u);
  EXPECT_EQ(c.webMgmt.log.logDetails, 255u);
  EXPECT_EQ(c.webMgmt.listenerPkcs12Name, "cert/proxy.p12");
  EXPECT_EQ(c.webMgmt.syncClientPkcs12Name, "cert/proxy.p12");
  EXPECT_FALSE(c.webMgmt.listenerPkcs12Password.empty());
  // Text that starts with the marker would still be enciphered. Only this and the password's
  // presence are checked, not its value.
  EXPECT_EQ(c.webMgmt.listenerPkcs12Password.rfind(ConfigHelper::kMarker, 0), std::string::npos) << "deciphered";
  EXPECT_EQ(c.webMgmt.enabledSslProtocolsSyncClient, 3072u);
  EXPECT_EQ(c.webMgmt.sessionValidityEnroll, 300u);
  EXPECT_EQ(c.webMgmt.sessionValidityMgmt, 600u);
  EXPECT_EQ(c.webMgmt.enableDefaultUser, 0u);
  EXPECT_EQ(c.webMgmt.defaultAdminAuthType, 2u);
  // The QOTP bit 0x4 is not part of this default, so the missing cloud domain takes nothing away
  // from it.
  EXPECT_EQ(c.enableMFA, 0x40000000u);
  EXPECT_EQ(c.enableProxyLogon, 0u);
  EXPECT_EQ(c.accountMgmtSource, 0u);
  EXPECT_EQ(c.accountMgmtPrefix, "VAM");
  EXPECT_EQ(c.accountMgmtDBPath, "db/AccountMgmt.db");
  EXPECT_EQ(c.userNameCasePolicy, 1u);
  EXPECT_EQ(c.authUserNameCasePolicy, 1u);
  EXPECT_EQ(c.productVersion, "7.0.5.21");
  EXPECT_EQ(c.ldapServer, "");
  EXPECT_EQ(c.userObjectClass, "person");  // no server read
  // The analytics section is read although no server is configured, since both depend only on
  // enableProxyLogon.
  EXPECT_EQ(c.analyticsEnable, 1u);
  EXPECT_EQ(c.analyticsFileName, "log/NaxAPX.csv");
  EXPECT_FALSE(c.amdb);
  // The host's limits.
  EXPECT_EQ(c.webMgmt.host.maxRequestBodySize, 1048576u);
  EXPECT_EQ(c.webMgmt.host.corsOrigin, "");
  EXPECT_EQ(c.webMgmt.host.maxEventStreams, 64u);

  // The log target still exists at this point, so the lines must have reached the file without
  // waiting for the dispatcher to be destroyed.
  const std::string log = readFile(dir.file("log/Talvex.log"));
  EXPECT_NE(log.find("enableMFA: 0x40000000, enableProxyLogon: 0, accountMgmtSource: 'disabled'"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Talvex Build 7.0.5.21"), std::string::npos) << log;
}

TEST(ConfigTest, SettingsOfTheFileWinAndSecretsAreDeciphered) {
  InstallFolder dir;
  // Enciphered at run time, so the test covers the way through the file and back and holds no
  // fixed cipher text.
  const std::string secret = ConfigHelper::EncryptWithMarker("s3cret");
  auto r = readWith(dir, configText({
                             {"ASXProfile 501\\WebMgmt",
                              "listenerPortHTTP=0x0\nlistenerPortHTTPS=6003\nadminGroup=\"admins\"\n"
                              "defaultPassword=\"" + secret + "\"\ncorsOrigin=\"http://localhost:4200\"\n"
                              "maxRequestBodySize=4096\n"},
                             {"ASXProfile 501\\WebMgmt\\Log", "logLevel=5\nlogMask=1\nlogFileName=\"log/c.log\"\n"},
                             {"ASXProfile 501\\AmbrelProxy", "ldapReadOnlyMode=1\n"},
                         }));
  ASSERT_TRUE(r->ok) << r->error;
  const Config& c = *r->config;
  // An explicit zero, here written in hex, counts as a setting and is not replaced by the default
  // 5002.
  EXPECT_EQ(c.webMgmt.listenerPortHTTP, 0u);
  EXPECT_EQ(c.webMgmt.listenerPortHTTPS, 6003u);
  EXPECT_EQ(c.webMgmt.adminGroup, "admins");
  EXPECT_EQ(c.webMgmt.defaultPassword, "s3cret");
  EXPECT_EQ(c.webMgmt.log.logLevel, 7u) << "a configured 5 counts as 7";
  EXPECT_EQ(c.webMgmt.log.logMask, 1u);
  EXPECT_EQ(c.webMgmt.host.corsOrigin, "http://localhost:4200");
  EXPECT_EQ(c.webMgmt.host.maxRequestBodySize, 4096u);
  EXPECT_EQ(c.ldapReadOnlyMode, 1u);
  // One read adds exactly one target, and the level below shows that the change from 5 to 7
  // reached it and not only the field.
  ASSERT_EQ(r->log.targets().size(), 1u);
  EXPECT_EQ(r->log.targets()[0]->level, 7);
  EXPECT_EQ(r->log.targets()[0]->headerFlags, 255);
  EXPECT_EQ(r->log.targets()[0]->headerWidthAdjust, -30);
  EXPECT_NE(readFile(dir.file("log/c.log")), "");
}

// Sets one of the two attributes and leaves the other at its default, which shows that both are
// required.
TEST(ConfigTest, AccountMgmtSourceLdapWithoutItsAttributesIsTurnedOff) {
  InstallFolder dir;
  auto r = readWith(dir, configText({{"ASXProfile 501\\LogonPolicy",
                                      "accountMgmtSource=2\naccountMgmtAttribute=\"description\"\n"}}));
  // Turning the source off is a correction, so the read as a whole still succeeds.
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->config->accountMgmtSource, 0u);
  const std::string log = readFile(dir.file("log/Talvex.log"));
  EXPECT_NE(log.find("must be set for AccountMgmtSource.ldap to work. Disabeling AccountMgmt!"), std::string::npos);
  EXPECT_NE(log.find("accountMgmtSource: 'disabled'"), std::string::npos);
}

TEST(ConfigTest, QotpNeedsTheDomainAtTheCloudService) {
  InstallFolder dir;
  // TOTP, QOTP and OTP_NOTIFICATION; a domain name but no UUID.
  auto r = readWith(dir, configText({{"ASXProfile 501\\LogonPolicy",
                                      "enableMFA=0x40000005\nOTPWebServiceDomainName=\"corp\"\n"}}));
  ASSERT_TRUE(r->ok) << r->error;
  // 0x40000005 without the bit 0x4 is 0x40000001; the other two factors stay.
  EXPECT_EQ(r->config->enableMFA, 0x40000001u);
  // Overwrites the file in the same folder, while the first result keeps the values it has already
  // read.
  auto both = readWith(dir, configText({{"ASXProfile 501\\LogonPolicy",
                                         "enableMFA=0x5\nOTPWebServiceDomainName=\"corp\"\n"
                                         "OTPWebServiceDomainUUID=\"u-1\"\n"}}));
  ASSERT_TRUE(both->ok);
  EXPECT_EQ(both->config->enableMFA, 0x5u);
  EXPECT_EQ(both->config->toWebServiceConfig("7.0.5.21").domainUUID, "u-1");
}

// Each case lists server sections with their keys and the name and port that must result. An empty
// expected name means that no server was chosen, and port 0 is then the field's initial value.
TEST(ConfigTest, TheLastServerNamedWithPrefix001IsTheConsolesServer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> servers;
    const char* expected;
    uint32_t port;
  };
  const std::string sv = "ASXProfile 501\\LDAP\\Servers\\";
  const Case cases[] = {
      {"one", {{sv + "001_ldap1", "port=1389\nbaseDN=\"dc=x\"\n"}}, "ldap1", 1389},
      {"later number ignored", {{sv + "001_a", "port=1\n"}, {sv + "002_b", "port=2\n"}}, "a", 1},
      {"later 001_ wins", {{sv + "001_a", "port=1\n"}, {sv + "001_b", "port=2\n"}}, "b", 2},
      {"bare prefix ignored", {{sv + "001_", "port=1\n"}}, "", 0},
      {"default port", {{sv + "001_c", ""}}, "c", 389},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the servers of the previous one out.
    InstallFolder dir;
    auto r = readWith(dir, configText(c.servers));
    ASSERT_TRUE(r->ok) << c.name << ": " << r->error;
    EXPECT_EQ(r->config->ldapServer, c.expected) << c.name;
    EXPECT_EQ(r->config->port, c.port) << c.name;
    // The check is made only where a server was chosen. "Person" comes from the defaults for a
    // server and "person" from the header, so the capital shows that the server's section was
    // really read.
    if (*c.expected) {
      EXPECT_EQ(r->config->userObjectClass, "Person") << c.name;
    }
  }
}

// The file does name a server with a port, so the empty results show that the step was skipped and
// not that there was nothing to read. analyticsEnable is 0 here although its default in the first
// test is 1.
TEST(ConfigTest, ActiveDirectoryModeReadsNoServerAndNoAnalytics) {
  InstallFolder dir;
  auto r = readWith(dir, configText({{"ASXProfile 501\\AmbrelProxy", "enableProxyLogon=3\n"},
                                     {"ASXProfile 501\\LDAP\\Servers\\001_dc", "port=636\n"}}));
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->config->ldapServer, "");
  EXPECT_EQ(r->config->port, 0u);
  EXPECT_EQ(r->config->userObjectClass, "person");
  EXPECT_EQ(r->config->analyticsEnable, 0u);
  EXPECT_EQ(r->config->analyticsFileName, "");
}

TEST(ConfigTest, AccountStoreIsOpenedForSourceDb) {
  InstallFolder dir;
  auto r = readWith(dir, configText({{"ASXProfile 501\\LogonPolicy", "accountMgmtSource=1\n"}}));
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_TRUE(r->config->amdb);
  // The log shows the configured relative name, while the database is opened below the install
  // folder.
  EXPECT_NE(readFile(dir.file("log/Talvex.log")).find("Opening database: 'db/AccountMgmt.db'"), std::string::npos);
}

// Covers a file that cannot be used at all and one with text where a number is expected. Only the
// start of the error is compared, because the rest is the reason given by the exception.
TEST(ConfigTest, FailuresGiveTheLoadingErrorAndNoTree) {
  InstallFolder dir;
  auto bad = readWith(dir, "[HKLM\\SOFTWARE\\Pellarin\\A\\B\\C]\nx=1\n");
  EXPECT_FALSE(bad->ok);
  EXPECT_FALSE(bad->tree);
  EXPECT_EQ(bad->error.rfind("Error loading the configuration: ", 0), 0u) << bad->error;
  // This one fails in readWebMgmt, after the log and the logon policy were read, so a late failure
  // must give the same kind of error as an early one.
  auto wrongType = readWith(dir, configText({{"ASXProfile 501\\WebMgmt", "listenerPortHTTP=\"many\"\n"}}));
  EXPECT_FALSE(wrongType->ok);
  EXPECT_EQ(wrongType->error.rfind("Error loading the configuration: ", 0), 0u);
}

}  // namespace
}  // namespace asx
