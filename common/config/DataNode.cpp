#include "common/config/DataNode.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <regex>

#include "common/util/Error.h"
#include "common/log/Log.h"
#include "common/util/StringHelper.h"

namespace asx {

namespace {

constexpr const char* kMasked = "********";

std::vector<std::string> splitKeepEmpty(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = path.find(DataNode::kSeparator, start);
    if (pos == std::string::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string stripQuotes(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

bool parseUInt(std::string_view text, int base, uint32_t& out) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

}  // namespace

DataNode::DataNode(std::string parentPath_, std::string name_, int32_t flags_)
    : parentPath(std::move(parentPath_)), name(std::move(name_)), flags(flags_) {
  oldParentPath = parentPath;
  oldName = name;
}

std::shared_ptr<DataNode> DataNode::makeRoot() { return std::make_shared<DataNode>("HKLM\\SOFTWARE", "Pellarin", 0); }

void DataNode::insertChild(std::shared_ptr<DataNode> child) {
  if (findChild(child->name) != nullptr) {
    throw Error(fmt::format("A node '{}' already exists below '{}'", child->name, getFdn()));
  }
  child->parent = this;
  child->provider = provider;
  children_.push_back(std::move(child));
}

DataNode& DataNode::addChild(const std::string& childName, int32_t childFlags) {
  auto child = std::make_shared<DataNode>("", childName, childFlags);
  DataNode& ref = *child;
  insertChild(std::move(child));
  return ref;
}

DataNode* DataNode::findChild(const std::string& childName) const {
  for (const auto& c : children_) {
    if (c->name == childName) return c.get();
  }
  return nullptr;
}

DataNode* DataNode::findPath(const std::string& path) const {
  const DataNode* node = this;
  for (const std::string& part : splitKeepEmpty(path)) {
    node = node->findChild(part);
    if (node == nullptr) return nullptr;
  }
  return const_cast<DataNode*>(node);
}

DataNode& DataNode::adoptChild(std::shared_ptr<DataNode> child) {
  DataNode& ref = *child;
  insertChild(std::move(child));
  return ref;
}

void DataNode::removeChild(const std::string& childName) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if ((*it)->name == childName) {
      removedChildren.push_back(*it);
      children_.erase(it);
      return;
    }
  }
}

DataNode& DataNode::getChild(const std::string& path) {
  DataNode* node = this;
  for (const std::string& part : splitKeepEmpty(path)) {
    DataNode* next = node->findChild(part);
    if (next == nullptr) {
      next = &node->addChild(part, 0);
      next->state = kAdded;
    }
    node = next;
  }
  node->log = log;
  return *node;
}

const DataNode* DataNode::getChild(const DataNode& node, const std::string& childName) {
  for (const auto& c : node.children_) {
    if (c->name == "*") return c.get();
  }
  if (const DataNode* exact = node.findChild(childName)) return exact;
  for (const auto& c : node.children_) {
    try {
      if (std::regex_search(childName, std::regex(c->name))) return c.get();
    } catch (const std::regex_error&) {
      // A name that is no valid expression can only match exactly.
    }
  }
  return nullptr;
}

const DataNode* DataNode::getDefaultConfigObject(const std::string& fullName, const DataNode& defaultRoot) {
  const std::string prefix = std::string(kRootPath) + kSeparator;
  std::string rest = fullName;
  if (rest == kRootPath) {
    rest.clear();
  } else if (rest.compare(0, prefix.size(), prefix) == 0) {
    rest = rest.substr(prefix.size());
  }
  const DataNode* node = &defaultRoot;
  for (const std::string& part : splitKeepEmpty(rest)) {
    if (part.empty()) continue;
    node = getChild(*node, part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

std::string DataNode::getFdn() const {
  if (parent != nullptr) return parent->getFdn() + kSeparator + name;
  if (parentPath.empty() || name.empty()) return "";
  return parentPath + kSeparator + name;
}

std::string DataNode::getOldFdn() const {
  if (parent != nullptr) return parent->getOldFdn() + kSeparator + oldName;
  if (oldParentPath.empty() || oldName.empty()) return "";
  return oldParentPath + kSeparator + oldName;
}

int DataNode::depth() const {
  int d = 0;
  for (const DataNode* n = parent; n != nullptr; n = n->parent) ++d;
  return d;
}

void DataNode::rename(const std::string& newName) {
  if (newName == name) return;
  if (parent != nullptr && parent->findChild(newName) != nullptr) {
    throw Error(fmt::format("A node '{}' already exists below '{}'", newName, parent->getFdn()));
  }
  // The node keeps its place among its siblings, so a rewritten file keeps its order.
  name = newName;
  if (state == kAdded) {
    oldName = newName;
  } else {
    state = kModified;
  }
}

std::shared_ptr<DataNode> DataNode::Clone() const {
  auto copy = std::make_shared<DataNode>(parentPath, name, flags);
  copy->removedChildren = removedChildren;
  copy->parent = parent;
  copy->provider = provider;
  copy->log = log;
  copy->oldParentPath = oldParentPath;
  copy->oldName = oldName;
  copy->state = state;
  copy->mapLogLevel = mapLogLevel;
  copy->children_ = children_;
  copy->entries_ = entries_;
  return copy;
}

DataAttribute& DataNode::addEntry(std::shared_ptr<DataAttribute> entry) {
  if (entry->owner == nullptr) entry->owner = this;
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

DataAttribute& DataNode::addEntry(const std::string& entryName, DataValue value, int32_t entryState,
                                  int32_t entryFlags) {
  return addEntry(std::make_shared<DataAttribute>(this, entryName, std::move(value), entryState, entryFlags));
}

bool DataNode::tryGetEntryByName(const std::string& entryName, DataAttribute*& out) const noexcept {
  out = nullptr;
  try {
    out = getEntryByName(entryName);
  } catch (...) {
    out = nullptr;
  }
  return out != nullptr;
}

DataAttribute* DataNode::getEntryByName(const std::string& entryName) const {
  for (const auto& e : entries_) {
    if (e->name == entryName) return e.get();
  }
  return nullptr;
}

uint32_t DataNode::dataValueToUInt(const DataAttribute& entry) {
  if (const auto* i = std::get_if<int32_t>(&entry.value)) return static_cast<uint32_t>(*i);
  if (const auto* s = std::get_if<std::string>(&entry.value)) {
    uint32_t v = 0;
    const bool ok = s->compare(0, 2, "0x") == 0 ? parseUInt(std::string_view(*s).substr(2), 16, v)
                                                 : parseUInt(*s, 10, v);
    if (!ok) throw FormatError(fmt::format("attribute '{}' is not an unsigned 32-bit number", entry.name));
    return v;
  }
  throw FormatError(fmt::format("attribute '{}' does not hold a number", entry.name));
}

bool DataNode::isSecretName(const std::string& entryName) {
  const std::string lower = StringHelper::toLower(entryName);
  return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.find("key") != std::string::npos;
}

void DataNode::logValue(const std::string& entryName, bool isDefault, const std::string& shown) const {
  if (log == nullptr) return;
  log->send(mapLogLevel, fmt::format("'{}\\{}' = {}{}", getFdn(), entryName, isDefault ? "DEFAULT:" : "", shown), 0,
            __FILE__, "mapData", __LINE__);
}

void DataNode::mapData(const std::string& entryName, std::optional<std::string>& out,
                       const std::optional<std::string>& def, bool allowMissing) const {
  const DataAttribute* e = getEntryByName(entryName);
  bool isDefault = false;
  if (e != nullptr) {
    const auto* s = std::get_if<std::string>(&e->value);
    if (s == nullptr) throw FormatError(fmt::format("attribute '{}' does not hold a text", entryName));
    out = stripQuotes(*s);
  } else if (!allowMissing) {
    throw Error(fmt::format("attribute '{}' not found", entryName));
  } else {
    out = def;
    isDefault = true;
  }
  logValue(entryName, isDefault, isSecretName(entryName) ? kMasked : "'" + out.value_or("") + "'");
}

void DataNode::mapData(const std::string& entryName, uint32_t& out, uint32_t def, bool allowMissing) const {
  const DataAttribute* e = getEntryByName(entryName);
  bool isDefault = false;
  if (e != nullptr) {
    out = dataValueToUInt(*e);
  } else if (!allowMissing) {
    throw Error(fmt::format("attribute '{}' not found", entryName));
  } else {
    out = def;
    isDefault = true;
  }
  logValue(entryName, isDefault, isSecretName(entryName) ? kMasked : fmt::format("{0} (0x{0:X})", out));
}

void DataNode::mapData(const std::string& entryName, std::vector<std::string>& out,
                       const std::vector<std::string>& def, bool allowMissing) const {
  const DataAttribute* e = getEntryByName(entryName);
  bool isDefault = false;
  if (e != nullptr) {
    if (const auto* l = std::get_if<std::vector<std::string>>(&e->value)) {
      out = *l;
    } else if (const auto* s = std::get_if<std::string>(&e->value)) {
      out = {*s};
    } else {
      throw FormatError(fmt::format("attribute '{}' does not hold a list of texts", entryName));
    }
  } else if (!allowMissing) {
    throw Error(fmt::format("attribute '{}' not found", entryName));
  } else {
    out = def;
    isDefault = true;
  }
  std::string joined = fmt::format("{}", fmt::join(out, ", "));
  while (!joined.empty() && (joined.back() == ',' || joined.back() == ' ')) joined.pop_back();
  logValue(entryName, isDefault, isSecretName(entryName) ? kMasked : "'" + joined + "'");
}

const DataNode& DataNode::defaultNodeFor(const DataNode& defaultRoot) const {
  const DataNode* d = getDefaultConfigObject(getFdn(), defaultRoot);
  if (d == nullptr) throw Error(fmt::format("no default configuration for '{}'", getFdn()));
  return *d;
}

std::string DataNode::mapDataS(const std::string& entryName, const DataNode* defaultRoot) const {
  std::optional<std::string> out;
  if (defaultRoot == nullptr) {
    mapData(entryName, out, std::string(), false);
  } else {
    const DataAttribute* d = defaultNodeFor(*defaultRoot).getEntryByName(entryName);
    std::optional<std::string> def;
    if (d != nullptr) {
      const auto* s = std::get_if<std::string>(&d->value);
      if (s == nullptr) throw FormatError(fmt::format("default of attribute '{}' is not a text", entryName));
      def = *s;
    }
    mapData(entryName, out, def, true);
  }
  return out.value_or("");
}

uint32_t DataNode::mapDataUI(const std::string& entryName, const DataNode* defaultRoot) const {
  uint32_t out = 0;
  if (defaultRoot == nullptr) {
    mapData(entryName, out, 0u, false);
  } else {
    const DataNode& dn = defaultNodeFor(*defaultRoot);
    const DataAttribute* d = dn.getEntryByName(entryName);
    if (d == nullptr) throw Error(fmt::format("no default for attribute '{}' in '{}'", entryName, dn.getFdn()));
    mapData(entryName, out, dataValueToUInt(*d), true);
  }
  return out;
}

std::vector<std::string> DataNode::mapDataA(const std::string& entryName, const DataNode* defaultRoot) const {
  std::vector<std::string> out;
  if (defaultRoot == nullptr) {
    mapData(entryName, out, {}, false);
  } else {
    const DataNode& dn = defaultNodeFor(*defaultRoot);
    const DataAttribute* d = dn.getEntryByName(entryName);
    if (d == nullptr) throw Error(fmt::format("no default for attribute '{}' in '{}'", entryName, dn.getFdn()));
    std::vector<std::string> def;
    if (const auto* l = std::get_if<std::vector<std::string>>(&d->value)) {
      def = *l;
    } else if (const auto* s = std::get_if<std::string>(&d->value)) {
      def = {*s};
    } else {
      throw FormatError(fmt::format("default of attribute '{}' is not a list of texts", entryName));
    }
    mapData(entryName, out, def, true);
  }
  return out;
}

void DataNode::setDataS(const std::string& entryName, const std::string& text) {
  if (DataAttribute* e = getEntryByName(entryName)) {
    auto* s = std::get_if<std::string>(&e->value);
    if (s == nullptr) throw FormatError(fmt::format("attribute '{}' does not hold a text", entryName));
    if (*s != text) {
      *s = text;
      e->state = DataAttribute::kModified;
    }
    return;
  }
  auto e = std::make_shared<DataAttribute>(this, entryName, text, DataAttribute::kAdded, 0);
  e->origValue = std::string();
  entries_.push_back(std::move(e));
}

}  // namespace asx
