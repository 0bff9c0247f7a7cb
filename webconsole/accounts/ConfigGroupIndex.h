#pragma once
// The configuration groups of each user, found through an index of the
// groups' members instead of a walk over every member list per user. The
// membership rule is UMGroup::getUserConfigGroup's: the user's name, without
// regard to case, in a posixGroup; the user's dn, as exact text, elsewhere;
// only groups whose settings are not empty count.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "webconsole/directory/UMGroup.h"

namespace asx::webconsole {

class ConfigGroupIndex {
 public:
  // groups must outlive the index and stay unchanged.
  explicit ConfigGroupIndex(const std::vector<UMGroup>& groups);

  // Positions in groups of the user's configuration groups, in list order,
  // each once.
  std::vector<size_t> groupsOf(const UMUser& user) const;
  const UMGroup& group(size_t position) const { return groups_[position]; }

 private:
  static void add(std::unordered_map<std::string, std::vector<size_t>>& index, std::string key, size_t position);

  const std::vector<UMGroup>& groups_;
  std::unordered_map<std::string, std::vector<size_t>> byDn_;         // member DN -> groups
  std::unordered_map<std::string, std::vector<size_t>> byLowerName_;  // posixGroup member, lower-cased -> groups
};

}  // namespace asx::webconsole
