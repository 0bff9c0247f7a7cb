#include "common/config/CDataHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/DataHelperLinux.h"

namespace asx {
namespace {

std::shared_ptr<DataNode> parse(const std::string& body) {
  return DataHelperLinux::readText(body, DataNode::kRootPath, nullptr);
}

// Node list of a tree: "path: entry=value(state) ..." per node, depth first.
void dump(const DataNode& n, const std::string& prefix, std::string& out) {
  out += prefix + ":";
  for (const auto& e : n.entries()) {
    out += " " + e->name + "=" + DataAttribute::valueToString(e->value) + "(" + std::to_string(e->state) + ")";
  }
  out += "\n";
  for (const auto& c : n.children()) dump(*c, prefix.empty() ? c->name : prefix + "\\" + c->name, out);
}

std::string dump(const DataNode& n) {
  std::string out;
  dump(n, "", out);
  return out;
}

constexpr const char* R = "[HKLM\\SOFTWARE\\Pellarin]\n";

TEST(ConfigAssignDefaultValues, MergeRulesTable) {
  struct Case {
    const char* what;
    std::string defaults;  // sections below the root, written as file text
    std::string tree;
    std::string expected;  // dump after the merge
  } cases[] = {
      {"flags 2 entries are not added", "logLevel=4\npath=\"P\"\n", "", ": logLevel=4(2)\n"},
      {"entries added in default order, state 2, existing kept",
       "[HKLM\\SOFTWARE\\Pellarin\\N]\na=1\nb=\"x\"\nc[]=\"l\"\n",
       "[HKLM\\SOFTWARE\\Pellarin\\N]\nb=\"mine\"\n",
       ":\nN: b=mine(4) a=1(2) c=l(2)\n"},
      {"letter case: old entry deleted, new one in default case with the old value",
       "[HKLM\\SOFTWARE\\Pellarin\\N]\nlogLevel=4\n",
       "[HKLM\\SOFTWARE\\Pellarin\\N]\nLogLevel=7\n",
       ":\nN: LogLevel=7(3) logLevel=7(2)\n"},
      {"profile template applies to every profile, not to others",
       "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile *]\nlanguage=\"Auto\"\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile *\\Log]\n"
       "enable=1\n",
       "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 502]\nlanguage=\"de\"\n"
       "[HKLM\\SOFTWARE\\Pellarin\\ASXProfileX]\n",
       ":\nASXProfile 501: language=Auto(2)\nASXProfile 501\\Log: enable=1(2)\nASXProfile 502: language=de(4)\n"
       "ASXProfile 502\\Log: enable=1(2)\nASXProfileX:\n"},
      {"no profile node: nothing created for the template",
       "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile *]\nlanguage=\"Auto\"\n", "", ":\n"},
      {"'*' completes every server, creates none",
       "[HKLM\\SOFTWARE\\Pellarin\\Servers]\n[HKLM\\SOFTWARE\\Pellarin\\Servers\\*]\nport=389\ntimeout=10\n",
       "[HKLM\\SOFTWARE\\Pellarin\\Servers]\n[HKLM\\SOFTWARE\\Pellarin\\Servers\\ldap1:389]\nport=636\n",
       ":\nServers:\nServers\\ldap1:389: port=636(4) timeout=10(2)\n"},
      {"a child in another letter case is renamed and merged",
       "[HKLM\\SOFTWARE\\Pellarin\\LogonPolicy]\nminPwdLen=1\n",
       "[HKLM\\SOFTWARE\\Pellarin\\logonpolicy]\nx=2\n",
       ":\nLogonPolicy: x=2(4) minPwdLen=1(2)\n"},
      {"named children created, then '*' applied to all of them",
       "[HKLM\\SOFTWARE\\Pellarin\\V]\n[HKLM\\SOFTWARE\\Pellarin\\V\\InAuth]\n[HKLM\\SOFTWARE\\Pellarin\\V\\AfterSync]\n"
       "[HKLM\\SOFTWARE\\Pellarin\\V\\*]\n[HKLM\\SOFTWARE\\Pellarin\\V\\*\\*]\nhold=0\n",
       "[HKLM\\SOFTWARE\\Pellarin\\V]\n[HKLM\\SOFTWARE\\Pellarin\\V\\AfterSync]\n"
       "[HKLM\\SOFTWARE\\Pellarin\\V\\AfterSync\\1_x]\n",
       ":\nV:\nV\\AfterSync:\nV\\AfterSync\\1_x: hold=0(2)\nV\\InAuth:\n"},
  };
  for (const auto& c : cases) {
    auto defaults = parse(std::string(R) + c.defaults);
    // The first case marks its root entry "do not add".
    if (std::string(c.what).rfind("flags 2", 0) == 0) defaults->getEntryByName("path")->flags = 2;
    auto tree = parse(std::string(R) + c.tree);
    CDataHelpers::ConfigAssignDefaultValues(*tree, *defaults, true);
    EXPECT_EQ(dump(*tree), c.expected) << c.what;
  }
}

TEST(ConfigAssignDefaultValues, NodeFlagsAndWithoutWildcard) {
  auto defaults = parse(std::string(R) + "[HKLM\\SOFTWARE\\Pellarin\\Opt]\na=1\n[HKLM\\SOFTWARE\\Pellarin\\P *]\nb=2\n");
  defaults->findChild("Opt")->flags = 1;
  auto tree = parse(std::string(R) + "[HKLM\\SOFTWARE\\Pellarin\\P 1]\n");
  CDataHelpers::ConfigAssignDefaultValues(*tree, *defaults, false);
  EXPECT_EQ(dump(*tree), ":\nP 1:\nP *: b=2(2)\n") << "without wildcard a template is an ordinary name";
  EXPECT_EQ(tree->findChild("P *")->state, DataNode::kAdded);

  auto tree2 = parse(std::string(R) + "[HKLM\\SOFTWARE\\Pellarin\\Opt]\n");
  CDataHelpers::ConfigAssignDefaultValues(*tree2, *defaults, true);
  EXPECT_EQ(dump(*tree2), ":\nOpt: a=1(2)\n") << "a flagged node is still merged where it exists";
}

TEST(ConfigAssignDefaultValues, ValueReadAfterCaseFix) {
  auto defaults = parse(std::string(R) + "[HKLM\\SOFTWARE\\Pellarin\\N]\nlogLevel=4\n");
  auto tree = parse(std::string(R) + "[HKLM\\SOFTWARE\\Pellarin\\N]\nLogLevel=7\n");
  CDataHelpers::ConfigAssignDefaultValues(*tree, *defaults, true);
  EXPECT_EQ(tree->findChild("N")->mapDataUI("logLevel", defaults.get()), 7u);
}

}  // namespace
}  // namespace asx
