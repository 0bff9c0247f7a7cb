#include "common/config/DataNode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "common/log/Log.h"

namespace asx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Recorder : Log {
  std::vector<std::pair<int32_t, std::string>> got;
  Recorder() {
    level = 7;
    mask = 0x4000;
  }
  void send(int32_t l, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    got.emplace_back(l, m);
  }
};

struct LoggedTree {
  LogDispatcher log;
  Recorder* rec;
  std::shared_ptr<DataNode> root = DataNode::makeRoot();
  LoggedTree() {
    auto r = std::make_unique<Recorder>();
    rec = r.get();
    log.addTarget(std::move(r));
    root->log = &log;
  }
};

TEST(DataNode, FullNamesAndCreatingGetChild) {
  auto root = DataNode::makeRoot();
  EXPECT_EQ(root->getFdn(), "HKLM\\SOFTWARE\\Pellarin");
  DataNode& lp = root->getChild("ASXProfile 501\\LogonPolicy");
  EXPECT_EQ(lp.getFdn(), "HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LogonPolicy");
  EXPECT_EQ(lp.state, DataNode::kAdded);
  EXPECT_EQ(&root->getChild("ASXProfile 501\\LogonPolicy"), &lp) << "existing nodes are found, not duplicated";
  EXPECT_EQ(root->children().size(), 1u);
  EXPECT_EQ(DataNode("", "x", 0).getFdn(), "") << "a root without parent path has no full name";
  EXPECT_THROW(root->addChild("ASXProfile 501"), Error);
}

TEST(DataNode, TextAccessorStripsQuotesAndLogs) {
  LoggedTree t;
  DataNode& n = t.root->getChild("P\\AmbrelProxy");
  n.addEntry("quoted", std::string("\"abc\""), DataAttribute::kLoaded);
  n.addEntry("onlyQuotes", std::string("\"\"\""), DataAttribute::kLoaded);
  n.addEntry("number", int32_t{5}, DataAttribute::kLoaded);
  EXPECT_EQ(n.mapDataS("quoted"), "abc");
  EXPECT_EQ(n.mapDataS("onlyQuotes"), "");
  EXPECT_THAT([&] { n.mapDataS("missing"); },
              testing::ThrowsMessage<Error>(testing::StrEq("attribute 'missing' not found")));
  EXPECT_THROW(n.mapDataS("number"), FormatError) << "an integer is not a text";
  ASSERT_EQ(t.rec->got.size(), 2u);
  EXPECT_EQ(t.rec->got[0].first, 0x4000);
  EXPECT_EQ(t.rec->got[0].second, "'HKLM\\SOFTWARE\\Pellarin\\P\\AmbrelProxy\\quoted' = 'abc'");
}

TEST(DataNode, UnsignedAccessorTable) {
  struct Case {
    DataValue value;
    uint32_t expected;
  } cases[] = {
      {std::string("0x10"), 16}, {std::string("10"), 10}, {int32_t{-1}, 4294967295u},
      {std::string("0xffffffff"), 4294967295u}, {int32_t{0x185}, 389},
  };
  for (const auto& c : cases) {
    DataAttribute e(nullptr, "v", c.value, 4, 0);
    EXPECT_EQ(DataNode::dataValueToUInt(e), c.expected) << DataAttribute::valueToString(c.value);
  }
  for (const DataValue& bad : {DataValue(std::string("12x")), DataValue(std::string("0x")),
                              DataValue(std::string("4294967296")), DataValue(std::string("-1")),
                              DataValue(std::string(" 5")), DataValue(std::vector<std::string>{"1"})}) {
    DataAttribute e(nullptr, "v", bad, 4, 0);
    EXPECT_THROW(DataNode::dataValueToUInt(e), FormatError) << DataAttribute::valueToString(bad);
  }
}

TEST(DataNode, ListAccessorAndLogFormats) {
  LoggedTree t;
  DataNode& n = t.root->getChild("N");
  n.addEntry("single", std::string("x"));
  n.addEntry("many", std::vector<std::string>{"a", "b", ""});
  n.addEntry("port", int32_t{389});
  EXPECT_THAT(n.mapDataA("single"), ElementsAre("x"));
  EXPECT_THAT(n.mapDataA("many"), ElementsAre("a", "b", ""));
  EXPECT_EQ(n.mapDataUI("port"), 389u);
  ASSERT_EQ(t.rec->got.size(), 3u);
  EXPECT_EQ(t.rec->got[1].second, "'HKLM\\SOFTWARE\\Pellarin\\N\\many' = 'a, b'") << "trailing separators removed";
  EXPECT_EQ(t.rec->got[2].second, "'HKLM\\SOFTWARE\\Pellarin\\N\\port' = 389 (0x185)");
}

TEST(DataNode, SecretsAreNeverLogged) {
  LoggedTree t;
  auto defaults = DataNode::makeRoot();
  DataNode& d = defaults->getChild("N");
  d.addEntry("MFAWebServiceKey", std::string("default-key-value"));
  DataNode& n = t.root->getChild("N");
  for (const char* name : {"systemUserPassword", "clientSecret", "trustedSessionTokenKey", "PASSWORDX"}) {
    n.addEntry(name, std::string("s3cr3t-value"));
    EXPECT_EQ(n.mapDataS(name), "s3cr3t-value");
  }
  n.addEntry("enableAuthSessionPassword", int32_t{12345});
  EXPECT_EQ(n.mapDataUI("enableAuthSessionPassword"), 12345u);
  EXPECT_EQ(n.mapDataS("MFAWebServiceKey", defaults.get()), "default-key-value");
  ASSERT_EQ(t.rec->got.size(), 6u);
  for (const auto& [level, msg] : t.rec->got) {
    EXPECT_THAT(msg, Not(HasSubstr("s3cr3t"))) << msg;
    EXPECT_THAT(msg, Not(HasSubstr("12345"))) << msg;
    EXPECT_THAT(msg, Not(HasSubstr("default-key"))) << msg;
    EXPECT_THAT(msg, HasSubstr("****")) << msg;
  }
  EXPECT_THAT(t.rec->got.back().second, HasSubstr("= DEFAULT:****"));
}

TEST(DataNode, SecretListsAreNeverLogged) {
  LoggedTree t;
  auto defaults = DataNode::makeRoot();
  defaults->getChild("N").addEntry("backupKeys", std::vector<std::string>{"default-k1", "default-k2"});
  DataNode& n = t.root->getChild("N");
  n.addEntry("clientSecrets", std::vector<std::string>{"s3cr3t-one", "s3cr3t-two"});
  n.addEntry("oldPasswords", std::string("s3cr3t-single"));  // a text read as a list of one
  n.addEntry("servers", std::vector<std::string>{"dc1", "dc2"});
  EXPECT_THAT(n.mapDataA("clientSecrets"), ElementsAre("s3cr3t-one", "s3cr3t-two"));
  EXPECT_THAT(n.mapDataA("oldPasswords"), ElementsAre("s3cr3t-single"));
  EXPECT_THAT(n.mapDataA("backupKeys", defaults.get()), ElementsAre("default-k1", "default-k2"));
  EXPECT_THAT(n.mapDataA("servers"), ElementsAre("dc1", "dc2"));
  ASSERT_EQ(t.rec->got.size(), 4u);
  EXPECT_EQ(t.rec->got[0].second, "'HKLM\\SOFTWARE\\Pellarin\\N\\clientSecrets' = ********");
  EXPECT_EQ(t.rec->got[1].second, "'HKLM\\SOFTWARE\\Pellarin\\N\\oldPasswords' = ********");
  EXPECT_EQ(t.rec->got[2].second, "'HKLM\\SOFTWARE\\Pellarin\\N\\backupKeys' = DEFAULT:********");
  EXPECT_EQ(t.rec->got[3].second, "'HKLM\\SOFTWARE\\Pellarin\\N\\servers' = 'dc1, dc2'") << "other lists are shown";
}

TEST(DataNode, DefaultTreeAccessors) {
  LoggedTree t;
  auto defaults = DataNode::makeRoot();
  DataNode& proxyDefaults = defaults->getChild("ASXProfile *\\AmbrelProxy");
  proxyDefaults.addEntry("listenerInterface", std::string(""));
  proxyDefaults.addEntry("listenerPort", int32_t{2003});
  proxyDefaults.addEntry("names", std::vector<std::string>{"d1"});
  DataNode& proxy = t.root->getChild("ASXProfile 501\\AmbrelProxy");
  proxy.addEntry("listenerPort", std::string("0x7D4"));

  EXPECT_EQ(proxy.mapDataS("listenerInterface", defaults.get()), "");
  EXPECT_EQ(proxy.mapDataUI("listenerPort", defaults.get()), 2004u) << "stored value wins";
  EXPECT_THAT(proxy.mapDataA("names", defaults.get()), ElementsAre("d1"));
  EXPECT_EQ(proxy.mapDataS("noSuchDefault", defaults.get()), "") << "a missing text default is absent";
  EXPECT_THROW(proxy.mapDataUI("noSuchDefault", defaults.get()), Error);
  EXPECT_THROW(proxy.mapDataA("noSuchDefault", defaults.get()), Error);
  EXPECT_THROW(t.root->getChild("Other").mapDataS("x", defaults.get()), Error) << "no default node";
  ASSERT_GE(t.rec->got.size(), 3u);
  EXPECT_EQ(t.rec->got[0].second,
            "'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\listenerInterface' = DEFAULT:''");
  EXPECT_EQ(t.rec->got[1].second,
            "'HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\listenerPort' = 2004 (0x7D4)");
}

TEST(DataNode, LookupFormOfGetChild) {
  auto d = DataNode::makeRoot();
  d->getChild("Ambrel Solutions 7.0");
  DataNode& profile = d->getChild("ASXProfile *");
  DataNode& servers = profile.getChild("LDAP\\Servers");
  DataNode& star = servers.getChild("*");
  DataNode& vars = profile.getChild("Variables");
  for (const char* p : {"InAuth", "BeforeAuth", "BeforeSync", "AfterSync"}) vars.getChild(p);
  DataNode& varStar = vars.getChild("*");
  DataNode& varStarStar = varStar.getChild("*");

  EXPECT_EQ(DataNode::getChild(*d, "ASXProfile 501"), &profile);
  EXPECT_EQ(DataNode::getChild(*d, "Ambrel Solutions 7.0"), d->findChild("Ambrel Solutions 7.0"));
  EXPECT_EQ(DataNode::getChild(*d, "Unknown"), nullptr);
  EXPECT_EQ(DataNode::getChild(servers, "ldap1:389"), &star);
  EXPECT_EQ(DataNode::getChild(vars, "InAuth"), &varStar) << "a '*' child answers before exact names";
  EXPECT_EQ(DataNode::getDefaultConfigObject(
                "HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Variables\\InAuth\\100_name", *d),
            &varStarStar);
  EXPECT_EQ(DataNode::getDefaultConfigObject("HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LDAP\\Servers\\h:1", *d),
            &star);
  EXPECT_EQ(DataNode::getDefaultConfigObject("HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Nope", *d), nullptr);
  EXPECT_EQ(DataNode::getDefaultConfigObject("HKLM\\SOFTWARE\\Pellarin", *d), d.get());
}

TEST(DataNode, RenameStatesAndOldNames) {
  auto root = DataNode::makeRoot();
  DataNode& added = root->getChild("new");
  added.rename("renamed");
  EXPECT_EQ(added.state, DataNode::kAdded);
  EXPECT_EQ(added.getOldFdn(), "HKLM\\SOFTWARE\\Pellarin\\renamed");

  DataNode& loaded = root->addChild("loaded");
  loaded.addChild("child");
  loaded.state = DataNode::kLoaded;
  root->addChild("taken");
  loaded.rename("moved");
  EXPECT_EQ(loaded.state, DataNode::kModified);
  EXPECT_EQ(root->findChild("moved"), &loaded);
  EXPECT_EQ(root->findChild("loaded"), nullptr);
  EXPECT_EQ(loaded.findChild("child")->getOldFdn(), "HKLM\\SOFTWARE\\Pellarin\\loaded\\child");
  EXPECT_EQ(loaded.findChild("child")->getFdn(), "HKLM\\SOFTWARE\\Pellarin\\moved\\child");
  EXPECT_THROW(loaded.rename("taken"), Error);
  EXPECT_EQ(loaded.name, "moved");
}

TEST(DataNode, SetDataS) {
  auto root = DataNode::makeRoot();
  DataNode& n = root->getChild("N");
  n.addEntry("a", std::string("1"), DataAttribute::kLoaded);
  n.setDataS("a", "1");
  EXPECT_EQ(n.getEntryByName("a")->state, DataAttribute::kLoaded) << "an equal text changes nothing";
  n.setDataS("a", "2");
  EXPECT_EQ(n.getEntryByName("a")->state, DataAttribute::kModified);
  EXPECT_EQ(n.getEntryByName("a")->ToString(), "a=2 old:1");
  n.setDataS("b", "x");
  EXPECT_EQ(n.getEntryByName("b")->state, DataAttribute::kAdded);
  EXPECT_EQ(n.getEntryByName("b")->ToString(), "b=x old:");
  n.addEntry("i", int32_t{1});
  EXPECT_THROW(n.setDataS("i", "x"), FormatError);
}

TEST(DataNode, CloneSharesChildrenAndEntries) {
  auto root = DataNode::makeRoot();
  DataNode& n = root->getChild("N");
  n.addEntry("a", std::string("1"));
  n.getChild("C");
  auto copy = n.Clone();
  EXPECT_EQ(copy->getFdn(), n.getFdn());
  EXPECT_EQ(copy->findChild("C"), n.findChild("C"));
  copy->getEntryByName("a")->value = std::string("2");
  EXPECT_EQ(n.mapDataS("a"), "2");
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

TEST(DataNode, FindPathCreatesNothing) {
  auto root = DataNode::makeRoot();
  DataNode& b = root->getChild("A\\B");
  EXPECT_EQ(root->findPath("A\\B"), &b);
  EXPECT_EQ(root->findPath("A\\C"), nullptr);
  EXPECT_EQ(root->findPath("A")->children().size(), 1u);
}

TEST(DataNode, TryGetEntryByNameIsExact) {
  auto root = DataNode::makeRoot();
  root->addEntry("Port", int32_t(1));
  root->addEntry("port", int32_t(2));
  root->addEntry("port", int32_t(3));
  DataAttribute* e = reinterpret_cast<DataAttribute*>(1);
  ASSERT_TRUE(root->tryGetEntryByName("port", e));
  EXPECT_EQ(std::get<int32_t>(e->value), 2) << "the first of that exact name";
  EXPECT_FALSE(root->tryGetEntryByName("PORT", e));
  EXPECT_EQ(e, nullptr);
  EXPECT_FALSE(root->tryGetEntryByName("", e));
}

TEST(DataNode, AdoptedChildTakesItsNewParent) {
  auto a = DataNode::makeRoot();
  auto b = DataNode::makeRoot();
  auto moved = std::make_shared<DataNode>("", "X", 0);
  moved->addChild("Y");
  b->adoptChild(moved);
  EXPECT_EQ(b->findPath("X\\Y")->getFdn(), "HKLM\\SOFTWARE\\Pellarin\\X\\Y");
  EXPECT_THROW(b->adoptChild(std::make_shared<DataNode>("", "X", 0)), Error);
}

}  // namespace
}  // namespace asx
