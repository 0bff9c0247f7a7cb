#pragma once
// One directory group as the console lists it: its members and its second-
// factor settings. A group whose settings are not empty is a configuration
// group: its settings apply to its members.
#include <optional>
#include <string>
#include <vector>

#include "common/store/AccountManagementConfigAttribute.h"
#include "webconsole/directory/UMUser.h"

namespace asx::webconsole {

struct UMGroup {
  explicit UMGroup(const std::string& prefix) : amca(prefix, std::nullopt) {}

  std::string dn;  // as UMLDAP::cleanDN gives it
  std::string objectGUID;
  std::string name;  // the group's cn
  AccountManagementConfigAttribute amca;  // empty, with the prefix, when the group has none
  std::vector<std::string> members;       // member DNs (cleanDN), or user names of a posixGroup
  std::string memberAttribute;
  bool isPosixGroup = false;

  bool isConfigGroup() const { return !amca.empty; }

  // True when an element equals text; with ignoreCase both lower-cased first.
  static bool containsString(const std::vector<std::string>& list, const std::string& text, bool ignoreCase);
  // The one configuration group of user among groups (membership: the user's
  // name, ignoring case, in a posixGroup; the user's dn, exactly, elsewhere).
  // Two or more: none, and multiple holds them all; one: that group, multiple
  // none; none: both none.
  static std::optional<UMGroup> getUserConfigGroup(const std::vector<UMGroup>& groups, const UMUser& user,
                                                   std::optional<std::vector<UMGroup>>& multiple);
};

}  // namespace asx::webconsole
