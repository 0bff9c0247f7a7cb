/*
 * Checks the default tree from three sides: its layout with states and flags, sample values with
 * their exact types, and the result of merging it into another tree. A further test changes one
 * tree and looks for traces in others, since callers may edit what they get. Lookups use
 * backslash-separated paths relative to the node they start from.
 */
#include "webconsole/config/AGXADSConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/CDataHelpers.h"

namespace asx::webconsole {
namespace {

// Keeps the stored order, so comparing the result with ElementsAre checks the order of the
// children as well as their names.
std::vector<std::string> names(const DataNode& n) {
  std::vector<std::string> out;
  for (const auto& c : n.children()) out.push_back(c->name);
  return out;
}

TEST(AGXADSConfig, LayoutStatesAndNodeFlags) {
  auto d = AGXADSConfig::getDefaultValues();
  EXPECT_EQ(d->getFdn(), "HKLM\\SOFTWARE\\Pellarin");
  EXPECT_THAT(names(*d), testing::ElementsAre("Ambrel Solutions 7.0", "ASXProfile *"));
  EXPECT_THAT(names(*d->findChild("Ambrel Solutions 7.0")), testing::ElementsAre("Components", "DefaultProfiles"));
  const DataNode& p = *d->findChild("ASXProfile *");
  EXPECT_THAT(names(p), testing::ElementsAre("AmbrelAgent", "Group", "Log", "Variables", "UserEnvironment"));
  EXPECT_THAT(names(*p.findChild("AmbrelAgent")), testing::ElementsAre("ProfileForwarding", "Modules"));
  EXPECT_THAT(names(*p.findPath("AmbrelAgent\\Modules\\System")), testing::ElementsAre("Security", "User", "ADS"));
  EXPECT_THAT(names(*p.findChild("Variables")), testing::ElementsAre("BeforeSync", "AfterSync", "*"));
  EXPECT_NE(p.findPath("Variables\\*\\*"), nullptr);
  EXPECT_NE(p.findPath("AmbrelAgent\\ProfileForwarding\\*"), nullptr);
  EXPECT_NE(p.findPath("AmbrelAgent\\Modules\\System\\ADS\\UserOU"), nullptr);

  // Every node state 0, flags 0 except Log and Log\SysLog; every entry added.
  std::vector<const DataNode*> all{d.get()};
  // Counts over the whole tree, as the loop below visits the root and everything under it.
  size_t entries = 0;
  // Walks breadth first while the vector grows. The index is needed because push_back may
  // reallocate and would invalidate iterators, and size() is read again on each round to reach the
  // nodes just added.
  for (size_t i = 0; i < all.size(); ++i) {
    for (const auto& c : all[i]->children()) all.push_back(c.get());
    EXPECT_EQ(all[i]->state, 0u) << all[i]->getFdn();
    // The first suffix includes the template's name, so only the Log node directly below the
    // profile matches it; the second covers its SysLog child.
    const bool log = all[i]->getFdn().ends_with("ASXProfile *\\Log") || all[i]->getFdn().ends_with("Log\\SysLog");
    EXPECT_EQ(all[i]->flags, log ? 4 : 0) << all[i]->getFdn();
    for (const auto& e : all[i]->entries()) {
      ++entries;
      EXPECT_EQ(e->state, DataAttribute::kAdded) << e->name;
      // Equal values mean that a fresh default does not look like an edited entry.
      EXPECT_EQ(e->value, e->origValue) << e->name;
    }
  }
  // Adding or removing a default changes this sum. The entries spelled out in the builder make 95,
  // for example 17 directly in AmbrelAgent and 23 in User; the remaining 14 come from logEntries
  // and sysLogEntries.
  EXPECT_EQ(entries, 109u);
}

TEST(AGXADSConfig, TypesDefaultsAndFlagsOfSampleEntries) {
  auto d = AGXADSConfig::getDefaultValues();
  // The value is a DataValue, so a comparison covers the stored type as well as the content. The
  // casts to int32_t pick the integer alternative and wrap large numbers as the tree does:
  // 2147483650 becomes -2147483646.
  struct Case {
    const char* node;
    const char* entry;
    DataValue value;
    int32_t flags;
  } cases[] = {
      {"Ambrel Solutions 7.0", "path", std::string("%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0"), 2},
      {"Ambrel Solutions 7.0\\DefaultProfiles", "AmbrelAgent_ADS", std::string("ASXProfile 401"), 0},
      {"ASXProfile *", "language", std::string("Auto"), 4},
      {"ASXProfile *", "profileConfigVersion", std::string(""), 2},
      {"ASXProfile *\\AmbrelAgent", "listenerPort", int32_t(2002), 4},
      {"ASXProfile *\\AmbrelAgent", "tlsCAFile", std::string("%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\ca.pem"), 0},
      {"ASXProfile *\\AmbrelAgent", "acceptList", std::vector<std::string>{"127.0.0.1"}, 0},
      {"ASXProfile *\\AmbrelAgent", "scriptCmd", std::string(""), 1},
      {"ASXProfile *\\AmbrelAgent\\Modules\\System\\Security", "timeUnit", int32_t(3), 1},
      {"ASXProfile *\\AmbrelAgent\\Modules\\System\\User", "usersToSync", static_cast<int32_t>(2147483648u), 0},
      {"ASXProfile *\\AmbrelAgent\\Modules\\System\\User", "setDescription", int32_t(1), 1},
      {"ASXProfile *\\AmbrelAgent\\Modules\\System\\ADS", "dcHostnames", std::vector<std::string>{}, 0},
      {"ASXProfile *\\AmbrelAgent\\Modules\\System\\ADS", "ambrelGateUserPasswordTemplate", std::string(""), 0},
      {"ASXProfile *\\AmbrelAgent\\Modules\\System\\ADS\\UserOU", "OUPrefix", std::string("ou="), 0},
      {"ASXProfile *\\Group", "defaultGroupType", static_cast<int32_t>(2147483650u), 0},
      {"ASXProfile *\\Log", "logDetails", int32_t(-1), 4},
      {"ASXProfile *\\Log\\SysLog", "facility", int32_t(10), 4},
      {"ASXProfile *\\Variables\\*\\*", "flags", int32_t(33554432), 0},
      {"ASXProfile *\\Variables\\*\\*", "hold", int32_t(0), 0},
  };
  for (const auto& c : cases) {
    const DataNode* n = d->findPath(c.node);
    // ASSERT ends the test here, because the next line would dereference a null pointer; the
    // EXPECT checks further down let the remaining cases run.
    ASSERT_NE(n, nullptr) << c.node;
    const DataAttribute* e = n->getEntryByName(c.entry);
    ASSERT_NE(e, nullptr) << c.entry;
    EXPECT_EQ(e->value, c.value) << c.entry;
    EXPECT_EQ(e->flags, c.flags) << c.entry;
  }
  // Collects the entry names of AmbrelAgent in stored order, which shows that acceptList sits
  // between the entries of the two filler chains.
  std::vector<std::string> user;
  for (const auto& e : d->findPath("ASXProfile *\\AmbrelAgent")->entries()) user.push_back(e->name);
  EXPECT_THAT(user, testing::ElementsAre("listenerPort", "listenerInterface", "rcvTimeout", "tlsCAFile", "tlsCADir",
                                         "tlsKeyFile", "tlsCertFile", "tlsKeyType", "tlsMinProtocolVersion",
                                         "tlsCiphers", "tlsPkcs12Name", "tlsPkcs12Password", "tlsOptions",
                                         "trustOptionsServer", "acceptList", "nrOfWorkerThreads", "scriptCmd"));
}

TEST(AGXADSConfig, EveryCallBuildsAnIndependentTree) {
  // Both trees exist before the first one is changed, so a node shared between them would show the
  // change in b.
  auto a = AGXADSConfig::getDefaultValues();
  auto b = AGXADSConfig::getDefaultValues();
  DataNode& agent = *a->findPath("ASXProfile *\\AmbrelAgent");
  std::get<int32_t>(agent.getEntryByName("listenerPort")->value) = 9;
  agent.addChild("Extra");
  // Renaming the template would make the path lookups below fail in any tree that shared this
  // node.
  a->findChild("ASXProfile *")->name = "ASXProfile 40*";
  // The second tree in the list is built after the changes, which would reveal defaults kept and
  // reused between calls.
  for (const auto& t : {b, AGXADSConfig::getDefaultValues()}) {
    EXPECT_EQ(t->findPath("ASXProfile *\\AmbrelAgent")->getEntryByName("listenerPort")->value, DataValue(int32_t(2002)));
    EXPECT_EQ(t->findPath("ASXProfile *\\AmbrelAgent\\Extra"), nullptr);
  }
}

TEST(AGXADSConfig, MergeFlagsHonouredIntoAnEmptyTree) {
  auto tree = DataNode::makeRoot();
  // The profile has to exist before the merge, since the template only fills matching nodes and
  // does not create one.
  tree->getChild("ASXProfile 401");
  CDataHelpers::ConfigAssignDefaultValues(*tree, *AGXADSConfig::getDefaultValues(), true);
  const DataNode* product = tree->findChild("Ambrel Solutions 7.0");
  ASSERT_NE(product, nullptr);
  // The product node was created although its path entry was held back: the flags of an entry do
  // not stop the node around it.
  EXPECT_EQ(product->getEntryByName("path"), nullptr) << "flags 2";
  EXPECT_NE(product->findPath("DefaultProfiles")->getEntryByName("AmbrelAgent_ADS"), nullptr);
  const DataNode* p = tree->findChild("ASXProfile 401");
  EXPECT_EQ(p->getEntryByName("profileConfigVersion"), nullptr) << "flags 2";
  EXPECT_NE(p->getEntryByName("language"), nullptr) << "flags 4 do not stop the merge";
  EXPECT_EQ(p->findPath("AmbrelAgent")->getEntryByName("scriptCmd"), nullptr) << "flags 1";
  EXPECT_NE(p->findPath("AmbrelAgent")->getEntryByName("listenerPort"), nullptr);
  EXPECT_EQ(p->findPath("AmbrelAgent\\Modules\\System\\Security")->getEntryByName("timeUnit"), nullptr) << "flags 1";
  EXPECT_EQ(p->findPath("AmbrelAgent\\Modules\\System\\User")->getEntryByName("setDescription"), nullptr);
  ASSERT_NE(p->findPath("Log\\SysLog"), nullptr) << "nodes with flags 4 are created";
  EXPECT_NE(p->findPath("Log")->getEntryByName("maxLogFileSize"), nullptr);
  EXPECT_NE(p->findPath("Log\\SysLog")->getEntryByName("facility"), nullptr);
  // Variables\* matches no existing child here, so its entries are not copied anywhere.
  EXPECT_EQ(p->findPath("Variables\\*"), nullptr) << "templates create no node";
  EXPECT_EQ(tree->findChild("ASXProfile *"), nullptr);
}

}  // namespace
}  // namespace asx::webconsole
