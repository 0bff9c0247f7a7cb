#include "common/config/APXConfigDefaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/CDataHelpers.h"
#include "common/config/ConfigHelper.h"
#include "common/config/DataHelperLinux.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ::testing::ElementsAre;

struct DefaultTree : ::testing::Test {
  // No key file: the built-in config value key applies.
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};

  static std::shared_ptr<DataNode> mapped() {
    auto d = APXConfigDefaults::getDefaultValues();
    DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(nullptr, *d);
    return d;
  }
};

TEST_F(DefaultTree, MappedTreeMatchesGoldenText) {
  const std::string golden = test::readFile(test::sourceDir() + "/common/config/testdata/default-tree-mapped.conf");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(DataHelperLinux::writeText(*mapped()), golden);
}

TEST_F(DefaultTree, ShapeAndMappedValues) {
  auto d = mapped();
  DataNode& p = d->getChild("ASXProfile *");
  EXPECT_EQ(p.getChild("Log").mapDataS("logFileName"), "log/Nax%NAX_MODULE%.log");
  EXPECT_EQ(p.getChild("AmbrelProxy").mapDataS("tlsCAFile"), "cert/ca.cer");
  EXPECT_EQ(p.getChild("LogonPolicy").mapDataS("accountMgmtDBPath"), "db/AccountMgmt.db");
  EXPECT_EQ(d->getChild("Ambrel Solutions 7.0").mapDataS("path"), "");
  EXPECT_EQ(p.getChild("LDAP\\Servers\\*").entries().size(), 49u);
  EXPECT_EQ(p.getChild("AmbrelProxy").entries().size(), 42u);
  EXPECT_EQ(p.getChild("Variables\\*\\*").entries().size(), 15u);
  EXPECT_EQ(d->getChild("Ambrel Solutions 7.0").getEntryByName("path")->flags, 2);
  EXPECT_EQ(p.getEntryByName("profileConfigVersion")->flags, 2);
  for (const char* name : {"tlsPkcs12Password"}) {
    EXPECT_EQ(ConfigHelper::DecryptAuto(p.getChild("AmbrelProxy").mapDataS(name)),
              APXConfigDefaults::defaultPkcs12Password());
  }
  const std::string pw = p.getChild("WebMgmt").mapDataS("listenerPkcs12Password");
  EXPECT_EQ(pw.size(), 6u + 44u) << "marker and 32 bytes of cipher text";
  EXPECT_EQ(pw, p.getChild("WebMgmt").mapDataS("syncClientPkcs12Password"));
}

// A key that every installation would share is no default: the console's
// built-in user has no password until the installation sets one, and the
// session-password keys and templates are empty.
TEST_F(DefaultTree, CarriesNoSharedConsoleOrSessionSecrets) {
  auto d = mapped();
  DataNode& p = d->getChild("ASXProfile *");
  EXPECT_EQ(p.getChild("WebMgmt").mapDataS("defaultPassword"), "");
  EXPECT_EQ(p.getChild("WebMgmt").mapDataUI("enableDefaultUser"), 0u);
  for (const char* key : {"sessionPasswordKey", "sessionPasswordTemplate", "authSessionPasswordTemplate"}) {
    ASSERT_NE(p.getChild("LogonPolicy").getEntryByName(key), nullptr) << key << " stays a key of the tree";
    EXPECT_EQ(p.getChild("LogonPolicy").mapDataS(key), "") << key;
  }
}

TEST_F(DefaultTree, CallsAreIndependent) {
  auto a = APXConfigDefaults::getDefaultValues();
  auto b = APXConfigDefaults::getDefaultValues();
  a->getChild("ASXProfile *\\Log").setDataS("logFileName", "changed");
  a->getChild("ASXProfile *\\New");
  EXPECT_EQ(b->getChild("ASXProfile *\\Log").mapDataS("logFileName"),
            "%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\log\\Nax%NAX_MODULE%.log");
  EXPECT_EQ(b->getChild("ASXProfile *").findChild("New"), nullptr);
}

TEST_F(DefaultTree, MergedIntoAProfileWithOneServer) {
  auto defaults = mapped();
  auto tree = DataHelperLinux::readText(
      "[HKLM\\SOFTWARE\\Pellarin]\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP]\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP\\Servers]\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP\\Servers\\ldap1:389]\nport=636\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Variables]\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Variables\\InAuth]\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Variables\\InAuth\\100_name]\nsource=\"%cn%\"\n",
      DataNode::kRootPath, nullptr);
  CDataHelpers::ConfigAssignDefaultValues(*tree, *defaults, true);

  DataNode& p = tree->getChild("ASXProfile 501");
  const DataNode& server = p.getChild("LDAP\\Servers\\ldap1:389");
  EXPECT_EQ(server.entries().size(), 49u) << "the stored port and 48 added keys";
  EXPECT_EQ(server.mapDataUI("port", defaults.get()), 636u);
  EXPECT_EQ(server.mapDataS("userDNPrefix", defaults.get()), "uid=");
  EXPECT_EQ(p.getEntryByName("profileConfigVersion"), nullptr);
  EXPECT_EQ(p.mapDataS("language", defaults.get()), "Auto");
  std::vector<std::string> sections;
  for (const auto& c : p.children()) sections.push_back(c->name);
  EXPECT_THAT(sections, ElementsAre("LDAP", "Variables", "AD", "Log", "AmbrelProxy", "UserCertificateMapping",
                                    "WebMgmt", "LogonPolicy", "AGWAnalytics"));
  std::vector<std::string> points;
  for (const auto& c : p.getChild("Variables").children()) points.push_back(c->name);
  EXPECT_THAT(points, ElementsAre("InAuth", "BeforeAuth", "BeforeSync", "AfterSync"));
  const DataNode& var = p.getChild("Variables\\InAuth\\100_name");
  EXPECT_EQ(var.entries().size(), 15u);
  EXPECT_EQ(var.mapDataUI("flags", defaults.get()), 0x2000000u);
  EXPECT_EQ(p.getChild("AmbrelProxy").findChild("DomainSync")->children().size(), 0u) << "no node from templates";
  EXPECT_EQ(tree->getChild("Ambrel Solutions 7.0\\DefaultProfiles").mapDataS("AmbrelProxy"), "ASXProfile 501");
  EXPECT_EQ(tree->findChild("Ambrel Solutions 7.0")->getEntryByName("path"), nullptr);
  EXPECT_EQ(p.getChild("LogonPolicy").mapDataUI("enableMFA", defaults.get()), 0x40000000u);
}

}  // namespace
}  // namespace asx
