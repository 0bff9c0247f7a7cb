/*
 * Checks how UMGroup matches list elements, how it picks a user's configuration group, and how
 * UMUserComparer orders users by DN. The group cases run from one table: each row gives the groups
 * to search and either the one group expected, the names of several, or neither. The helper
 * group() builds the groups, with settings only when it is given a text for them.
 */
#include "webconsole/directory/UMGroup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "webconsole/directory/UMUser.h"

namespace asx::webconsole {
namespace {

UMGroup group(const std::string& name, std::vector<std::string> members, const char* amca, bool posix = false) {
  UMGroup g("VAM");
  g.name = name;
  g.dn = "cn=" + name + ",ou=groups,dc=x";
  g.members = std::move(members);
  g.isPosixGroup = posix;
  // A null amca leaves the empty settings of the constructor, so isConfigGroup() is false for that
  // group.
  if (amca) g.amca = AccountManagementConfigAttribute("VAM", std::string(amca));
  return g;
}

TEST(UMGroup, ContainsString) {
  // The second element is Ärger in UTF-8: C3 84 is Ä and C3 A4 is ä, so matching it below needs
  // lower-casing beyond ASCII.
  const std::vector<std::string> list = {"Alice", "\xc3\x84rger"};
  EXPECT_TRUE(UMGroup::containsString(list, "Alice", false));
  EXPECT_FALSE(UMGroup::containsString(list, "alice", false));
  EXPECT_TRUE(UMGroup::containsString(list, "ALICE", true));
  EXPECT_TRUE(UMGroup::containsString(list, "\xc3\xa4RGER", true));
  // Whole elements are compared, so a prefix does not match.
  EXPECT_FALSE(UMGroup::containsString(list, "Alic", true));
  EXPECT_FALSE(UMGroup::containsString({}, "", true));
}

TEST(UMGroup, ConfigGroupOfAUser) {
  UMUser alice("VAM");
  alice.dn = "uid=alice,ou=people,dc=x";
  // In capitals, while the posix group lists alice: that match depends on ignoring case.
  alice.name = "ALICE";
  const UMGroup plain = group("plain", {alice.dn}, nullptr);
  const UMGroup totp = group("totp", {"uid=bob,ou=people,dc=x", alice.dn}, "VAM1:MFARequired=1");
  const UMGroup other = group("other", {"uid=bob,ou=people,dc=x"}, "VAM1:MFARequired=3");
  const UMGroup posix = group("posix", {"alice"}, "VAM1:MFARequired=3", true);
  const UMGroup damaged = group("damaged", {alice.dn}, "VAM1:MFAType=sms");
  const UMGroup upperDn = group("upper", {"UID=alice,ou=people,dc=x"}, "VAM1:MFARequired=3");
  EXPECT_FALSE(plain.isConfigGroup());
  EXPECT_TRUE(damaged.isConfigGroup()) << "a damaged value still counts";

  struct Case {
    std::vector<UMGroup> groups;
    const char* one;
    std::vector<std::string> multiple;
  } cases[] = {
      {{plain}, nullptr, {}},
      {{plain, totp, other}, "totp", {}},
      {{upperDn}, nullptr, {}},  // DNs are compared exactly
      {{posix}, "posix", {}},    // names of a posixGroup without regard to case
      {{totp, posix}, nullptr, {"totp", "posix"}},
      {{damaged, other}, "damaged", {}},
  };
  for (const auto& c : cases) {
    std::optional<std::vector<UMGroup>> multiple;
    const auto found = UMGroup::getUserConfigGroup(c.groups, alice, multiple);
    // No group found and a null expectation both become the empty string, so they compare equal.
    EXPECT_EQ(found ? found->name : "", c.one ? c.one : "");
    std::vector<std::string> names;
    if (multiple) {
      for (const auto& g : *multiple) names.push_back(g.name);
    }
    EXPECT_EQ(names, c.multiple);
    EXPECT_EQ(multiple.has_value(), !c.multiple.empty());
  }
}

TEST(UMUserComparer, OrdersByDn) {
  UMUser a("VAM"), b("VAM"), c("VAM"), d("VAM");
  a.dn = "uid=anna,dc=x";
  b.dn = "uid=\xc3\xa4rger,dc=x";  // ärger sorts with the a's, not after z
  c.dn = "uid=zoe,dc=x";
  d.dn = "uid=anna,dc=x";
  EXPECT_EQ(UMUserComparer::Compare(a, d), 0);
  EXPECT_LT(UMUserComparer::Compare(a, c), 0);
  EXPECT_GT(UMUserComparer::Compare(c, a), 0);
  std::vector<UMUser> users = {c, b, a};
  std::sort(users.begin(), users.end(), UMUserComparer());
  EXPECT_EQ(users[0].dn, a.dn);
  // Plain byte order would put this one last, since ä starts with C3 and z is 7A.
  EXPECT_EQ(users[1].dn, b.dn);
  EXPECT_EQ(users[2].dn, c.dn);
}

}  // namespace
}  // namespace asx::webconsole
