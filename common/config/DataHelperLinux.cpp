#include "common/config/DataHelperLinux.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/util/Error.h"
#include "common/log/Log.h"

namespace asx {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimView(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A number of the file: "0x" and hexadecimal, or decimal with an optional
// minus; values above 0x7FFFFFFF are kept as their 32-bit pattern.
bool parseNumber(std::string_view v, int32_t& out) {
  if (v.substr(0, 2) == "0x") {
    v.remove_prefix(2);
    uint32_t u = 0;
    if (v.empty()) return false;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), u, 16);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return false;
    out = static_cast<int32_t>(u);
    return true;
  }
  if (v.empty() || v.front() == '+') return false;
  int64_t i = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), i, 10);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return false;
  if (i < INT32_MIN || i > static_cast<int64_t>(UINT32_MAX)) return false;
  out = static_cast<int32_t>(static_cast<uint32_t>(i));
  return true;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void checkNodeName(const DataNode& node) {
  const std::string& n = node.name;
  // The reader takes the section "[...\]" for the parent's own, so a nameless
  // node would make the whole file unreadable.
  if (n.empty()) {
    throw FormatError(fmt::format("Cannot write node '{}': a node without a name cannot be stored in the config file",
                                  node.getFdn()));
  }
  if (hasLineBreak(n) || n.find('\\') != std::string::npos || n.back() == ']') {
    throw FormatError(fmt::format("Cannot write node '{}': its name cannot be stored in the config file",
                                  node.getFdn()));
  }
}

void checkEntry(const DataNode& node, const DataAttribute& e) {
  const std::string& n = e.name;
  const bool badName = hasLineBreak(n) || n.find('=') != std::string::npos || isBlank(n.front()) ||
                       n.front() == '[' || n.front() == '#' || (!e.isList() && endsWith(n, "[]"));
  if (badName) {
    throw FormatError(fmt::format("Cannot write entry '{}' of '{}': its name cannot be stored in the config file",
                                  n, node.getFdn()));
  }
  bool badValue = false;
  if (const auto* s = std::get_if<std::string>(&e.value)) badValue = hasLineBreak(*s);
  if (const auto* l = std::get_if<std::vector<std::string>>(&e.value)) {
    for (const auto& item : *l) badValue = badValue || hasLineBreak(item);
  }
  if (badValue) {
    throw FormatError(
        fmt::format("Cannot write entry '{}' of '{}': the value contains a line break", n, node.getFdn()));
  }
}

bool isWritten(const DataAttribute& e) { return !e.name.empty() && e.name.back() != '_' && !e.isBytes(); }

// Checks the whole subtree first so that a refused value leaves out untouched.
void checkTree(const DataNode& node) {
  checkNodeName(node);
  for (const auto& e : node.entries()) {
    if (isWritten(*e)) checkEntry(node, *e);
  }
  for (const auto& c : node.children()) checkTree(*c);
}

void writeTree(const DataNode& node, std::string& out) {
  out += "[" + node.getFdn() + "]\n\n";
  bool wrote = false;
  for (const auto& e : node.entries()) {
    if (!isWritten(*e)) continue;
    if (const auto* s = std::get_if<std::string>(&e->value)) {
      out += e->name + "=\"" + *s + "\"\n";
      wrote = true;
    } else if (const auto* i = std::get_if<int32_t>(&e->value)) {
      out += fmt::format("{}=0x{:X}\n", e->name, static_cast<uint32_t>(*i));
      wrote = true;
    } else if (const auto* l = std::get_if<std::vector<std::string>>(&e->value)) {
      for (const auto& item : *l) {
        out += e->name + "[]=\"" + item + "\"\n";
        wrote = true;
      }
    }
  }
  if (wrote) out += "\n";
  for (const auto& c : node.children()) writeTree(*c, out);
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = path.find(DataNode::kSeparator, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

DataNode* DataHelperLinux::getDataNodeByPath(DataNode& root, DataNode* current, const std::string& path) {
  if (current == nullptr) throw FormatError("section after a section that names no node");
  const std::string rootName = root.getFdn();
  if (path.size() < rootName.size()) return nullptr;
  std::string_view rest = path;
  if (rest.substr(0, rootName.size()) == rootName) rest.remove_prefix(rootName.size());
  while (!rest.empty() && rest.front() == DataNode::kSeparator) rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == DataNode::kSeparator) rest.remove_suffix(1);
  if (rest.empty()) return &root;

  const std::vector<std::string> parts = splitPath(rest);
  const size_t k = parts.size();
  const size_t d = static_cast<size_t>(current->depth());
  if (k > d + 1) throw FormatError("pathSplit.Length > currentLevel + 1");
  if (k > kMaxDepth) throw FormatError(fmt::format("section nested deeper than {} levels", kMaxDepth));
  DataNode* parent = current;
  if (k <= d) {
    parent = &root;
    for (size_t i = 0; i + 1 < k; ++i) {
      parent = parent->findChild(parts[i]);
      if (parent == nullptr) throw FormatError("the parent of section '" + path + "' is missing");
    }
  }
  if (parent->findChild(parts.back()) != nullptr) throw FormatError("section '" + path + "' repeats a node");
  return &parent->addChild(parts.back(), 0);
}

namespace {

// The root of a new tree: rootPath's last part is its name, what comes before
// the last separator its parent's full name.
std::shared_ptr<DataNode> newRoot(const std::string& rootPath, std::shared_ptr<DataProvider> provider) {
  const size_t lastSep = rootPath.rfind(DataNode::kSeparator);
  auto root = lastSep == std::string::npos
                  ? std::make_shared<DataNode>("", rootPath, 0)
                  : std::make_shared<DataNode>(rootPath.substr(0, lastSep), rootPath.substr(lastSep + 1), 0);
  root->provider = std::move(provider);
  return root;
}

// The line of text that starts at pos, trimmed; moves pos past its line
// break ("\r\n" is one break), beyond the end after the last line.
std::string_view takeLine(std::string_view text, size_t& pos) {
  size_t end = text.find_first_of("\r\n", pos);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view line = trimView(text.substr(pos, end - pos));
  pos = end + 1;
  if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++pos;
  return line;
}

// Adds one item "name[]=value" (name without its "[]") to node's list of
// that name, starting the list at its first item.
void addListItem(DataNode& node, std::string_view name, std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
    throw FormatError("list item '" + std::string(name) + "' is not enclosed in double quotes");
  }
  std::string item(value.substr(1, value.size() - 2));
  DataAttribute* list = nullptr;
  for (const auto& e : node.entries()) {
    if (e->name == name && e->isList()) {
      list = e.get();
      break;
    }
  }
  if (list == nullptr) {
    node.addEntry(std::string(name), std::vector<std::string>{std::move(item)}, DataAttribute::kLoaded, 0);
  } else {
    std::get<std::vector<std::string>>(list->value).push_back(item);
    std::get<std::vector<std::string>>(list->origValue).push_back(std::move(item));
  }
}

// Adds the entry of a line that holds "=" to current, the node of the last section.
void readEntry(DataNode* current, std::string_view line, size_t eq) {
  if (current == nullptr) throw FormatError("entry after a section that names no node");
  std::string_view name = line.substr(0, eq);
  const std::string_view value = line.substr(eq + 1);
  if (endsWith(name, "[]")) {
    name.remove_suffix(2);
    addListItem(*current, name, value);
    return;
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    current->addEntry(std::string(name), std::string(value.substr(1, value.size() - 2)), DataAttribute::kLoaded, 0);
    return;
  }
  int32_t number = 0;
  if (!parseNumber(value, number)) {
    throw FormatError("the value of '" + std::string(name) + "' is neither a quoted text nor a number");
  }
  current->addEntry(std::string(name), number, DataAttribute::kLoaded, 0);
}

// Reads one trimmed line: a section line selects current, an entry line adds
// to it; blank lines, comments and other lines are skipped.
void readLine(DataNode& root, DataNode*& current, std::string_view line) {
  if (line.empty() || line.front() == '#') return;
  if (line.front() == '[') {
    if (line.back() != ']') return;
    std::string_view path = line;
    while (!path.empty() && path.front() == '[') path.remove_prefix(1);
    while (!path.empty() && path.back() == ']') path.remove_suffix(1);
    current = DataHelperLinux::getDataNodeByPath(root, current, std::string(path));
    return;
  }
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  readEntry(current, line, eq);
}

}  // namespace

std::shared_ptr<DataNode> DataHelperLinux::readText(std::string_view text, const std::string& rootPath,
                                                    std::shared_ptr<DataProvider> provider,
                                                    const std::string& source) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto root = newRoot(rootPath, std::move(provider));
  DataNode* current = root.get();
  size_t pos = 0;
  size_t lineNo = 0;
  while (pos < text.size()) {
    const std::string_view line = takeLine(text, pos);
    ++lineNo;
    try {
      readLine(*root, current, line);
    } catch (const Error& e) {
      throw FormatError(fmt::format("{}({}): {}", source, lineNo, e.what()));
    }
  }
  return root;
}

std::shared_ptr<DataNode> DataHelperLinux::readTextFile(const std::string& filePath, const std::string& rootPath,
                                                        std::shared_ptr<DataProvider> provider) {
  std::ifstream in(filePath, std::ios::binary);
  if (!in) throw Error("Cannot read the config file '" + filePath + "'");
  std::ostringstream buf;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  if (size > static_cast<std::streamoff>(kMaxFileSize)) {
    throw Error("The config file '" + filePath + "' is too large");
  }
  in.seekg(0);
  buf << in.rdbuf();
  if (in.bad()) throw Error("Cannot read the config file '" + filePath + "'");
  return readText(buf.str(), rootPath, std::move(provider), filePath);
}

void DataHelperLinux::writeNodeToDataProvider(const DataNode& node, std::string& out) {
  checkTree(node);
  writeTree(node, out);
}

std::string DataHelperLinux::writeText(const DataNode& node) {
  std::string out;
  writeNodeToDataProvider(node, out);
  return out;
}

void DataHelperLinux::replacePathInString(const LogDispatcher* log, DataAttribute& entry, const std::string& from,
                                          const std::string& to) {
  auto* s = std::get_if<std::string>(&entry.value);
  if (s == nullptr || from.empty()) return;
  std::string result;
  size_t start = 0;
  while (true) {
    const size_t pos = s->find(from, start);
    if (pos == std::string::npos) break;
    result.append(*s, start, pos - start);
    result += to;
    start = pos + from.size();
  }
  if (start == 0) return;
  result.append(*s, start);
  if (log != nullptr) ASX_LOG(*log, 7, "REPLACE " + entry.name + ": '" + *s + "' -> '" + result + "'");
  *s = std::move(result);
}

void DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(const LogDispatcher* log, DataNode& node) {
  static const char* const kPrefixes[] = {
      "%ProgramFiles%\\Pellarin\\Ambrel Solutions 2016",
      "C:\\Program Files\\Pellarin\\Ambrel Solutions 2016",
      "%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0",
      "C:\\Program Files\\Pellarin\\Ambrel Solutions 7.0",
  };
  static const std::pair<const char*, const char*> kEndings[] = {
      {"\\cert\\", "cert/"}, {"\\log\\", "log/"}, {"\\key\\", "key/"}, {"\\db\\", "db/"}, {"", ""},
  };
  for (const auto& e : node.entries()) {
    if (e->name.empty() || e->name.back() == '_' || !e->isText()) continue;
    for (const char* prefix : kPrefixes) {
      for (const auto& [ending, to] : kEndings) replacePathInString(log, *e, std::string(prefix) + ending, to);
    }
  }
  for (const auto& c : node.children()) convertWindowsDefaultConfigPathsToLinux(log, *c);
}

void DataHelperLinux::setDataProvider(DataNode& node, const std::shared_ptr<DataProvider>& provider) {
  // Iterative, so that no depth of tree can exhaust the stack.
  std::vector<DataNode*> pending{&node};
  while (!pending.empty()) {
    DataNode* n = pending.back();
    pending.pop_back();
    n->provider = provider;
    for (const auto& c : n->children()) pending.push_back(c.get());
  }
}

}  // namespace asx
