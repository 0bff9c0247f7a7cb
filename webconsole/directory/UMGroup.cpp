/*
 * Finds the configuration group that applies to a user by testing the user's membership in each
 * group that has settings, and keeps a single match apart from several.
 */
#include "webconsole/directory/UMGroup.h"

#include <algorithm>

#include "common/util/StringHelper.h"

namespace asx::webconsole {

bool UMGroup::containsString(const std::vector<std::string>& list, const std::string& text, bool ignoreCase) {
  if (!ignoreCase) return std::find(list.begin(), list.end(), text) != list.end();
  const std::string lowered = StringHelper::toLowerText(text);
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return StringHelper::toLowerText(item) == lowered; });
}

std::optional<UMGroup> UMGroup::getUserConfigGroup(const std::vector<UMGroup>& groups, const UMUser& user,
                                                   std::optional<std::vector<UMGroup>>& multiple) {
  std::vector<UMGroup> found;
  for (const UMGroup& g : groups) {
    if (!g.isConfigGroup()) continue;
    // The DN test can be exact because UMLDAP passes both the user's DN and the member DNs through
    // cleanDN; the names in a posixGroup are kept as the directory spells them.
    const bool member = g.isPosixGroup ? containsString(g.members, user.name, true)
                                       : containsString(g.members, user.dn, false);
    if (member) found.push_back(g);
  }
  // Clears what an earlier call left, so multiple is set only for two or more matches.
  multiple.reset();
  if (found.size() >= 2) {
    multiple = std::move(found);
    return std::nullopt;
  }
  if (found.size() == 1) return std::move(found.front());
  return std::nullopt;
}

}  // namespace asx::webconsole
