/*
 * Checks the index against two references: a hand-written list of expected names and the result of
 * UMGroup::getUserConfigGroup. The first catches an error that both implementations share, the
 * second catches any drift between them. One set of groups serves all the cases, and names are
 * compared in order, so a wrong order or a duplicate fails as well.
 */
#include "webconsole/accounts/ConfigGroupIndex.h"

#include <gtest/gtest.h>

namespace asx::webconsole {
namespace {

UMGroup group(const std::string& name, bool settings, bool posix, std::vector<std::string> members) {
  UMGroup g("VAM");
  g.name = name;
  g.dn = "cn=" + name + ",o=x";
  g.isPosixGroup = posix;
  g.members = std::move(members);
  // Without this the group's settings stay empty and it is no configuration group.
  if (settings) g.amca = AccountManagementConfigAttribute("VAM", "VAM1:ASPwd=1");
  return g;
}

UMUser user(const std::string& dn, const std::string& name) {
  UMUser u("VAM");
  u.dn = dn;
  u.name = name;
  return u;
}

// The names getUserConfigGroup finds, in order.
std::vector<std::string> byWalk(const std::vector<UMGroup>& groups, const UMUser& u) {
  // The walk reports a single match through its return value and several through this parameter;
  // both are flattened into one list.
  std::optional<std::vector<UMGroup>> multiple;
  const auto one = UMGroup::getUserConfigGroup(groups, u, multiple);
  std::vector<std::string> out;
  if (one) out.push_back(one->name);
  if (multiple)
    for (const auto& g : *multiple) out.push_back(g.name);
  return out;
}

TEST(ConfigGroupIndexTest, FindsWhatTheWalkOverEveryGroupFinds) {
  const std::vector<UMGroup> groups = {
      group("plain", false, false, {"uid=a,o=x"}),                   // no settings: never counts
      group("first", true, false, {"uid=a,o=x", "uid=a,o=x"}),       // a twice
      group("posix", true, true, {"Bob", "a"}),                       // names, any case
      group("exact", true, false, {"UID=b,o=x"}),                     // DNs compare exactly
      group("last", true, false, {"uid=c,o=x", "uid=a,o=x"}),
      group("posix2", true, true, {"bob"}),
  };
  const ConfigGroupIndex index(groups);
  // User a is matched by DN at positions 1 and 4 and by name at 2, so the result interleaves both
  // maps. The user with empty dn and name must match nothing.
  const std::vector<std::pair<UMUser, std::vector<std::string>>> cases = {
      {user("uid=a,o=x", "A"), {"first", "posix", "last"}},
      {user("uid=b,o=x", "BOB"), {"posix", "posix2"}},
      {user("uid=c,o=x", "c"), {"last"}},
      {user("uid=d,o=x", "d"), {}},
      {user("", ""), {}},
  };
  for (const auto& [u, expected] : cases) {
    std::vector<std::string> names;
    for (size_t p : index.groupsOf(u)) names.push_back(index.group(p).name);
    EXPECT_EQ(names, expected) << u.dn;
    EXPECT_EQ(names, byWalk(groups, u)) << u.dn;
  }
}

}  // namespace
}  // namespace asx::webconsole
