/*
 * Reads every member list once into two hash maps, from member to group positions, so that a
 * lookup costs at most two finds and a merge. The constructor fills the maps in increasing
 * position, and groupsOf depends on that order.
 */
#include "webconsole/accounts/ConfigGroupIndex.h"

#include <algorithm>
#include <iterator>

#include "common/util/UnicodeCase.h"

namespace asx::webconsole {

ConfigGroupIndex::ConfigGroupIndex(const std::vector<UMGroup>& groups) : groups_(groups) {
  for (size_t i = 0; i < groups.size(); ++i) {
    const UMGroup& g = groups[i];
    if (!g.isConfigGroup()) continue;
    for (const std::string& m : g.members) {
      // Each group feeds just one of the maps. Names are lower-cased here and again at lookup, so
      // the two must use the same conversion.
      if (g.isPosixGroup) {
        add(byLowerName_, UnicodeCase::toLower(m), i);
      } else {
        add(byDn_, m, i);
      }
    }
  }
}

void ConfigGroupIndex::add(std::unordered_map<std::string, std::vector<size_t>>& index, std::string key,
                           size_t position) {
  auto& positions = index[std::move(key)];
  // Groups are added in increasing position: a member listed twice in one group counts once.
  if (positions.empty() || positions.back() != position) positions.push_back(position);
}

std::vector<size_t> ConfigGroupIndex::groupsOf(const UMUser& user) const {
  static const std::vector<size_t> kNone;
  const auto dn = byDn_.find(user.dn);
  const auto& byDn = dn == byDn_.end() ? kNone : dn->second;
  const std::vector<size_t>* byName = &kNone;
  if (!byLowerName_.empty()) {
    const auto name = byLowerName_.find(UnicodeCase::toLower(user.name));
    if (name != byLowerName_.end()) byName = &name->second;
  }
  std::vector<size_t> out;
  out.reserve(byDn.size() + byName->size());
  // Both inputs must be sorted: {1, 4} by DN and {2} by name give {1, 2, 4}.
  std::set_union(byDn.begin(), byDn.end(), byName->begin(), byName->end(), std::back_inserter(out));
  return out;
}

}  // namespace asx::webconsole
