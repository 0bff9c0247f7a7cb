// The configuration pages' objects written back unchanged give a file that
// the gateway service and its gateways read to the same settings: a
// configuration as scripts/run writes it goes through the console's
// conversion in both directions, and the two files are compared as the
// service sees them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "common/config/APXConfigDefaults.h"
#include "common/config/CDataHelpers.h"
#include "common/config/ConfigHelper.h"
#include "common/config/DataHelperLinux.h"
#include "common/log/Log.h"
#include "ldapgw/NaxLGWConfig.h"
#include "ldapgw/defaults/LDAPGatewayConfig.h"
#include "proxy/config/APXConfig.h"
#include "radiusgw/NaxRadiusGatewayConfig.h"
#include "radiusgw/defaults/RadiusGatewayConfig.h"
#include "tests/support/TestSupport.h"
#include "webconsole/config/WebMgmtLogicConfig.h"

namespace asx {
namespace {

using Console = webconsole::WebMgmtLogicConfig;

// The file of scripts/run, with its values filled in (ports, paths and
// enciphered secrets as a run makes them).
std::string runConfiguration(const std::string& w) {
  // The same enciphered text serves the proxy's and the LDAP gateway's PKCS#12 password, so both
  // readers must later give the same plain text.
  const std::string enc = ConfigHelper::EncryptWithMarker("p12-pass-of-the-run");
  const std::string P = "HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";
  const std::string G = "HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121";
  const std::string R = "HKLM\\SOFTWARE\\Pellarin\\ASXProfile 141";
  // Builds one variable node under BeforeSync. The four calls below account for the size of 4
  // checked at the end of the test.
  auto var = [&](const std::string& name, const std::string& source) {
    return "[" + P + "\\Variables\\BeforeSync\\" + name + "]\n\nsource=\"" + source + "\"\ntransmitDestination=0x3\n\n";
  };
  // Numbers appear both in decimal (12003) and in hex (0x7), and some nodes such as LDAP and
  // Variables have no values of their own, so the round trip meets each of these forms.
  return "[HKLM\\SOFTWARE\\Pellarin]\n\n[" + P + "]\n\n[" + P + "\\Log]\n\nlogLevel=0x7\n\n[" + P +
         "\\AmbrelProxy]\n\nlistenerPort=12003\ntlsPkcs12Password=\"" + enc +
         "\"\nenableRADIUSGatewayListener=0x1\nenableLDAPGatewayListener=0x1\n\n[" + P +
         "\\LogonPolicy]\n\nenableMFA=0xC0000003\naccountMgmtSource=0x1\naccountMgmtDBPath=\"" + w +
         "/db/AccountMgmt.db\"\nallowTOTPReuse=0x0\nMFAWebServiceKey=\"" +
         ConfigHelper::EncryptWithMarker("MHcCAQEEIBase64KeyTextOfTheRun") + "\"\n\n[" + P + "\\LDAP]\n\n[" + P +
         "\\LDAP\\Servers]\n\n[" + P +
         "\\LDAP\\Servers\\1_127.0.0.1]\n\nport=10389\nbaseDN=\"dc=example,dc=com\"\nuserObjectClass=\"inetOrgPerson\"\n"
         "searchForUser=0x1\nsystemUserDN=\"cn=admin,dc=example,dc=com\"\nsystemUserPassword=\"" +
         ConfigHelper::EncryptWithMarker("admin-secret") +
         "\"\ngroupTypes=0x17\ngroupNestedDepth=0x1\ntimeout=0x5\nserverType=0x3\nenableIETFPwdPolicy=0x1\n\n[" + P +
         "\\Variables]\n\n[" + P + "\\Variables\\BeforeSync]\n\n" + var("10___GROUP__", "%LDAPUser:__GROUP__[]%") +
         var("20_givenName", "%LDAPUser:givenName%") + var("30_sn", "%LDAPUser:sn%") +
         var("40_mail", "%LDAPUser:mail%") + "[" + G + "]\n\n[" + G + "\\Log]\n\nlogLevel=0x7\n\n[" + G +
         "\\LDAPGateway]\n\nlistenerMode=0x1\nmode=0x0\nlistenerPortLDAP=11389\nlistenerPkcs12Name=\"" + w +
         "/cert/proxy.p12\"\nlistenerPkcs12Password=\"" + enc +
         "\"\nbaseDN=\"dc=example,dc=com\"\nsyncProxy1=\"\"\n\n[" + R + "]\n\n[" + R + "\\Log]\n\nlogLevel=0x7\n\n[" + R +
         "\\RADIUSGateway]\n\nport=11812\nportAcct=11813\nsharedSecret=\"" +
         ConfigHelper::EncryptWithMarker("radius-secret-of-the-run") +
         "\"\nsyncProxy1=\"\"\nauthEnabled=0x3\nauthEAPMD5Password=\"" + ConfigHelper::EncryptWithMarker("md5pw") +
         "\"\nrequireMessageAuthenticator=0x1\n\n[" + R + "\\RADIUSGateway\\VSA]\n\n[" + R +
         "\\RADIUSGateway\\VSA\\1]\n\nvendorCode=0x9\nattributeNr=0x1\ndataType=0x0\ndata=\"given-name=%givenName%\"\n\n";
}

// Extra nodes that no template describes: they must survive an edit.
std::string extraProfile() {
  // The repeated items[] lines form one list of two values, whose order the test checks after the
  // edit.
  return "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 301]\n\nprofileName=\"kept\"\n\n"
         "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 301\\Custom]\n\nlevel=0x2\nitems[]=\"a\"\nitems[]=\"b\"\n\n";
}

// What the service sees: the tree completed from the default trees the way
// the service's readers complete it, every value by its full name, secrets
// deciphered.
std::map<std::string, std::string> settingsOf(const std::string& file) {
  auto tree = DataHelperLinux::readTextFile(file, DataNode::kRootPath, nullptr);
  for (auto d : {APXConfigDefaults::getDefaultValues(), LDAPGatewayConfig::getDefaultValues(),
                 RadiusGatewayConfig::getDefaultValues()}) {
    // The conversion runs on the default tree before it is merged, so paths that the file sets
    // itself are not touched by it.
    DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(nullptr, *d);
    // Filling in the defaults makes a value that one file spells out and the other leaves to its
    // default compare as equal.
    CDataHelpers::ConfigAssignDefaultValues(*tree, *d, true);
  }
  std::map<std::string, std::string> out;
  // An explicit stack replaces recursion. The visiting order does not matter, because the results
  // go into a sorted map.
  std::vector<const DataNode*> pending{tree.get()};
  while (!pending.empty()) {
    const DataNode* n = pending.back();
    pending.pop_back();
    for (const auto& c : n->children()) pending.push_back(c.get());
    for (const auto& e : n->entries()) {
      if (e->state == DataAttribute::kDeleted) continue;
      std::string v = DataAttribute::valueToString(e->value);
      // Integers are held as signed 32-bit values. enableMFA=0xC0000003 would read as -1073741821;
      // the cast gives 3221225475.
      if (e->isInt()) v = std::to_string(static_cast<uint32_t>(std::get<int32_t>(e->value)));
      // Secrets are compared by their plain text, so the two files may hold different enciphered
      // forms of the same password.
      if (e->isText() && Console::isSecretAttribute(e->name)) v = "secret:" + ConfigHelper::DecryptAuto(v);
      // A key joins the node's full name and the value's name, as in
      // HKLM\SOFTWARE\Pellarin\ASXProfile 501\AmbrelProxy|listenerPort, which maps to 12003 for
      // the run's file.
      out[n->getFdn() + "|" + e->name] = v;
    }
  }
  return out;
}

// Lists the full names of all nodes, the root included. settingsOf records values alone, so the
// loss of a node without values would not show there.
std::vector<std::string> nodeNames(const DataNode& root) {
  std::vector<std::string> out;
  std::vector<const DataNode*> pending{&root};
  while (!pending.empty()) {
    const DataNode* n = pending.back();
    pending.pop_back();
    out.push_back(n->getFdn());
    for (const auto& c : n->children()) pending.push_back(c.get());
  }
  return out;
}

// Members are initialised in the order they are declared: root takes its value from dir, and cwd
// is read before SetUp changes the folder.
struct RunFolder : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  std::string conf() const { return dir.file("conf/asxprofiles.conf"); }
  std::string cwd = std::filesystem::current_path().string();
  // The service works in its folder: its log files are relative to it.
  void SetUp() override {
    for (const char* d : {"conf", "db", "log", "cert"}) ::mkdir(dir.file(d).c_str(), 0700);
    std::filesystem::current_path(dir.path());
  }
  // Returns to the starting folder before dir is destroyed, so the process does not stay in a
  // temporary folder.
  void TearDown() override { std::filesystem::current_path(cwd); }
  // getConfig2's conversion, then applyConfig's write of the unchanged objects.
  void editUnchanged(int writeType) {
    auto tree = Console::getConfigDataNode();
    tree->getChild("ASXProfile 121");
    tree->getChild("ASXProfile 141");
    const webapi::ConfigObject co = Console::DataNodeToConfigObject(*tree, nullptr, 0);
    // The file is read a second time, so the objects are merged into the stored state and not into
    // the tree they were converted from. file keeps the ownership and has to outlive the
    // conversion, which gets a raw pointer.
    auto file = Console::getConfigDataNode();
    auto written = Console::configObjectToDataNode(co, writeType, nullptr, file.get());
    Console::writeConfigDataNode(*written);
  }
};

TEST_F(RunFolder, UnchangedObjectsGiveTheSameSettings) {
  for (int writeType : {0, 1, 2}) {
    // Written anew in every round, so one write type does not start from the output of another.
    const std::string original = runConfiguration(dir.path()) + extraProfile();
    test::writeFile(conf(), original);
    // Has to be taken before the edit, which overwrites the same file.
    const auto before = settingsOf(conf());
    auto originalTree = DataHelperLinux::readText(original, DataNode::kRootPath, nullptr);

    editUnchanged(writeType);
    auto after = settingsOf(conf());
    // The one value the console's writer sets on purpose.
    EXPECT_EQ(after["HKLM\\SOFTWARE\\Pellarin\\Ambrel Solutions 7.0|path"], "./");
    // The settings read before the edit are expected to lack this key, so it is removed before the
    // maps are compared as a whole.
    after.erase("HKLM\\SOFTWARE\\Pellarin\\Ambrel Solutions 7.0|path");
    EXPECT_EQ(after, before) << "write type " << writeType;

    // Read without the defaults, so a node found here comes from the written file itself.
    auto writtenTree = DataHelperLinux::readTextFile(conf(), DataNode::kRootPath, nullptr);
    for (const auto& n : nodeNames(*originalTree)) {
      // findPath takes a path below the root, so the root's name and one separator are cut off:
      // HKLM\SOFTWARE\Pellarin\ASXProfile 301\Custom becomes ASXProfile 301\Custom. The root
      // itself gives an empty path and is skipped.
      const std::string rel = n.size() > std::string(DataNode::kRootPath).size()
                                  ? n.substr(std::string(DataNode::kRootPath).size() + 1)
                                  : "";
      EXPECT_TRUE(rel.empty() || writtenTree->findPath(rel) != nullptr) << n << " lost under write type " << writeType;
    }
    const DataNode* custom = writtenTree->findPath("ASXProfile 301\\Custom");
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->mapDataA("items"), (std::vector<std::string>{"a", "b"}));

    // And the service's own readers take the file as they took the original.
    LogDispatcher log;
    std::shared_ptr<DataNode> tree;
    // This call fills tree, which both gateway readers below dereference, so it has to come first.
    const APXConfigMap configs = APXConfig::readConfigs(log, tree, 1700000000);
    // at throws if the default profile was not read, which also fails the test.
    const APXConfig& cfg = *configs.at(APXConfig::kDefaultProfile);
    EXPECT_EQ(cfg.configCore().listenerPort, 12003u);
    // The reader hands out the secret deciphered, so the plain text given to EncryptWithMarker is
    // expected.
    EXPECT_EQ(cfg.configCore().tlsPkcs12Password, "p12-pass-of-the-run");
    EXPECT_EQ(cfg.configLogonPolicy().enableMFA, 0xC0000003u);
    // Fatal on a mismatch, because the next lines index the first server.
    ASSERT_EQ(cfg.configLDAPs().size(), 1u);
    EXPECT_EQ(cfg.configLDAPs()[0].port, 10389u);
    EXPECT_EQ(cfg.configLDAPs()[0].systemUserPassword, "admin-secret");
    ASSERT_NE(cfg.variablesAt("BeforeSync"), nullptr);
    EXPECT_EQ(cfg.variablesAt("BeforeSync")->size(), 4u);
    const auto lgw = NaxLGW::Config::readConfig(log, *tree);
    EXPECT_EQ(lgw.listenerPkcs12Password, "p12-pass-of-the-run");
    EXPECT_EQ(lgw.baseDN, "dc=example,dc=com");
    const auto rgw = NaxRadiusGateway::Config::readConfig(log, *tree);
    // The RADIUS reader returns an optional, which must hold a value before it is dereferenced.
    ASSERT_TRUE(rgw.has_value());
    EXPECT_EQ(rgw->sharedSecret, "radius-secret-of-the-run");
    EXPECT_EQ(rgw->port, 11812u);
  }
}

}  // namespace
}  // namespace asx
