#include "common/config/CDataHelpers.h"

#include "common/util/StringHelper.h"

namespace asx {

namespace {

constexpr bool notAddedWhenMissing(int32_t flags) { return (flags & 0x3) != 0; }

}  // namespace

void CDataHelpers::ConfigAssignDefaultValues(DataNode& node, const DataNode& defaults, bool wildcard) {
  for (const auto& d : defaults.entries()) {
    const std::string lowered = StringHelper::toLower(d->name);
    DataAttribute* hit = nullptr;
    for (const auto& e : node.entries()) {
      if (e->name == d->name || StringHelper::toLower(e->name) == lowered) {
        hit = e.get();
        break;
      }
    }
    if (hit == nullptr) {
      if (!notAddedWhenMissing(d->flags)) node.addEntry(d->name, d->value, DataAttribute::kAdded, 0);
    } else if (hit->name != d->name) {
      const DataValue value = hit->value;
      hit->state = DataAttribute::kDeleted;
      node.addEntry(d->name, value, DataAttribute::kAdded, 0);
    }
  }

  for (const auto& c : defaults.children()) {
    const std::string& cname = c->name;
    if (wildcard && !cname.empty() && cname.back() == '*') {
      const std::string prefix = cname.substr(0, cname.size() - 1);
      // Copy: merging may not change this list, but keep the loop independent of it.
      const auto targets = node.children();
      for (const auto& t : targets) {
        if (t->name.compare(0, prefix.size(), prefix) == 0) ConfigAssignDefaultValues(*t, *c, wildcard);
      }
      continue;
    }
    DataNode* target = node.findChild(cname);
    if (target == nullptr) {
      for (const auto& t : node.children()) {
        if (StringHelper::equalsIgnoreCase(t->name, cname)) {
          target = t.get();
          break;
        }
      }
      if (target != nullptr) target->rename(cname);
    }
    if (target == nullptr) {
      if (notAddedWhenMissing(c->flags)) continue;
      target = &node.addChild(cname, 0);
      target->state = DataNode::kAdded;
    }
    ConfigAssignDefaultValues(*target, *c, wildcard);
  }
}

}  // namespace asx
