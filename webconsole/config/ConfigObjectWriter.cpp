/*
 * Turns the object tree a client sends back into DataNodes ready to be stored. write prepares the
 * parent, and writeNode creates one node, fills its entries and recurses through writeChildren.
 * The matching file node and default node travel down alongside each object: the file supplies
 * stored passwords, child order and nodes the objects do not describe, the defaults tell which
 * values differ. Either may be null at any level. Input that cannot be stored ends the write with
 * an Error.
 */
#include "webconsole/config/ConfigObjectWriter.h"

#include <fmt/format.h>

#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/config/ConfigHelper.h"
#include "common/config/DataProviderTextFile.h"
#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "webconsole/config/WebMgmtLogicConfig.h"

namespace asx::webconsole {

namespace {

using webapi::ConfigAttribute;
using webapi::ConfigObject;
using W = WebMgmtLogicConfig;

// Returns a reference into the node, valid only while the entry lives, or to a static empty
// string. An empty result can therefore mean a missing entry, one that is not text, or an empty
// text; hasText tells the first two from the last.
const std::string& textOf(const DataNode* n, const std::string& entry) {
  static const std::string none;
  DataAttribute* e = nullptr;
  if (n != nullptr && n->tryGetEntryByName(entry, e) && e->isText()) return std::get<std::string>(e->value);
  return none;
}

bool hasText(const DataNode* n, const std::string& entry) {
  DataAttribute* e = nullptr;
  return n != nullptr && n->tryGetEntryByName(entry, e) && e->isText();
}

// Copies a node the objects do not describe, with everything below it, as it
// was read. Iterative (the file decides the depth), parents before their
// children and siblings in their order.
void keepAsRead(const DataNode& from, DataNode& under) {
  std::deque<std::pair<const DataNode*, DataNode*>> pending{{&from, &under}};
  while (!pending.empty()) {
    // Copied out of the queue before pop_front destroys the element.
    auto [src, dst] = pending.front();
    pending.pop_front();
    DataNode& copy = dst->addChild(src->name, src->flags);
    copy.state = src->state;
    for (const auto& e : src->entries()) copy.addEntry(e->name, e->value, e->state, e->flags);
    // Queues the address of the new copy, so the nodes must keep their place in memory while
    // siblings are added.
    for (const auto& c : src->children()) pending.emplace_back(c.get(), &copy);
  }
}

// Treats CR and LF alike and drops empty lines, so "a\r\n\r\nb" gives the two items "a" and "b". A
// last line without a break still counts.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> items;
  std::string cur;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') {
      if (!cur.empty()) items.push_back(std::move(cur));
      // A moved-from string has an unspecified content, so it is cleared before the next line is
      // gathered.
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) items.push_back(std::move(cur));
  return items;
}

std::vector<std::string> listOf(const std::string& name, const json::Value& v) {
  if (v.is_string()) return splitLines(v.get<std::string>());
  if (!v.is_array()) throw Error(fmt::format("The value of '{}' must be a text", name));
  // A list shown without a default comes back as the array it was shown as.
  std::vector<std::string> items;
  for (const auto& i : v) {
    if (!i.is_string()) throw Error(fmt::format("The list '{}' may hold texts only", name));
    const std::string& t = i.get_ref<const std::string&>();
    // Such an item would fall apart into several once the list is sent as one text. Empty items in
    // an array are kept, unlike empty lines in a text.
    if (t.find_first_of("\r\n") != std::string::npos) throw Error(fmt::format("An item of '{}' holds a line break", name));
    items.push_back(t);
  }
  return items;
}

// Accepts the full unsigned 32-bit range and stores its bits in an int32_t: 4294967295 becomes -1.
// Negative numbers and fractions such as 1.5 are refused.
int32_t numberOf(const std::string& name, const json::Value& v) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= kMax) return static_cast<int32_t>(v.get<uint32_t>());
  // is_number_integer is also true for unsigned values, so those are excluded here; otherwise one
  // too large for int64_t could turn negative in the conversion.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0 &&
      static_cast<uint64_t>(v.get<int64_t>()) <= kMax) {
    return static_cast<int32_t>(static_cast<uint32_t>(v.get<int64_t>()));
  }
  throw Error(fmt::format("The value of '{}' must be a number from 0 to 4294967295", name));
}

// The stored form of a password entry's text.
std::string storedSecret(const std::string& name, const std::string& text, bool fromFile) {
  // The marker at the start tells enciphered text from plain text and keeps a value from being
  // enciphered twice. Plain text is enciphered even when it came from the file.
  const std::string marker = ConfigHelper::kMarker;
  if (text.compare(0, marker.size(), marker) == 0) {
    // What stood in the file stays as it was; an enciphered value from the
    // client must be one the services can read.
    if (!fromFile) {
      // The result is dropped; only whether deciphering throws matters.
      try {
        ConfigHelper::DecryptAuto(text);
      } catch (const std::exception&) {
        throw Error(fmt::format("The enciphered value of '{}' cannot be deciphered", name));
      }
    }
    return text;
  }
  if (text.find('\0') != std::string::npos || text.size() > ConfigHelper::kMaxPlainBytes) {
    throw Error(fmt::format("The value of '{}' cannot be stored: at most {} bytes, no zero byte", name,
                            ConfigHelper::kMaxPlainBytes));
  }
  return marker + ConfigHelper::Encrypt(text);
}

// Checks what the caller dereferences or branches on later. The default value is not checked here,
// and the map key serves only the messages.
const ConfigAttribute& attributeAt(const std::string& key, const std::optional<ConfigAttribute>& a) {
  if (!a) throw Error(fmt::format("The entry '{}' is null", key));
  if (!a->name) throw Error(fmt::format("The entry '{}' has no name", key));
  if (a->value.is_null() || a->origValue.is_null()) throw Error(fmt::format("The entry '{}' has a null value", key));
  return *a;
}

}  // namespace

std::shared_ptr<DataNode> ConfigObjectWriter::write(const ConfigObject& o, DataNode* parent, const DataNode* fileNode) {
  std::shared_ptr<DataNode> owner;
  std::shared_ptr<DataNode> defaults;
  if (parent == nullptr) {
    owner = std::make_shared<DataNode>("HKLM", "SOFTWARE", 0);
    owner->provider = std::make_shared<DataProviderTextFile>(W::mainFilePath(), false);
    parent = owner.get();
    // Defaults are loaded only when there is no parent. Below a given parent they are null, so a
    // password placeholder can be resolved from the file alone.
    defaults = W::combinedDefaults(nullptr);
  }
  DataNode& r = writeNode(o, *parent, fileNode, defaults.get(), 0);
  // The returned pointer refers to the written node but shares ownership of the new root, which
  // keeps the whole chain alive for the caller.
  if (owner) return std::shared_ptr<DataNode>(owner, &r);
  // The parent already owns the node through a shared_ptr, so that one is returned; a second owner
  // made from the raw reference would delete the node twice.
  for (const auto& c : parent->children()) {
    if (c.get() == &r) return c;
  }
  throw Error("The written node is missing below its parent");
}

DataNode& ConfigObjectWriter::writeNode(const ConfigObject& o, DataNode& parent, const DataNode* fileNode,
                                        const DataNode* defaults, int depth) {
  // The top node has depth 0, and a node at depth kMaxDepth still passes. The limit bounds the
  // recursion, as the client decides the nesting.
  if (depth > W::kMaxDepth) throw Error(fmt::format("The configuration is nested deeper than {} levels", W::kMaxDepth));
  if (!o.name) throw Error(fmt::format("A node below '{}' has no name", parent.getFdn()));
  DataNode& r = parent.addChild(*o.name, 0);
  r.state = DataNode::kAdded;
  writeEntries(o, r, fileNode, defaults);
  writeChildren(o, r, fileNode, defaults, depth);
  return r;
}

// Type 1 keeps changed values and those marked as set in the configuration, type 2 only changed
// ones, and other types keep everything. A value "4" with default "4" and setInConfig true is
// written under type 1 but not under type 2.
bool ConfigObjectWriter::selected(const std::string& valueText, const std::string& defaultText,
                                  bool setInConfig) const {
  if (writeType_ == 1) return valueText != defaultText || setInConfig;
  if (writeType_ == 2) return valueText != defaultText;
  return true;
}

void ConfigObjectWriter::writeEntries(const ConfigObject& o, DataNode& r, const DataNode* fileNode,
                                      const DataNode* defaults) {
  if (!o.values) return;
  std::set<std::string> names;
  for (const auto& [key, entry] : *o.values) {
    const ConfigAttribute& a = attributeAt(key, entry);
    const std::string& name = *a.name;
    // A flag or an object has no value to store.
    if (!a.origValue.is_array() && !a.origValue.is_string() && !a.origValue.is_number()) continue;
    // Two map keys may carry the same name, so uniqueness is checked on the name. Entries skipped
    // above do not count.
    if (!names.insert(name).second) throw Error(fmt::format("The node '{}' holds the entry '{}' twice", r.getFdn(), name));

    const bool secret = W::isSecretAttribute(name) && a.origValue.is_string();
    std::string valueText = W::comparisonText(a.value);
    std::string defaultText = W::comparisonText(a.defaultValue);
    bool fromFile = false;
    if (secret && a.value.is_string() && valueText == W::kPasswordPlaceholder) {
      // The placeholder stands for what the file holds, else for the default.
      if (hasText(fileNode, name)) {
        valueText = textOf(fileNode, name);
        fromFile = true;
      } else if (hasText(defaults, name)) {
        valueText = textOf(defaults, name);
      } else {
        throw Error(fmt::format("No stored value of '{}' for its placeholder", name));
      }
    }
    // Without this, a stored password equal to its default would be compared with the placeholder
    // and look changed.
    if (secret && defaultText == W::kPasswordPlaceholder) defaultText = textOf(defaults, name);
    // Entries left out here skip the type checks and the enciphering below.
    if (!selected(valueText, defaultText, a.setInConfig)) continue;

    DataValue value;
    // The type of the original value decides the stored type, so a number sent for a text entry is
    // refused, not converted.
    if (a.origValue.is_array()) {
      value = listOf(name, a.value);
    } else if (a.origValue.is_string()) {
      if (!a.value.is_string()) throw Error(fmt::format("The value of '{}' must be a text", name));
      value = secret ? storedSecret(name, valueText, fromFile) : valueText;
    } else {
      value = numberOf(name, a.value);
    }
    r.addEntry(name, std::move(value), DataAttribute::kAdded, 0);
  }
}

void ConfigObjectWriter::writeChildren(const ConfigObject& o, DataNode& r, const DataNode* fileNode,
                                       const DataNode* defaults, int depth) {
  // Holds the keys already written, so that the second pass adds only objects without a
  // counterpart in the file.
  std::set<std::string> used;
  // The key of the object made from the file's child of that name.
  auto objectFor = [&](const std::string& fileName) -> std::optional<std::string> {
    if (!o.childs) return std::nullopt;
    // An exact match goes first, so that with both "System" and "system" present each file node
    // finds its own object.
    if (o.childs->contains(fileName)) return fileName;
    // The merge gives a node the template's letter case.
    for (const auto& entry : *o.childs) {
      if (!used.count(entry.first) && StringHelper::equalsIgnoreCase(entry.first, fileName)) return entry.first;
    }
    return std::nullopt;
  };
  auto writeChild = [&](const std::string& key, const DataNode* fileChild) {
    const auto& k = *o.childs->find(key);
    if (!k) throw Error(fmt::format("The child '{}' of '{}' is null", key, r.getFdn()));
    if (!k->value.is_string()) throw Error(fmt::format("The child '{}' of '{}' has no text as its value", key, r.getFdn()));
    // Looked up under the object's present name, since the defaults do not know a new name the
    // user may have given.
    const DataNode* d = defaults == nullptr || !k->name ? nullptr : W::getChild(*defaults, *k->name);
    DataNode& written = writeNode(*k, r, fileChild, d, depth + 1);
    const std::string& newName = k->value.get_ref<const std::string&>();
    // The new name is the object's value and is applied last, after the lookups and messages for
    // the subtree have used the old one.
    if (newName != written.name) written.rename(newName);
    used.insert(key);
  };

  // The file's children go first, which keeps their order; new nodes follow after them.
  if (fileNode != nullptr) {
    for (const auto& c : fileNode->children()) {
      if (const auto key = objectFor(c->name); key && !used.count(*key)) {
        // The file node found here gives the object's passwords their stored values further down.
        writeChild(*key, c.get());
      } else if (defaults == nullptr || W::getChild(*defaults, c->name) == nullptr) {
        keepAsRead(*c, r);
      }
      // Otherwise the pages showed the node and the user removed it.
    }
  }
  if (!o.childs) return;
  for (const auto& entry : *o.childs) {
    // A new node has no file counterpart, so a password placeholder in it needs a default text or
    // the write fails.
    if (!used.count(entry.first)) writeChild(entry.first, nullptr);
  }
}

}  // namespace asx::webconsole
