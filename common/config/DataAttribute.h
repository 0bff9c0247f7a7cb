#pragma once
// One entry of a configuration node: a name and a value of one of four kinds.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace asx {

class DataNode;

// Text, 32-bit integer (stored signed, read unsigned), list of texts, bytes.
using DataValue = std::variant<std::string, int32_t, std::vector<std::string>, std::vector<uint8_t>>;

class DataAttribute {
 public:
  // Entry states.
  static constexpr int32_t kModified = 1;
  static constexpr int32_t kAdded = 2;
  static constexpr int32_t kDeleted = 3;
  static constexpr int32_t kLoaded = 4;

  // origValue = value. Does not add the entry to owner (see make / DataNode::addEntry).
  DataAttribute(DataNode* owner, std::string name, DataValue value, int32_t state, int32_t flags);

  // A new entry; when append is true it is also appended to owner's entries.
  static std::shared_ptr<DataAttribute> make(DataNode* owner, std::string name, DataValue value, int32_t state,
                                             int32_t flags, bool append);

  // name + "=" + value + " old:" + initial value. Shows secrets: not for logs.
  std::string ToString() const;

  bool isText() const { return std::holds_alternative<std::string>(value); }
  bool isInt() const { return std::holds_alternative<int32_t>(value); }
  bool isList() const { return std::holds_alternative<std::vector<std::string>>(value); }
  bool isBytes() const { return std::holds_alternative<std::vector<uint8_t>>(value); }

  // A value shown as text (lists joined by ", ", bytes as hex).
  static std::string valueToString(const DataValue& v);

  std::string name;
  DataValue value;
  DataValue origValue;
  DataNode* owner = nullptr;  // may be null for detached entries
  int32_t state = 0;
  int32_t flags = 0;  // bit 0 or bit 1: the merge does not add this entry where it is missing
};

}  // namespace asx
