#include "common/config/DataHelperLinux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "common/log/Log.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string testdata(const std::string& name) { return test::sourceDir() + "/common/config/testdata/" + name; }

std::shared_ptr<DataNode> parse(const std::string& text) {
  return DataHelperLinux::readText(text, DataNode::kRootPath, nullptr);
}

TEST(ConfigTextFile, GoldenRoundTripIsByteForByte) {
  const std::string golden = test::readFile(testdata("roundtrip.conf"));
  ASSERT_FALSE(golden.empty());
  auto tree = DataHelperLinux::readTextFile(testdata("roundtrip.conf"), DataNode::kRootPath, nullptr);
  EXPECT_EQ(DataHelperLinux::writeText(*tree), golden);

  const DataNode& server = tree->getChild("ASXProfile 501\\LDAP\\Servers\\ldap1:389");
  EXPECT_EQ(server.mapDataUI("port"), 389u);
  EXPECT_EQ(server.mapDataUI("groupTypes"), 4294967295u);
  EXPECT_EQ(std::get<int32_t>(server.getEntryByName("timeout")->value), INT32_MIN);
  EXPECT_THAT(server.mapDataA("attributeBasedGroups"), ElementsAre("memberOf", "isMemberOf"));
  EXPECT_EQ(server.mapDataS("groupFilter"), "(&(objectClass=group)(cn=\"x\"))");
  EXPECT_EQ(std::get<std::string>(server.getEntryByName("userOUPrefix")->value), " spaced = text ");
  EXPECT_EQ(server.getEntryByName("port")->state, DataAttribute::kLoaded);
  EXPECT_EQ(tree->getChild("ASXProfile 501\\LDAP\\Servers\\ldap2:636").mapDataUI("port"), 636u)
      << "a repeated name: the first entry answers";
}

TEST(ConfigTextFile, ReaderVariantsNormalise) {
  auto tree = DataHelperLinux::readTextFile(testdata("reader-variants.conf"), DataNode::kRootPath, nullptr);
  EXPECT_EQ(DataHelperLinux::writeText(*tree), test::readFile(testdata("reader-variants.expected.conf")));
  EXPECT_EQ(tree->getChild("A").mapDataS("hidden_"), "not written") << "read, but never written";
}

TEST(ConfigTextFile, EveryKindOfEntryIsWrittenAsTheFormatSays) {
  auto root = DataNode::makeRoot();
  DataNode& n = root->getChild("N");
  n.addEntry("text", std::string("abc"));
  n.addEntry("minus", int32_t{-1});
  n.addEntry("size", int32_t{0xA00000});
  n.addEntry("list", std::vector<std::string>{"x", "y"});
  n.addEntry("empty", std::vector<std::string>{});
  n.addEntry("bytes", std::vector<uint8_t>{1, 2});
  n.addEntry("skipped_", std::string("v"));
  n.addEntry("", std::string("v"));
  n.addEntry("old", std::string("gone"), DataAttribute::kDeleted);
  root->getChild("Empty\\Deep");
  const std::string text = DataHelperLinux::writeText(*root);
  EXPECT_EQ(text,
            "[HKLM\\SOFTWARE\\Pellarin]\n\n"
            "[HKLM\\SOFTWARE\\Pellarin\\N]\n\n"
            "text=\"abc\"\nminus=0xFFFFFFFF\nsize=0xA00000\nlist[]=\"x\"\nlist[]=\"y\"\nold=\"gone\"\n\n"
            "[HKLM\\SOFTWARE\\Pellarin\\Empty]\n\n"
            "[HKLM\\SOFTWARE\\Pellarin\\Empty\\Deep]\n\n");
  auto back = parse(text);
  const DataNode& b = back->getChild("N");
  EXPECT_EQ(b.mapDataUI("minus"), 4294967295u);
  EXPECT_THAT(b.mapDataA("list"), ElementsAre("x", "y"));
  EXPECT_EQ(b.getEntryByName("empty"), nullptr);
  EXPECT_EQ(b.getEntryByName("bytes"), nullptr);
}

TEST(ConfigTextFile, ValueLines) {
  struct Case {
    const char* line;
    DataValue expected;
  } good[] = {
      {"  port=389  ", int32_t{389}},    {"port=0x185", int32_t{389}},  {"v=\"\"", std::string("")},
      {"v=\"a=b\"", std::string("a=b")}, {"v=-5", int32_t{-5}},         {"v=0xffffffff", int32_t{-1}},
      {"v=\"\"\"", std::string("\"")},   {"v=2147483648", int32_t{INT32_MIN}},
  };
  for (const auto& c : good) {
    auto t = parse(std::string("[HKLM\\SOFTWARE\\Pellarin\\N]\n") + c.line + "\n");
    const DataAttribute* e = t->getChild("N").entries().empty() ? nullptr : t->getChild("N").entries()[0].get();
    ASSERT_NE(e, nullptr) << c.line;
    EXPECT_EQ(e->value, c.expected) << c.line;
  }
}

TEST(ConfigTextFile, MalformedFilesFailWithClearErrors) {
  struct Case {
    std::string text;
    const char* message;
  } bad[] = {
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nport=389x\n", "config(2): the value of 'port' is neither"},
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nport=\n", "config(2): the value of 'port'"},
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nv=\"\n", "config(2): the value of 'v'"},
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nv=\"abc\n", "the value of 'v'"},
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nport = 389\n", "the value of 'port '"},
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nv=0x\n", "the value of 'v'"},
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nv=0X10\n", "the value of 'v'"},
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nv=4294967296\n", "the value of 'v'"},
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nv=+1\n", "the value of 'v'"},
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nl[]=x\n", "list item 'l' is not enclosed in double quotes"},
      {"[HKLM\\SOFTWARE\\Pellarin\\N]\nl[]=\"\n", "list item 'l'"},
      {"[HKLM\\SOFTWARE\\Pellarin]\n[HKLM\\SOFTWARE\\Pellarin\\A\\B]\n", "config(2): pathSplit.Length > currentLevel + 1"},
      {"[HKLM\\SOFTWARE\\Pellarin\\A]\n[HKLM\\SOFTWARE\\Pellarin\\A]\n", "config(2): section"},
      {"[HKLM\\SOFTWARE\\Pellarin\\A]\n[HKLM\\SOFTWARE\\Pellarin\\A\\B]\n[HKLM\\SOFTWARE\\Pellarin\\Q\\C]\n",
       "config(3): the parent of section"},
      {"[Short]\nv=1\n", "config(2): entry after a section that names no node"},
      {"[Short]\n\n# fine\n[HKLM\\SOFTWARE\\Pellarin\\A]\n", "config(4): section after a section"},
  };
  for (const auto& c : bad) {
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.text;
    }
  }
}

TEST(ConfigTextFile, SectionNestingIsBounded) {
  // Each section one level below the one before it, down to levels below the root.
  const auto nested = [](size_t levels) {
    std::string text, path = DataNode::kRootPath;
    for (size_t i = 0; i < levels; ++i) {
      path += "\\n";
      text += "[" + path + "]\nv=1\n";
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // none: read
  };
  const size_t max = DataHelperLinux::kMaxDepth;
  for (const Case& c : std::vector<Case>{
           {"at the bound", nested(max), nullptr},
           {"one level past it", nested(max + 1), "config(65): section nested deeper than 32 levels"},
           {"far past it", nested(4 * max), "config(65): section nested deeper than 32 levels"},
           // Empty names between the first and the last cost one byte a level.
           {"empty names past it", [&] {
              const std::string root = DataNode::kRootPath;
              std::string t = "[" + root + "\\a]\n";
              for (size_t k = 2; k <= max + 1; ++k) t += "[" + root + "\\a" + std::string(k - 1, '\\') + "b]\n";
              return t;
            }(), "config(33): section nested deeper than 32 levels"},
       }) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      auto tree = parse(c.text);
      const DataNode* n = tree.get();
      for (size_t i = 0; i < max && n; ++i) n = n->findChild("n");
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->mapDataUI("v"), 1u);
      const std::string written = DataHelperLinux::writeText(*tree);
      EXPECT_EQ(DataHelperLinux::writeText(*parse(written)), written);
      continue;
    }
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

TEST(ConfigTextFile, SectionPlacement) {
  auto t = parse(
      "[HKLM\\SOFTWARE\\Pellarin]\nr=1\n[HKLM\\SOFTWARE\\Pellarin\\A]\n[HKLM\\SOFTWARE\\Pellarin\\A\\B]\n"
      "[HKLM\\SOFTWARE\\Pellarin\\X\\Y\\Z]\n[HKLM\\SOFTWARE\\Pellarin\\A\\C]\n[HKLM\\SOFTWARE\\Pellarin]\nr2=2\n");
  EXPECT_EQ(t->mapDataUI("r"), 1u) << "the root's own section";
  EXPECT_EQ(t->mapDataUI("r2"), 2u);
  ASSERT_NE(t->getChild("A\\B").findChild("Z"), nullptr) << "depth d+1 goes below the current node";
  ASSERT_NE(t->getChild("A").findChild("C"), nullptr);
  EXPECT_EQ(t->findChild("X"), nullptr);
  EXPECT_EQ(t->getChild("A").state, DataNode::kCreated);
}

TEST(ConfigTextFile, RefusesWhatTheFormatCannotHold) {
  struct Case {
    std::function<void(DataNode&)> build;
    const char* message;
  } cases[] = {
      {[](DataNode& n) { n.addEntry("v", std::string("line1\nline2")); }, "contains a line break"},
      {[](DataNode& n) { n.addEntry("v", std::string("cr\r")); }, "contains a line break"},
      {[](DataNode& n) { n.addEntry("v", std::vector<std::string>{"ok", "a\nb"}); }, "contains a line break"},
      {[](DataNode& n) { n.addEntry("a=b", std::string("x")); }, "name cannot be stored"},
      {[](DataNode& n) { n.addEntry("a\nb", std::string("x")); }, "name cannot be stored"},
      {[](DataNode& n) { n.addEntry("#x", std::string("x")); }, "name cannot be stored"},
      {[](DataNode& n) { n.addEntry("[x", std::string("x")); }, "name cannot be stored"},
      {[](DataNode& n) { n.addEntry(" x", std::string("x")); }, "name cannot be stored"},
      {[](DataNode& n) { n.addEntry("x[]", std::string("x")); }, "name cannot be stored"},
      {[](DataNode& n) { n.addChild("a\\b"); }, "name cannot be stored"},
      {[](DataNode& n) { n.addChild("x]"); }, "name cannot be stored"},
      {[](DataNode& n) { n.addChild("new\nline"); }, "name cannot be stored"},
      {[](DataNode& n) { n.addChild(""); }, "a node without a name cannot be stored"},
      {[](DataNode& n) { n.getChild("sub\\"); }, "'HKLM\\SOFTWARE\\Pellarin\\N\\sub\\': a node without a name"},
      {[](DataNode& n) { n.getChild("a\\\\b"); }, "a node without a name cannot be stored"},
  };
  for (const auto& c : cases) {
    auto root = DataNode::makeRoot();
    DataNode& n = root->getChild("N");
    n.addEntry("before", std::string("kept"));
    c.build(n);
    std::string out = "unchanged";
    try {
      DataHelperLinux::writeNodeToDataProvider(*root, out);
      ADD_FAILURE() << "written: " << out;
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), Not(HasSubstr("line2")));
    }
    EXPECT_EQ(out, "unchanged") << "nothing is written on refusal";
  }
  auto root = DataNode::makeRoot();
  root->getChild("N").addEntry("bin_", std::string("a\nb"));
  EXPECT_NO_THROW(DataHelperLinux::writeText(*root)) << "entries that are not written are not checked";
}

TEST(ConfigTextFile, WindowsPathMapping) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\proxy.p12", "cert/proxy.p12"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\log\\Nax%NAX_MODULE%.log", "log/Nax%NAX_MODULE%.log"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0", ""},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 2016\\db\\a.db", "db/a.db"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 7.0\\key\\k", "key/k"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 2016\\db\\x;%ProgramFiles%\\Pellarin\\Ambrel Solutions 2016\\db\\y",
       "db/x;db/y"},
      {"%programfiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\a", "%programfiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\a"},
      {"/etc/other", "/etc/other"},
  };
  struct Rec : Log {
    std::vector<std::string> got;
    Rec() { level = 7; }
    void send(int32_t, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
      got.push_back(m);
    }
  };
  for (const auto& c : cases) {
    LogDispatcher log;
    auto rec = std::make_unique<Rec>();
    Rec* r = rec.get();
    log.addTarget(std::move(rec));
    auto root = DataNode::makeRoot();
    DataNode& n = root->getChild("P\\Q");
    n.addEntry("value", std::string(c.from));
    n.addEntry("skipped_", std::string(c.from));
    n.addEntry("number", int32_t{1});
    DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(&log, *root);
    EXPECT_EQ(n.mapDataS("value"), c.to) << c.from;
    EXPECT_EQ(n.mapDataS("skipped_"), c.from) << "names ending in _ are left alone";
    if (std::string(c.from) != c.to) {
      ASSERT_FALSE(r->got.empty());
      EXPECT_THAT(r->got.back(), HasSubstr("REPLACE value: '"));
      EXPECT_THAT(r->got.back(), HasSubstr(std::string("' -> '") + c.to + "'"));
    } else {
      EXPECT_TRUE(r->got.empty());
    }
  }
}

TEST(DataHelperLinux, SetDataProviderReachesEveryNode) {
  struct Provider : DataProvider {
    std::string sep = "\\";
    const std::string& separator() const override { return sep; }
    void update(DataNode&, bool) override {}
  };
  auto root = DataNode::makeRoot();
  DataNode* deep = root.get();
  for (int i = 0; i < 2000; ++i) deep = &deep->addChild("n");
  root->addChild("side").addChild("leaf");
  auto p = std::make_shared<Provider>();
  DataHelperLinux::setDataProvider(*root, p);
  EXPECT_EQ(root->provider, p);
  EXPECT_EQ(deep->provider, p) << "no depth is too deep";
  EXPECT_EQ(root->findPath("side\\leaf")->provider, p);
}

}  // namespace
}  // namespace asx
