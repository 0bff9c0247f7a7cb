#include "common/config/DataAttribute.h"

#include <fmt/format.h>

#include "common/config/DataNode.h"

namespace asx {

DataAttribute::DataAttribute(DataNode* owner_, std::string name_, DataValue value_, int32_t state_, int32_t flags_)
    : name(std::move(name_)), value(value_), origValue(std::move(value_)), owner(owner_), state(state_),
      flags(flags_) {}

std::shared_ptr<DataAttribute> DataAttribute::make(DataNode* owner, std::string name, DataValue value,
                                                   int32_t state, int32_t flags, bool append) {
  auto e = std::make_shared<DataAttribute>(owner, std::move(name), std::move(value), state, flags);
  if (append && owner != nullptr) owner->addEntry(e);
  return e;
}

std::string DataAttribute::valueToString(const DataValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int32_t i) const { return std::to_string(i); }
    std::string operator()(const std::vector<std::string>& l) const { return fmt::format("{}", fmt::join(l, ", ")); }
    std::string operator()(const std::vector<uint8_t>& b) const {
      std::string out;
      for (uint8_t c : b) out += fmt::format("{:02X}", c);
      return out;
    }
  };
  return std::visit(Visitor{}, v);
}

std::string DataAttribute::ToString() const {
  return name + "=" + valueToString(value) + " old:" + valueToString(origValue);
}

}  // namespace asx
