/*
 * Checks the conversion between configuration trees and page objects in both directions, first the
 * name, path and wildcard helpers alone and then whole files. The file tests run in a temporary
 * folder: text is written as the configuration file, read as a tree, turned into objects, edited
 * as a browser might, written over a freshly read tree and parsed again from the resulting text.
 * Objects of one test share that file, so a call that rewrites it also changes what a later
 * write-back merges with.
 */
#include "webconsole/config/WebMgmtLogicConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>

#include "common/config/ConfigHelper.h"
#include "common/config/DataHelperLinux.h"
#include "common/util/Error.h"
#include "tests/support/ConfigText.h"
#include "tests/support/TestSupport.h"

namespace asx::webconsole {
namespace {

using webapi::ConfigAttribute;
using webapi::ConfigObject;
using W = WebMgmtLogicConfig;
using json::Value;

// Parses text straight into a tree with no provider behind it, so the caller needs no file for
// this step.
std::shared_ptr<DataNode> treeOf(const std::string& text) {
  return DataHelperLinux::readText(text, DataNode::kRootPath, nullptr);
}

// Follows a backslash-separated path through childs and throws on a missing step, so a wrong path
// fails with its name instead of a null dereference. For "ASXProfile 501\LDAP" the first part ends
// at 14, the second starts at 15, and finding no further separator ends the walk.
const ConfigObject& child(const ConfigObject& o, const std::string& path) {
  const ConfigObject* at = &o;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find('\\', start);
    const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto* next = at->childs->find(part);
    if (next == nullptr || !*next) throw Error("no child " + part + " in " + path);
    // The map yields a pointer to a holder of the object, hence the two dereferences before the
    // address is taken.
    at = &**next;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return *at;
}

// Throws rather than returning null, so the tests can read the fields of the result directly. The
// reference points into the object and is good only while that lives.
const ConfigAttribute& attr(const ConfigObject& o, const std::string& name) {
  const auto* a = o.values->find(name);
  if (a == nullptr || !*a) throw Error("no entry " + name);
  return **a;
}

// Every node and entry below o, also o's own, with its setInConfig.
void walk(const ConfigObject& o, const std::function<void(const ConfigObject&)>& node,
          const std::function<void(const ConfigAttribute&)>& entry) {
  // The node itself comes before its entries, and those come before its children.
  node(o);
  for (const auto& [k, a] : *o.values) entry(*a);
  for (const auto& [k, c] : *o.childs) walk(*c, node, entry);
}

// A working folder with a configuration file, as the console runs in.
struct ConsoleFolder : ::testing::Test {
  // Must stay declared before the environment variable below, whose initializer already uses the
  // folder's path; members are built in order of declaration.
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  // Only the folder is made here; a test that needs the configuration file writes it itself.
  void SetUp() override { ::mkdir(dir.file("conf").c_str(), 0700); }
  void writeConf(const std::string& text) { test::writeFile(dir.file("conf/asxprofiles.conf"), text); }
  // Overwrites the configuration file first, so a following roundTrip writes over this same text.
  // The tree is converted as the root, with the defaults merged into it in memory.
  ConfigObject objectsOf(const std::string& text) {
    writeConf(text);
    auto tree = W::getConfigDataNode();
    return W::DataNodeToConfigObject(*tree, nullptr, 0);
  }
  // The objects of the file written back unchanged, read again as a tree.
  std::shared_ptr<DataNode> roundTrip(const ConfigObject& co, int writeType) {
    // The file is read afresh because the tree used for the conversion had the defaults merged
    // into it and no longer shows what the file holds.
    auto file = W::getConfigDataNode();
    auto written = W::configObjectToDataNode(co, writeType, nullptr, file.get());
    // Going through text and parsing it again means that the tests see what a saved file would
    // contain, not just the nodes in memory.
    return treeOf(DataHelperLinux::writeText(*written));
  }
};

// Covers the text of the expression by its effect: a star may stand for nothing, as in "ASXProfile
// 50", letter case counts, and the characters special to regular expressions match only
// themselves.
TEST(WildCards, PatternsAreAnchoredAndLiteral) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"ASXProfile 50*", "ASXProfile 501", true},   {"ASXProfile 50*", "ASXProfile 50", true},
      {"ASXProfile 50*", "ASXProfile 5", false},    {"ASXProfile 50*", "xASXProfile 501", false},
      {"ASXProfile 50*", "asxprofile 501", false},  {"a.b*", "a.bc", true},
      {"a.b*", "axbc", false},                      {"(x)+[y]*", "(x)+[y]z", true},
      {"$^\\|?{}", "$^\\|?{}", true},               {"*", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::regex_match(std::string(c.name), std::regex(W::wildCardToRegular(c.pattern))), c.matches)
        << c.pattern << " ~ " << c.name;
  }
  EXPECT_EQ(W::wildCardToRegular("ASXProfile 50*"), "^ASXProfile 50.*$");
}

// Uses the regular expression as the reference for the hand-written matcher. The pairs add what
// the loop could get wrong: several stars, a star at the start that has to try again later in the
// name, empty patterns and names, and line breaks, which a star refuses but a literal in the
// pattern accepts.
TEST(WildCards, MatchingAgreesWithTheExpressionAndNeedsNoDeepStack) {
  struct Case {
    std::string pattern;
    std::string name;
  } cases[] = {
      {"ASXProfile 50*", "ASXProfile 501"}, {"ASXProfile 50*", "ASXProfile 50"}, {"ASXProfile 50*", "ASXProfile 5"},
      {"ASXProfile 50*", "xASXProfile 501"}, {"ASXProfile 50*", "asxprofile 501"}, {"a.b*", "a.bc"},
      {"a.b*", "axbc"}, {"(x)+[y]*", "(x)+[y]z"}, {"$^\\|?{}", "$^\\|?{}"}, {"*", ""}, {"", ""}, {"", "a"},
      {"a*b*c", "aXbYc"}, {"a*b*c", "abcabc"}, {"a*b*c", "ab"}, {"*a", "bbba"}, {"*a", "bbab"}, {"**", "xy"},
      {"a*", "a\nb"}, {"a*", "a\rb"}, {"*", "\n"}, {"a*c", "ab\nc"}, {"a\n*", "a\nb"}, {"a*", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // Computed rather than listed, so the two implementations cannot drift apart without a
    // failure.
    const bool expected = std::regex_match(c.name, std::regex(W::wildCardToRegular(c.pattern)));
    EXPECT_EQ(W::wildCardMatches(c.pattern, c.name), expected) << c.pattern << " ~ " << c.name;
  }
  // A name as long as a request body may be: the expression's matcher
  // overflows the stack on such a run.
  const std::string longName = "ASXProfile 50" + std::string(1u << 20, 'x');
  // The name has 13 characters and then 1048576 times "x"; only the loop is run on it, not the
  // expression.
  EXPECT_TRUE(W::wildCardMatches("ASXProfile 50*", longName));
  // The closing "y" makes the matcher go through the whole run before it can say no.
  EXPECT_FALSE(W::wildCardMatches("ASXProfile 50*y", longName));
  auto d = DataNode::makeRoot();
  d->addChild("ASXProfile 12*");
  d->addChild("ASXProfile 50*");
  // The lookup that conversions use has to cope with the same name, and it must pass over the 12*
  // pattern first.
  EXPECT_EQ(W::getChild(*d, longName)->name, "ASXProfile 50*");
}

// The children are added in an order that makes each rule visible: "Exam" fits both "Ex*" and
// "E*", so the answer depends on which was added first.
TEST(TemplateLookup, StarWinsThenExactThenPatternInOrder) {
  auto d = DataNode::makeRoot();
  d->addChild("Exact");
  d->addChild("Ex*");
  d->addChild("E*");
  EXPECT_EQ(W::getChild(*d, "Exact")->name, "Exact");
  EXPECT_EQ(W::getChild(*d, "Exam")->name, "Ex*") << "the first matching pattern in child order";
  EXPECT_EQ(W::getChild(*d, "Eve")->name, "E*");
  EXPECT_EQ(W::getChild(*d, "eve"), nullptr) << "case counts";
  EXPECT_EQ(W::getChild(*d, "Other"), nullptr);
  // Added last on purpose: it wins all the same, so its precedence does not come from its
  // position.
  d->addChild("*");
  EXPECT_EQ(W::getChild(*d, "Exact")->name, "*") << "a child * stands for every name, an exact one included";
}

// The lists hold near misses such as another letter case and a trailing space.
// "authEAPMD5Password" appears on both sides: it is no password entry but it is a secret, so the
// two functions must not be swapped.
TEST(PasswordEntries, ExactNamesOnly) {
  for (const char* n : {"tlsPkcs12Password", "systemUserPassword", "listenerPkcs12Password",
                        "syncClientPkcs12Password", "defaultPassword", "sharedSecret"}) {
    EXPECT_TRUE(W::isPasswordAttribute(n)) << n;
  }
  for (const char* n : {"sharedsecret", "SharedSecret", "authEAPMD5Password", "password", "sharedSecret ", ""}) {
    EXPECT_FALSE(W::isPasswordAttribute(n)) << n;
  }
  // Secrets beyond the password entries are masked and enciphered too.
  for (const char* n : {"sharedSecret", "MFAWebServiceKey", "trustedSessionTokenKey", "authEAPMD5Password"}) {
    EXPECT_TRUE(W::isSecretAttribute(n)) << n;
  }
  for (const char* n : {"mfawebservicekey", "MFAWebServiceAddress", "listenerPort"}) {
    EXPECT_FALSE(W::isSecretAttribute(n)) << n;
  }
}

// Besides plain prefixes, the cases show that only the prefix changes ("bin\a" keeps its
// backslash), that a folder without its closing backslash or in another letter case is left alone,
// and that two paths in one text are both rewritten.
TEST(LinuxPaths, FourteenRewritesInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\ca.cer", "cert/ca.cer"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\log\\Nax%NAX_MODULE%.log", "log/Nax%NAX_MODULE%.log"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\db\\x.db", "db/x.db"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 2016\\cert\\a", "cert/a"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 2016\\log\\a", "log/a"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 2016\\db\\a", "db/a"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 2016\\bin\\a", "./bin\\a"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 7.0\\cert\\a", "cert/a"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 7.0\\x", "./x"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0", "%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0"},
      {"%programfiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\a", "%programfiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\a"},
      {"a;C:\\Program Files\\Pellarin\\Ambrel Solutions 7.0\\db\\b;C:\\Program Files\\Pellarin\\Ambrel Solutions 7.0\\db\\c",
       "a;db/b;db/c"},
      {"cert/proxy.p12", "cert/proxy.p12"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(W::rewriteLinuxPaths(in), out) << in;
}

// Called with null, so nothing is merged and only the assembled default root is looked at.
TEST(CombinedDefaults, FourRenamedTemplatesInOrder) {
  auto d = W::combinedDefaults(nullptr);
  EXPECT_EQ(d->getFdn(), "HKLM\\SOFTWARE\\Pellarin");
  std::vector<std::string> names;
  for (const auto& c : d->children()) {
    names.push_back(c->name);
    EXPECT_EQ(c->oldName, c->name);
    // The templates came from different trees, so the parent link shows that each was really
    // attached to the new root.
    EXPECT_EQ(c->parent, d.get());
  }
  EXPECT_THAT(names, testing::ElementsAre("ASXProfile 50*", "ASXProfile 12*", "ASXProfile 14*", "ASXProfile 40*"));
  // One path from each of the other three trees shows that a template kept its content when it was
  // moved and renamed.
  EXPECT_NE(d->findPath("ASXProfile 12*\\LDAPGateway"), nullptr);
  EXPECT_NE(d->findPath("ASXProfile 14*\\RADIUSGateway\\VSA\\*"), nullptr);
  EXPECT_NE(d->findPath("ASXProfile 40*\\AmbrelAgent\\Modules\\System\\ADS\\UserOU"), nullptr);
}

// A file with only the proxy's profile: the gateways' and agent's profiles
// that the file lacks are not invented, but every profile present shows
// every entry of its template; nodes and entries from the defaults are
// marked not set in the file.
TEST_F(ConsoleFolder, GoldenConversionOfAProxyOnlyFile) {
  // Each section aims at one rule: a value equal to its default but present in the file, a path
  // with and without a default, a number above the signed range, a server that bears its parent's
  // name, a list with an empty last item, and sections that no template describes.
  writeConf(test::configText({{"Ambrel Solutions 7.0", "path=\"./\"\n"},
                              {"ASXProfile 501\\AmbrelProxy", "listenerPort=0x7d3\ntlsCAFile=\"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\my.cer\"\nnote=\"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\x\"\n"},
                              {"ASXProfile 501\\LogonPolicy", "enableMFA=0xC0000000\n"},
                              {"ASXProfile 501\\LDAP\\Servers\\ldap-a.example", "port=389\nbaseDN=\"dc=a\"\n"},
                              {"ASXProfile 501\\LDAP\\Servers\\Servers", "port=636\n"},
                              {"ASXProfile 501\\Variables\\InAuth\\v1", "source=\"x\"\ntransmitDestinationDomains[]=\"a\"\ntransmitDestinationDomains[]=\"b\"\ntransmitDestinationDomains[]=\"\"\n"},
                              {"ASXProfile 301\\Other", "x=1\n"},
                              {"Stray", "y=\"z\"\n"}}));
  auto tree = W::getConfigDataNode();
  // What getConfig2 does before converting.
  tree->getChild("ASXProfile 121");
  // Asking for the profile adds it to the tree without an entry. The merge can then fill it from
  // its template, and the checks below find it marked as not set in the file.
  tree->getChild("ASXProfile 141");
  const ConfigObject co = W::DataNodeToConfigObject(*tree, nullptr, 0);

  EXPECT_EQ(*co.name, "Pellarin");
  EXPECT_EQ(co.value, Value("Pellarin"));
  EXPECT_EQ(co.origValue, Value("Pellarin"));
  EXPECT_EQ(co.defaultValue, Value(""));
  EXPECT_FALSE(co.childsToRemove.has_value());
  std::vector<std::string> profiles;
  for (const auto& [k, c] : *co.childs) profiles.push_back(k);
  // The order is that of the tree: the profile from the file, then the two added ones.
  EXPECT_THAT(profiles, testing::ElementsAre("ASXProfile 501", "ASXProfile 121", "ASXProfile 141"))
      << "301, Stray and Ambrel Solutions 7.0 have no template";

  for (const char* p : {"ASXProfile 121", "ASXProfile 141"}) {
    int nodes = 0, entries = 0;
    // One entry or node wrongly marked as set would make the page show a default as the user's own
    // choice, so the whole branch is walked.
    walk(child(co, p), [&](const ConfigObject& n) {
      ++nodes;
      EXPECT_FALSE(n.setInConfig) << *n.name;
    },
         [&](const ConfigAttribute& a) {
      ++entries;
      EXPECT_FALSE(a.setInConfig) << *a.name;
    });
    // Lower bounds keep the walk from passing on an empty branch, where no callback would have
    // anything to refuse.
    EXPECT_GE(nodes, 3) << p;
    EXPECT_GE(entries, 20) << p;
  }
  EXPECT_EQ(attr(child(co, "ASXProfile 121\\LDAPGateway"), "listenerPortLDAP").value, Value(389u));
  EXPECT_EQ(attr(child(co, "ASXProfile 121\\LDAPGateway"), "cachePath").value, Value("db/LGWCache.dat"));
  EXPECT_EQ(child(co, "ASXProfile 141\\RADIUSGateway\\VSA").childs->size(), 0u) << "a template is not an item";

  const ConfigObject& proxy = child(co, "ASXProfile 501\\AmbrelProxy");
  EXPECT_TRUE(proxy.setInConfig);
  // Set in the file although the value, 0x7d3 = 2003, equals the default: the mark follows where
  // the entry came from and not a comparison of values.
  EXPECT_TRUE(attr(proxy, "listenerPort").setInConfig);
  EXPECT_EQ(attr(proxy, "listenerPort").value, Value(2003u));
  EXPECT_EQ(attr(proxy, "listenerPort").defaultValue, Value(2003u));
  EXPECT_FALSE(attr(proxy, "rcvTimeout").setInConfig);
  EXPECT_EQ(attr(proxy, "tlsCAFile").value, Value("cert/my.cer"));
  EXPECT_EQ(attr(proxy, "tlsCAFile").origValue, Value("cert/my.cer"));
  EXPECT_EQ(attr(proxy, "tlsCAFile").defaultValue, Value("cert/ca.cer"));
  EXPECT_EQ(attr(proxy, "note").value, Value("%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\x"))
      << "an entry without a default keeps its text";
  EXPECT_EQ(attr(proxy, "note").defaultValue, Value(""));
  EXPECT_EQ(attr(proxy, "tlsPkcs12Password").value, Value(W::kPasswordPlaceholder));
  // The default is masked as well, because a built-in password is not to be readable either.
  EXPECT_EQ(attr(proxy, "tlsPkcs12Password").defaultValue, Value(W::kPasswordPlaceholder));
  // 0xC0000000 is held as a negative 32-bit number and has to come out as its unsigned value.
  EXPECT_EQ(attr(child(co, "ASXProfile 501\\LogonPolicy"), "enableMFA").value, Value(3221225472u));

  const ConfigObject& servers = child(co, "ASXProfile 501\\LDAP\\Servers");
  // The second server is named like its parent, which would show up here if nodes were looked up
  // by name alone instead of by their place.
  ASSERT_EQ(servers.childs->size(), 2u);
  for (const char* s : {"ldap-a.example", "Servers"}) {
    const ConfigObject& srv = child(servers, s);
    EXPECT_EQ(attr(srv, "userDNPrefix").defaultValue, Value("uid=")) << s << ": the defaults of the template *";
    EXPECT_FALSE(attr(srv, "userDNPrefix").setInConfig);
    EXPECT_TRUE(attr(srv, "port").setInConfig);
  }
  EXPECT_EQ(attr(child(servers, "Servers"), "port").value, Value(636u));

  const ConfigObject& v1 = child(co, "ASXProfile 501\\Variables\\InAuth\\v1");
  EXPECT_EQ(attr(v1, "displayName").defaultValue, Value("")) << "InAuth is described by the template *";
  EXPECT_EQ(attr(v1, "flags").defaultValue, Value(0x2000000u));
  // The file holds "a", "b" and an empty item. The joined text drops the empty last one, while
  // origValue in the next line still has all three.
  EXPECT_EQ(attr(v1, "transmitDestinationDomains").value, Value("a\nb"));
  EXPECT_EQ(attr(v1, "transmitDestinationDomains").origValue, (Value{"a", "b", ""}));
  EXPECT_EQ(attr(v1, "transmitDestinationDomains").defaultValue, Value::array());
}

// Built in memory so that a byte value can be added next to the text and list ones; the added
// entries are marked as loaded to look like entries from a file.
TEST_F(ConsoleFolder, EntriesWithoutADefaultKeepTheirForm) {
  auto tree = treeOf(test::configText({{"ASXProfile 501\\AmbrelProxy", "extraList[]=\"a\"\nextraList[]=\"b\"\n"}}));
  DataNode& proxy = *tree->findPath("ASXProfile 501\\AmbrelProxy");
  proxy.addEntry("blob", std::vector<uint8_t>{1, 2, 3}, DataAttribute::kLoaded);
  proxy.addEntry("sharedSecret", std::string("plain"), DataAttribute::kLoaded);
  const ConfigObject co = W::DataNodeToConfigObject(*tree, nullptr, 0);
  const ConfigObject& p = child(co, "ASXProfile 501\\AmbrelProxy");
  EXPECT_EQ(attr(p, "extraList").value, (Value{"a", "b"})) << "no default: not joined";
  // The bytes 1, 2, 3 in Base64.
  EXPECT_EQ(attr(p, "blob").value, Value("AQID"));
  EXPECT_EQ(attr(p, "sharedSecret").value, Value(W::kPasswordPlaceholder)) << "masked with or without a default";
  // An entry without a default gets an empty text here, and empty text is not masked.
  EXPECT_EQ(attr(p, "sharedSecret").defaultValue, Value(""));
}

// Reading accepts the repeated name and keeps both entries; only the conversion, which stores
// entries by name, refuses them.
TEST_F(ConsoleFolder, RepeatedEntryFailsTheConversion) {
  auto tree = treeOf(test::configText({{"ASXProfile 501\\AmbrelProxy", "listenerPort=1\nlistenerPort=2\n"}}));
  EXPECT_THROW(W::DataNodeToConfigObject(*tree, nullptr, 0), Error);
}

// The conversion of a file and its write-back under each write type.
struct WriteTypeCase {
  int writeType;
  bool atDefaultFromFile;  // listenerPort=2003 stands in the file
  bool atDefaultMerged;    // rcvTimeout came from the defaults
  bool changed;            // connectTimeout=9 stands in the file
};

// Writes one file back under five write types. 0, 7 and -1 behave alike because whatever is not 1
// or 2 selects every entry; listenerPort, rcvTimeout and connectTimeout tell the remaining two
// apart.
TEST_F(ConsoleFolder, WriteTypesSelectTheEntriesWritten) {
  const WriteTypeCase cases[] = {
      {0, true, true, true}, {7, true, true, true}, {-1, true, true, true},
      {1, true, false, true}, {2, false, false, true},
  };
  for (const auto& c : cases) {
    // Converted anew in each round, so no round depends on what an earlier one did. 0x7d3 is 2003,
    // the default, and 9 differs from the default.
    const ConfigObject co = objectsOf(test::configText(
        {{"ASXProfile 501\\AmbrelProxy", "listenerPort=0x7d3\nconnectTimeout=9\n"},
         {"ASXProfile 501\\Variables\\BeforeSync\\v", "transmitDestinationDomains[]=\"d\"\n"}}));
    auto back = roundTrip(co, c.writeType);
    const DataNode* proxy = back->findPath("ASXProfile 501\\AmbrelProxy");
    ASSERT_NE(proxy, nullptr) << c.writeType;
    // Type 1 keeps this entry because it stands in the file, type 2 drops it because it equals its
    // default.
    EXPECT_EQ(proxy->getEntryByName("listenerPort") != nullptr, c.atDefaultFromFile) << c.writeType;
    // Equal to its default and absent from the file, so types 1 and 2 both leave it out.
    EXPECT_EQ(proxy->getEntryByName("rcvTimeout") != nullptr, c.atDefaultMerged) << c.writeType;
    // An assertion, not an expectation, because the next line dereferences the entry.
    ASSERT_EQ(proxy->getEntryByName("connectTimeout") != nullptr, c.changed) << c.writeType;
    EXPECT_EQ(DataNode::dataValueToUInt(*proxy->getEntryByName("connectTimeout")), 9u);
    const DataNode* v = back->findPath("ASXProfile 501\\Variables\\BeforeSync\\v");
    ASSERT_NE(v, nullptr);
    // The value compares as the text "d" and the default as the JSON text "[]", so the list is
    // written even under type 2.
    ASSERT_NE(v->getEntryByName("transmitDestinationDomains"), nullptr) << "a joined list never equals its default";
    EXPECT_EQ(std::get<std::vector<std::string>>(v->getEntryByName("transmitDestinationDomains")->value),
              std::vector<std::string>{"d"});
    // Nodes are always written, also when all their entries are left out.
    EXPECT_NE(back->findPath("ASXProfile 501\\LDAP\\Servers"), nullptr) << c.writeType;
    EXPECT_NE(back->findPath("ASXProfile 501\\Log\\SysLog"), nullptr) << c.writeType;
  }
}

// The section in the file is empty and the merge fills it with defaults, which type 2 then leaves
// out one by one. The section itself has to survive.
TEST_F(ConsoleFolder, WriteType2AtDefaultsWritesEmptySections) {
  const ConfigObject co = objectsOf(test::configText({{"ASXProfile 501\\LogonPolicy", ""}}));
  auto back = roundTrip(co, 2);
  const DataNode* lp = back->findPath("ASXProfile 501\\LogonPolicy");
  ASSERT_NE(lp, nullptr);
  EXPECT_TRUE(lp->entries().empty());
}

// A text comes back without quotes or escapes, unlike the list, which keeps its JSON form. The
// capital letters of "True" and "False" are part of the result, where JSON would give small ones.
TEST(ComparisonText, ByKind) {
  EXPECT_EQ(W::comparisonText(Value("a\"b")), "a\"b");
  EXPECT_EQ(W::comparisonText(Value(true)), "True");
  EXPECT_EQ(W::comparisonText(Value(false)), "False");
  EXPECT_EQ(W::comparisonText(Value(42u)), "42");
  EXPECT_EQ(W::comparisonText(Value{"x", "y"}), "[\"x\",\"y\"]");
  EXPECT_EQ(W::comparisonText(Value()), "null");
}

// One attribute of the node AmbrelProxy, written with write type 0.
struct ValueCase {
  // Names the case in failure messages.
  const char* what;
  Value origValue;
  Value value;
  std::optional<DataValue> stored;  // none: the entry is not written; the write fails when throws
  // Tells the two meanings of an empty stored value apart: false means that the entry is silently
  // left out, true that the whole write is refused.
  bool throws = false;
};

TEST_F(ConsoleFolder, ValuesAreReadByTheKindOfOrigValue) {
  using L = std::vector<std::string>;
  // The kind of origValue decides how value is read. Numbers cover the full unsigned range, so
  // 4294967295 is stored as -1 and 4294967296 is refused. List text is split at line breaks with
  // empty lines dropped: "x\r\n\ny\r" gives x and y, whereas an array keeps its empty item.
  const ValueCase cases[] = {
      {"text", "a", "b", DataValue(std::string("b"))},
      {"number", 1u, 4294967295u, DataValue(int32_t(-1))},
      {"number 0xC0000000", 1u, 3221225472u, DataValue(static_cast<int32_t>(0xC0000000u))},
      {"number from a signed JSON integer", 1u, Value(int64_t(5)), DataValue(int32_t(5))},
      {"list from text", Value{"a"}, "x\r\n\ny\r", DataValue(L{"x", "y"})},
      {"list sent back as its array", Value{"a"}, Value{"a", "", "b"}, DataValue(L{"a", "", "b"})},
      {"flag", true, "ignored", std::nullopt},
      {"object", Value::object(), "ignored", std::nullopt},
      {"number as text", 1u, "5", std::nullopt, true},
      {"negative number", 1u, -1, std::nullopt, true},
      {"number too big", 1u, 4294967296ull, std::nullopt, true},
      {"fraction", 1u, 1.5, std::nullopt, true},
      {"text as number", "a", 5u, std::nullopt, true},
      {"list of numbers", Value{"a"}, Value{1, 2}, std::nullopt, true},
      {"list item with a line break", Value{"a"}, Value{"a\nb"}, std::nullopt, true},
      {"null value", "a", Value(), std::nullopt, true},
      {"null origValue", Value(), "a", std::nullopt, true},
  };
  writeConf(test::configText({{"ASXProfile 501", ""}}));
  for (const auto& c : cases) {
    // Fresh objects for each case, so that a probe from an earlier one is not left behind.
    ConfigObject co = objectsOf(test::configText({{"ASXProfile 501\\AmbrelProxy", ""}}));
    ConfigObject& proxy = **(**co.childs->find("ASXProfile 501")).childs->find("AmbrelProxy");
    ConfigAttribute a;
    a.name = "probe";
    a.origValue = c.origValue;
    a.value = c.value;
    a.defaultValue = "";
    // No template knows this name, so neither a default nor the file's tree can supply a value and
    // the outcome rests on the fields set above.
    proxy.values->insert_or_assign("probe", a);
    auto file = W::getConfigDataNode();
    if (c.throws) {
      EXPECT_THROW(W::configObjectToDataNode(co, 0, nullptr, file.get()), Error) << c.what;
      continue;
    }
    auto written = W::configObjectToDataNode(co, 0, nullptr, file.get());
    const DataAttribute* e = written->findPath("ASXProfile 501\\AmbrelProxy")->getEntryByName("probe");
    // Flags and objects have no stored form: the entry is missing from the result, but the write
    // as a whole succeeds.
    if (!c.stored) {
      EXPECT_EQ(e, nullptr) << c.what;
    } else {
      ASSERT_NE(e, nullptr) << c.what;
      EXPECT_EQ(e->value, *c.stored) << c.what;
      // Written entries are new ones in a new tree, whatever state they had in the file.
      EXPECT_EQ(e->state, DataAttribute::kAdded);
    }
  }
}

// The conversion turns bytes into Base64 text, and origValue with them, so the way back sees a
// text and stores "AQID" as one. The byte kind does not survive a round trip.
TEST_F(ConsoleFolder, BytesComeBackAsText) {
  auto tree = treeOf(test::configText({{"ASXProfile 501\\AmbrelProxy", ""}}));
  tree->findPath("ASXProfile 501\\AmbrelProxy")->addEntry("blob", std::vector<uint8_t>{1, 2, 3}, DataAttribute::kLoaded);
  const ConfigObject co = W::DataNodeToConfigObject(*tree, nullptr, 0);
  // The tree above came from memory, but a write without a parent needs the configuration file to
  // exist.
  writeConf(test::configText({{"ASXProfile 501", ""}}));
  auto written = W::configObjectToDataNode(co, 0, nullptr, nullptr);
  EXPECT_EQ(written->findPath("ASXProfile 501\\AmbrelProxy")->getEntryByName("blob")->value,
            DataValue(std::string("AQID")));
}

// The value of an object, not its key in childs, becomes the section name. The key stays "a"
// throughout while the value is changed to a free name, to one already taken and to a number.
TEST_F(ConsoleFolder, NodesAreRenamedByValueAndRefusedWhenNamesClash) {
  ConfigObject co = objectsOf(test::configText(
      {{"ASXProfile 501\\LDAP\\Servers\\a", "port=1\n"}, {"ASXProfile 501\\LDAP\\Servers\\b", "port=2\n"}}));
  ConfigObject& servers = **(**(**co.childs->find("ASXProfile 501")).childs->find("LDAP")).childs->find("Servers");
  (**servers.childs->find("a")).value = "renamed";
  auto file = W::getConfigDataNode();
  auto written = W::configObjectToDataNode(co, 0, nullptr, file.get());
  const DataNode* s = written->findPath("ASXProfile 501\\LDAP\\Servers");
  ASSERT_EQ(s->children().size(), 2u);
  // The position follows the order of childs, so a rename does not move the section.
  EXPECT_EQ(s->children()[0]->name, "renamed") << "keeps its place";
  EXPECT_EQ(DataNode::dataValueToUInt(*s->children()[0]->getEntryByName("port")), 1u);

  (**servers.childs->find("a")).value = "b";
  // Refused because the second server is still called "b"; writing both would give two sections
  // with the same path.
  EXPECT_THROW(W::configObjectToDataNode(co, 0, nullptr, file.get()), Error) << "two sections of one name";
  (**servers.childs->find("a")).value = 5;
  // The number is not turned into a name such as "5".
  EXPECT_THROW(W::configObjectToDataNode(co, 0, nullptr, file.get()), Error) << "a node's value must be text";
}

// Plays through adding a server from a template: the label is only the key under which the page
// holds it, and the section is created under the value that the user fills in.
TEST_F(ConsoleFolder, ANewObjectIsWrittenUnderItsValue) {
  writeConf(test::configText({{"ASXProfile 501\\LDAP\\Servers", ""}}));
  auto defaults = W::combinedDefaults(nullptr);
  ConfigObject tmpl =
      W::templateObject(*defaults->findPath("ASXProfile 50*\\LDAP\\Servers\\*"), "999_New LDAP server", false);
  EXPECT_EQ(*tmpl.name, "999_New LDAP server");
  // Only the name is replaced by the label; the value still holds the template's own name until it
  // is edited.
  EXPECT_EQ(tmpl.value, Value("*"));
  // The template's node counts as set while its entries, two lines below, do not.
  EXPECT_TRUE(tmpl.setInConfig);
  EXPECT_EQ(attr(tmpl, "userDNPrefix").defaultValue, Value("uid="));
  EXPECT_FALSE(attr(tmpl, "userDNPrefix").setInConfig);

  ConfigObject co = objectsOf(test::configText({{"ASXProfile 501\\LDAP\\Servers", ""}}));
  ConfigObject& servers = **(**(**co.childs->find("ASXProfile 501")).childs->find("LDAP")).childs->find("Servers");
  // Replaces the star, so the written section becomes "ldap.example" and "999_New LDAP server"
  // appears nowhere in it.
  tmpl.value = "ldap.example";
  servers.childs->insert_or_assign(*tmpl.name, tmpl);
  // Type 0 writes every entry, so the new server also carries the values that the user left at
  // their defaults.
  auto back = roundTrip(co, 0);
  const DataNode* n = back->findPath("ASXProfile 501\\LDAP\\Servers\\ldap.example");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->mapDataS("userDNPrefix"), "uid=");
  tmpl.value = "*";
  // The same key is used again, so this replaces the server inserted before instead of adding
  // another.
  servers.childs->insert_or_assign(*tmpl.name, tmpl);
  EXPECT_NE(roundTrip(co, 0)->findPath("ASXProfile 501\\LDAP\\Servers\\*"), nullptr)
      << "a template sent back with value * becomes a node *";
}

TEST_F(ConsoleFolder, TemplateOfASyncDomainWithoutChildren) {
  auto defaults = W::combinedDefaults(nullptr);
  DataNode& domain = const_cast<DataNode&>(*defaults->findPath("ASXProfile 50*\\AmbrelProxy\\DomainSync\\*"));
  const ConfigObject full = W::templateObject(domain, "New Sync Domain", false);
  // The one child is again a template named "*", which the full form has to carry along.
  ASSERT_EQ(full.childs->size(), 1u);
  const ConfigObject& agent = child(full, "*");
  EXPECT_EQ(attr(agent, "port").defaultValue, Value(2002u)) << "children keep their template's defaults";
  const ConfigObject bare = W::templateObject(domain, "New Sync Domain", true);
  EXPECT_TRUE(bare.childs->empty());
  // Dropping the children leaves the entries of the node itself in place.
  EXPECT_EQ(attr(bare, "syncPolicyAllow").defaultValue, Value("*"));
}

// Missing from the objects can mean two things. A server has a template, so its absence says that
// the user deleted it; "Extra", profile 301 and "Ambrel Solutions 7.0" have none, never reached
// the page and must be taken over from the file.
TEST_F(ConsoleFolder, NodesNoTemplateDescribesAreKeptAndRemovedItemsDropped) {
  const std::string text = test::configText(
      {{"Ambrel Solutions 7.0", "path=\"./\"\n"},
       {"Ambrel Solutions 7.0\\Components\\X", "v=0x1\n"},
       {"ASXProfile 501\\LDAP\\Servers\\keep", "port=1\n"},
       {"ASXProfile 501\\LDAP\\Servers\\gone", "port=2\n"},
       {"ASXProfile 501\\Extra\\Deep\\Deeper", "k=\"v\"\nlist[]=\"1\"\n"},
       {"ASXProfile 301\\Other", "x=\"y\"\n"}});
  ConfigObject co = objectsOf(text);
  ConfigObject& servers = **(**(**co.childs->find("ASXProfile 501")).childs->find("LDAP")).childs->find("Servers");
  // Erasing the child is how a deletion on the page arrives here. The assertion makes sure that it
  // was there to begin with.
  ASSERT_TRUE(servers.childs->erase("gone"));
  auto back = roundTrip(co, 0);
  EXPECT_EQ(back->findPath("ASXProfile 501\\LDAP\\Servers\\gone"), nullptr) << "the user removed it";
  EXPECT_NE(back->findPath("ASXProfile 501\\LDAP\\Servers\\keep"), nullptr);
  // Three levels down, so the whole undescribed branch is copied and not just its top section.
  const DataNode* deeper = back->findPath("ASXProfile 501\\Extra\\Deep\\Deeper");
  ASSERT_NE(deeper, nullptr);
  EXPECT_EQ(deeper->mapDataS("k"), "v");
  EXPECT_EQ(deeper->mapDataA("list"), std::vector<std::string>{"1"});
  EXPECT_EQ(back->findPath("ASXProfile 301\\Other")->mapDataS("x"), "y");
  EXPECT_EQ(DataNode::dataValueToUInt(*back->findPath("Ambrel Solutions 7.0\\Components\\X")->getEntryByName("v")), 1u);
  std::vector<std::string> top;
  for (const auto& c : back->children()) top.push_back(c->name);
  // Kept and rewritten sections are mixed in their old order, without moving the kept ones to the
  // end.
  EXPECT_THAT(top, testing::ElementsAre("Ambrel Solutions 7.0", "ASXProfile 501", "ASXProfile 301"))
      << "the file's order";
}

TEST_F(ConsoleFolder, MissingConfigurationFileFailsTheWrite) {
  ConfigObject co = objectsOf(test::configText({{"ASXProfile 501", ""}}));
  ::unlink(dir.file("conf/asxprofiles.conf").c_str());
  // The objects were converted while the file still existed, so the failure comes from the write
  // alone. The message is checked because other errors have the same type.
  EXPECT_THAT([&] { W::configObjectToDataNode(co, 0, nullptr, nullptr); },
              testing::ThrowsMessage<Error>(testing::HasSubstr("does not exist")));
}

// Password entries: answered as the placeholder, kept when it comes back,
// enciphered when new.
TEST_F(ConsoleFolder, PasswordsNeverLeaveAndComeBackIntact) {
  // The four entries below cover an enciphered password, a readable one, an empty one, and a
  // second profile with another password name.
  const std::string stored = ConfigHelper::EncryptWithMarker("stored-secret");
  ConfigObject co = objectsOf(test::configText(
      {{"ASXProfile 501\\LDAP\\Servers\\s1", "systemUserPassword=\"" + stored + "\"\n"},
       {"ASXProfile 501\\LDAP\\Servers\\s2", "systemUserPassword=\"plain-in-file\"\n"},
       {"ASXProfile 501\\LDAP\\Servers\\s3", "systemUserPassword=\"\"\n"},
       {"ASXProfile 141\\RADIUSGateway", "sharedSecret=\"" + stored + "\"\n"}}));
  ConfigObject& servers = **(**(**co.childs->find("ASXProfile 501")).childs->find("LDAP")).childs->find("Servers");
  // Returns a reference into the objects, so an assignment through it is what the next round trip
  // writes.
  auto pw = [&](const char* s) -> ConfigAttribute& { return **(**servers.childs->find(s)).values->find("systemUserPassword"); };
  EXPECT_EQ(pw("s1").value, Value(W::kPasswordPlaceholder));
  EXPECT_EQ(pw("s1").origValue, Value(W::kPasswordPlaceholder));
  EXPECT_EQ(pw("s2").value, Value(W::kPasswordPlaceholder));
  EXPECT_EQ(pw("s3").value, Value("")) << "nothing to hide";
  EXPECT_EQ(attr(child(co, "ASXProfile 141\\RADIUSGateway"), "sharedSecret").value, Value(W::kPasswordPlaceholder));
  walk(co, [](const ConfigObject&) {},
       [](const ConfigAttribute& a) {
         // All three fields are searched, since a secret masked in value could still leak through
         // origValue or the default.
         for (const Value* v : {&a.value, &a.origValue, &a.defaultValue}) {
           EXPECT_EQ(v->dump().find("{QLC8}"), std::string::npos) << *a.name;
           EXPECT_EQ(v->dump().find("plain-in-file"), std::string::npos) << *a.name;
         }
       });

  // The placeholder has to be resolved under every way of selecting entries, as losing a password
  // under just one of them would go unnoticed until a logon fails.
  for (int writeType : {0, 1, 2}) {
    auto back = roundTrip(co, writeType);
    const DataNode* s1 = back->findPath("ASXProfile 501\\LDAP\\Servers\\s1");
    // Compares the stored text itself, not the deciphered one: the old value is taken over
    // character by character.
    EXPECT_EQ(s1->mapDataS("systemUserPassword"), stored) << writeType << ": the placeholder keeps the stored value";
    const std::string s2 = back->findPath("ASXProfile 501\\LDAP\\Servers\\s2")->mapDataS("systemUserPassword");
    EXPECT_EQ(s2.rfind("{QLC8}", 0), 0u) << writeType << ": a plain stored value is enciphered";
    // Deciphering shows that the value from the file was enciphered and not the placeholder that
    // came back in its place.
    EXPECT_EQ(ConfigHelper::DecryptAuto(s2), "plain-in-file");
    EXPECT_EQ(back->findPath("ASXProfile 141\\RADIUSGateway")->mapDataS("sharedSecret"), stored) << writeType;
  }
  // Under write type 0 the empty password is stored as the enciphered empty text.
  const std::string s3 = roundTrip(co, 0)->findPath("ASXProfile 501\\LDAP\\Servers\\s3")->mapDataS("systemUserPassword");
  // The comparison relies on two separate calls enciphering the empty text to the same result.
  EXPECT_EQ(s3, "{QLC8}" + ConfigHelper::Encrypt(""));
  EXPECT_EQ(ConfigHelper::DecryptAuto(s3), "");

  pw("s1").value = "new secret";
  // Type 1 is enough here: the new password differs from the default and is written in any case.
  const std::string fresh = roundTrip(co, 1)->findPath("ASXProfile 501\\LDAP\\Servers\\s1")->mapDataS("systemUserPassword");
  EXPECT_EQ(fresh.rfind("{QLC8}", 0), 0u);
  EXPECT_GE(fresh.size(), 6u + 44u);
  EXPECT_EQ(ConfigHelper::DecryptAuto(fresh), "new secret");

  // A value that already bears the marker must not be enciphered a second time, or one deciphering
  // would no longer give the password.
  pw("s1").value = stored;
  EXPECT_EQ(roundTrip(co, 0)->findPath("ASXProfile 501\\LDAP\\Servers\\s1")->mapDataS("systemUserPassword"), stored)
      << "an enciphered value is kept as it is";
  auto file = W::getConfigDataNode();
  // Three values that cannot be stored: the marker followed by text that is not Base64, 257
  // characters, and a zero byte inside. The explicit length 3 is needed because a plain literal
  // would end at that byte.
  for (const std::string& bad : {std::string("{QLC8}not base64"), std::string(257, 'x'), std::string("a\0b", 3)}) {
    pw("s1").value = bad;
    EXPECT_THROW(W::configObjectToDataNode(co, 0, nullptr, file.get()), Error) << bad.size();
  }
}

// The placeholder of an entry the file lacks stands for the default: a
// built-in enciphered default is not written under write types 1 and 2.
TEST_F(ConsoleFolder, PlaceholderOfADefaultPassword) {
  // The section is empty in the file, so value and default are both the placeholder and compare as
  // equal.
  ConfigObject co = objectsOf(test::configText({{"ASXProfile 501\\AmbrelProxy", ""}}));
  for (int writeType : {1, 2}) {
    EXPECT_EQ(roundTrip(co, writeType)->findPath("ASXProfile 501\\AmbrelProxy")->getEntryByName("tlsPkcs12Password"),
              nullptr)
        << writeType;
  }
  auto all = roundTrip(co, 0);
  // With every entry selected the default is written out, and it has to be the enciphered default
  // and not the placeholder text.
  const std::string v = all->findPath("ASXProfile 501\\AmbrelProxy")->mapDataS("tlsPkcs12Password");
  EXPECT_EQ(v.rfind("{QLC8}", 0), 0u);
  // The content is checked only for not being empty, so the test does not spell out the built-in
  // password.
  EXPECT_FALSE(ConfigHelper::DecryptAuto(v).empty());
}

TEST_F(ConsoleFolder, DeepObjectsAreRefused) {
  writeConf(test::configText({{"ASXProfile 501", ""}}));
  ConfigObject co;
  co.name = "Pellarin";
  co.value = "Pellarin";
  ConfigObject* at = &co;
  // Builds 37 levels below the root, 5 more than the limit of 32.
  for (int i = 0; i < W::kMaxDepth + 5; ++i) {
    ConfigObject next;
    next.name = "n";
    next.value = "n";
    at->childs.emplace();
    // Moves on to the copy held in the map, since next itself ends with each round and children
    // added to it would be lost.
    at = &*at->childs->insert_or_assign("n", next);
  }
  // The message is checked so that no other refusal of these bare objects can pass for the depth
  // limit.
  EXPECT_THAT([&] { W::configObjectToDataNode(co, 0, nullptr, nullptr); },
              testing::ThrowsMessage<Error>(testing::HasSubstr("deeper")));
}

}  // namespace
}  // namespace asx::webconsole
