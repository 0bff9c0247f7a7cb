/*
 * Converts the configuration tree into the objects that the pages show and edit, and hands the way
 * back to ConfigObjectWriter. A conversion from the root first merges the four default trees into
 * the given tree, then walks that tree and the combined default tree side by side, pairing
 * children by name or wildcard. Each entry gets its value, its default and its origin, with
 * secrets masked last. No state is kept between calls, but the root conversion changes the tree it
 * is given, so a caller that needs the file as stored must read it again.
 */
#include "webconsole/config/WebMgmtLogicConfig.h"

#include <fmt/format.h>

#include <array>
#include <regex>
#include <utility>

#include "common/config/APXConfigDefaults.h"
#include "common/config/CDataHelpers.h"
#include "common/config/ConfigHelper.h"
#include "common/config/DataHelperLinux.h"
#include "common/util/Error.h"
#include "common/util/WildCard.h"
#include "ldapgw/defaults/LDAPGatewayConfig.h"
#include "radiusgw/defaults/RadiusGatewayConfig.h"
#include "webconsole/config/AGXADSConfig.h"
#include "webconsole/config/ConfigObjectWriter.h"

namespace asx::webconsole {

namespace {

using webapi::ConfigAttribute;
using webapi::ConfigObject;

constexpr const char* kTemplate = "ASXProfile *";
// Paired by index with defaultTrees(), so both lists have to keep the same order and length.
constexpr std::array<const char*, 4> kTemplateNames = {"ASXProfile 50*", "ASXProfile 12*", "ASXProfile 14*",
                                                       "ASXProfile 40*"};

// The default trees' shared provider; nothing ever reads or writes through it.
class DefaultsProvider : public DataProvider {
 public:
  const std::string& separator() const override { return separator_; }
  void update(DataNode&, bool) override {}

 private:
  std::string separator_ = "\\";
};

json::Value jsonOf(const DataValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  // Numbers are stored signed but shown unsigned: -1073741824, the bits 0xC0000000, comes out as
  // 3221225472.
  if (const auto* i = std::get_if<int32_t>(&v)) return static_cast<uint32_t>(*i);
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) return json::Value(*l);
  return ConfigHelper::toBase64(std::get<std::vector<uint8_t>>(v));
}

// Items each followed by LF, then every trailing LF removed.
std::string joinList(const std::vector<std::string>& items) {
  // The items a, b and an empty one give "a\nb\n\n" and then "a\nb": empty items at the end are
  // lost, those in between stay as blank lines.
  std::string text;
  for (const auto& i : items) text += i + "\n";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool isSecretText(const json::Value& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Value and origValue start out equal. For a list with a default only value is joined to text;
// origValue stays an array, which tells the way back that the edited text stands for a list.
// Without a default, text is not rewritten and a list is not joined.
ConfigAttribute attributeOf(const DataAttribute& e, const DataNode* defaultNode) {
  ConfigAttribute a;
  a.name = e.name;
  a.setInConfig = e.state != DataAttribute::kAdded;
  a.value = jsonOf(e.value);
  a.origValue = a.value;
  a.defaultValue = "";
  DataAttribute* f = nullptr;
  if (defaultNode != nullptr && defaultNode->tryGetEntryByName(e.name, f)) {
    a.defaultValue = jsonOf(f->value);
    if (e.isText()) {
      a.value = WebMgmtLogicConfig::rewriteLinuxPaths(std::get<std::string>(e.value));
      a.origValue = a.value;
      if (f->isText()) a.defaultValue = WebMgmtLogicConfig::rewriteLinuxPaths(std::get<std::string>(f->value));
    } else if (e.isList()) {
      a.value = joinList(std::get<std::vector<std::string>>(e.value));
    }
  }
  // Masking comes last so that it covers whatever the steps above put into the three fields. It
  // does not depend on a default being found; empty and non-text values stay as they are.
  if (WebMgmtLogicConfig::isSecretAttribute(e.name)) {
    for (json::Value* v : {&a.value, &a.origValue, &a.defaultValue}) {
      if (isSecretText(*v)) *v = WebMgmtLogicConfig::kPasswordPlaceholder;
    }
  }
  return a;
}

}  // namespace

std::vector<std::shared_ptr<DataNode>> WebMgmtLogicConfig::defaultTrees() {
  return {APXConfigDefaults::getDefaultValues(), LDAPGatewayConfig::getDefaultValues(),
          RadiusGatewayConfig::getDefaultValues(), AGXADSConfig::getDefaultValues()};
}

std::shared_ptr<DataNode> WebMgmtLogicConfig::combinedDefaults(DataNode* mergeInto) {
  auto trees = defaultTrees();
  auto provider = std::make_shared<DefaultsProvider>();
  for (auto& t : trees) {
    DataHelperLinux::setDataProvider(*t, provider);
    // The merge has to happen before the loop below takes the templates out of the trees.
    if (mergeInto != nullptr) CDataHelpers::ConfigAssignDefaultValues(*mergeInto, *t, true);
  }
  std::vector<std::shared_ptr<DataNode>> templates;
  for (size_t i = 0; i < trees.size(); ++i) {
    DataNode* t = trees[i]->findChild(kTemplate);
    if (t == nullptr) throw Error(fmt::format("The default tree {} has no '{}'", i + 1, kTemplate));
    // findChild gives a plain pointer; this shared one keeps the node alive once removeChild has
    // taken it out of the tree.
    std::shared_ptr<DataNode> held;
    for (const auto& c : trees[i]->children()) {
      if (c.get() == t) held = c;
    }
    trees[i]->removeChild(kTemplate);
    held->name = kTemplateNames[i];
    held->oldName = kTemplateNames[i];
    templates.push_back(std::move(held));
  }
  // The emptied first tree serves as the root, so the result keeps that tree's name and path.
  std::shared_ptr<DataNode> root = trees[0];
  std::vector<std::string> names;
  // The names are copied first because removeChild changes the list being walked.
  for (const auto& c : root->children()) names.push_back(c->name);
  for (const auto& n : names) root->removeChild(n);
  root->removedChildren.clear();
  for (auto& t : templates) root->adoptChild(std::move(t));
  return root;
}

ConfigObject WebMgmtLogicConfig::DataNodeToConfigObject(DataNode& node, const DataNode* defaultNode, int depth) {
  // Holds the default tree until this call returns; the recursion below works with plain pointers
  // into it.
  std::shared_ptr<DataNode> combined;
  // The recursive calls pass a default node that was found, so the merge runs once per conversion.
  if (defaultNode == nullptr) {
    combined = combinedDefaults(&node);
    defaultNode = combined.get();
  }
  // Counted from 0 at the top node, depths up to 32 pass and 33 throws.
  if (depth > kMaxDepth) throw Error(fmt::format("The configuration is nested deeper than {} levels", kMaxDepth));

  ConfigObject o;
  o.name = node.name;
  o.value = node.name;
  o.origValue = node.name;
  o.defaultValue = "";
  o.setInConfig = node.state != DataNode::kAdded;
  o.values.emplace();
  o.childs.emplace();
  for (const auto& e : node.entries()) {
    // An entry the merge renamed to the default's letter case stays behind deleted.
    if (e->state == DataAttribute::kDeleted) continue;
    // insert_or_assign would quietly let the second of two equal names win, so the repeat is
    // refused here.
    if (o.values->contains(e->name)) {
      throw Error(fmt::format("The node '{}' holds the entry '{}' twice", node.getFdn(), e->name));
    }
    o.values->insert_or_assign(e->name, attributeOf(*e, defaultNode));
  }
  for (const auto& c : node.children()) {
    if (c->state == DataNode::kDeleted) continue;
    const DataNode* t = getChild(*defaultNode, c->name);
    if (t == nullptr) continue;
    o.childs->insert_or_assign(c->name, DataNodeToConfigObject(*c, t, depth + 1));
  }
  return o;
}

ConfigObject WebMgmtLogicConfig::templateObject(DataNode& templ, const std::string& label, bool withoutChildren) {
  // Passing the template as its own default keeps the merge from running and pairs its children
  // with each other.
  ConfigObject o = DataNodeToConfigObject(templ, &templ, 0);
  if (withoutChildren) o.childs->clear();
  o.name = label;
  std::vector<std::string> keys;
  for (const auto& entry : *o.values) keys.push_back(entry.first);
  for (const auto& key : keys) {
    auto& a = *o.values->find(key);
    // A list's value is joined text by now while its default is still an array; the copy makes
    // both the same text, for example "a\nb".
    a->defaultValue = a->value;
  }
  return o;
}

const DataNode* WebMgmtLogicConfig::getChild(const DataNode& defaultNode, const std::string& name) {
  if (const DataNode* any = defaultNode.findChild("*")) return any;
  if (const DataNode* exact = defaultNode.findChild(name)) return exact;
  for (const auto& c : defaultNode.children()) {
    // "ASXProfile 501" gets this far when only patterns such as "ASXProfile 12*" and "ASXProfile
    // 50*" exist, and the second one takes it.
    if (wildCardMatches(c->name, name)) return c.get();
  }
  return nullptr;
}

bool WebMgmtLogicConfig::wildCardMatches(const std::string& pattern, const std::string& name) {
  // A loop, not a regular expression: the names come from requests, and the
  // library's matcher recurses once per character of a ".*" run. A star takes
  // what "." of wildCardToRegular takes.
  return asx::wildCardMatches(pattern, name, [](char c) { return c != '\n' && c != '\r'; });
}

std::string WebMgmtLogicConfig::wildCardToRegular(const std::string& pattern) {
  static const std::string special = "\\^$.|?*+()[]{}";
  std::string out = "^";
  for (char ch : pattern) {
    if (ch == '*') {
      out += ".*";
    } else {
      // "a.b*" becomes "^a\.b.*$"; without the backslash the dot would also accept "axb".
      if (special.find(ch) != std::string::npos) out += '\\';
      out += ch;
    }
  }
  return out + "$";
}

bool WebMgmtLogicConfig::isPasswordAttribute(const std::string& name) {
  static const std::array<const char*, 6> names = {"tlsPkcs12Password",        "systemUserPassword",
                                                   "listenerPkcs12Password",   "syncClientPkcs12Password",
                                                   "defaultPassword",          "sharedSecret"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

bool WebMgmtLogicConfig::isSecretAttribute(const std::string& name) {
  static const std::array<const char*, 6> others = {"MFAWebServiceKey",          "MFAWebServiceRequestCode",
                                                    "MFAWebServiceQueryCode",    "trustedSessionTokenKey",
                                                    "authEAPMD5Password",        "authEAPTTLSKeyP12Password"};
  if (isPasswordAttribute(name)) return true;
  for (const char* n : others) {
    if (name == n) return true;
  }
  return false;
}

std::string WebMgmtLogicConfig::rewriteLinuxPaths(std::string text) {
  // Order matters: the cert, log and db entries must come before the shorter installation folder
  // they start with. Otherwise a certificate path under it would turn into "./cert\a" instead of
  // "cert/a".
  static const std::array<std::pair<const char*, const char*>, 14> table = {{
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 2016\\cert\\", "cert/"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 2016\\log\\", "log/"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 2016\\db\\", "db/"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 2016\\cert\\", "cert/"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 2016\\log\\", "log/"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 2016\\db\\", "db/"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 2016\\", "./"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\cert\\", "cert/"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\log\\", "log/"},
      {"%ProgramFiles%\\Pellarin\\Ambrel Solutions 7.0\\db\\", "db/"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 7.0\\cert\\", "cert/"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 7.0\\log\\", "log/"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 7.0\\db\\", "db/"},
      {"C:\\Program Files\\Pellarin\\Ambrel Solutions 7.0\\", "./"},
  }};
  for (const auto& [from, to] : table) {
    const std::string f = from;
    // The search goes on behind the inserted text, so a replacement is not matched again and
    // several paths in one text are all rewritten.
    for (size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + std::char_traits<char>::length(to))) {
      text.replace(at, f.size(), to);
    }
  }
  return text;
}

std::string WebMgmtLogicConfig::comparisonText(const json::Value& v) {
  // dump() would quote and escape a string, so strings are returned before it is reached.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::shared_ptr<DataNode> WebMgmtLogicConfig::configObjectToDataNode(const ConfigObject& o, int writeType,
                                                                     DataNode* parent, const DataNode* fileNode) {
  return ConfigObjectWriter(writeType).write(o, parent, fileNode);
}

}  // namespace asx::webconsole
