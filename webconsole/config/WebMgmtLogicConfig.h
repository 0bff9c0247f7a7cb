#pragma once
// The configuration as the configuration pages see it: one ConfigObject per
// tree node and one ConfigAttribute per entry, each with its value, its
// built-in default, the value as read and whether it stands in the file.
// Adds the conversions in both directions to the file access of the common
// WebMgmtLogicConfig.
//
//   auto tree = WebMgmtLogicConfig::getConfigDataNode();
//   ConfigObject co = WebMgmtLogicConfig::DataNodeToConfigObject(*tree, nullptr, 0);
//   ... the browser edits co ...
//   auto file = WebMgmtLogicConfig::getConfigDataNode();
//   auto written = WebMgmtLogicConfig::configObjectToDataNode(co, writeType, nullptr, file.get());
//   WebMgmtLogicConfig::writeConfigDataNode(*written);
//
// Secrets: the values of password entries (and of the other secrets, see
// isSecretAttribute) never leave in a readable or
// decipherable form. Answers carry kPasswordPlaceholder in their place; the
// placeholder sent back keeps the stored value, any other text is stored
// enciphered ("{QLC8}" + ConfigHelper::Encrypt).
//
// Stateless; every call builds what it needs.
#include <memory>
#include <string>
#include <vector>

#include "common/config/DataNode.h"
#include "common/config/WebMgmtLogicConfig.h"
#include "webapi/ConfigMessages.h"

namespace asx::webconsole {

class WebMgmtLogicConfig : public asx::WebMgmtLogicConfig {
 public:
  // Stands for a stored non-empty password in answers.
  static constexpr const char* kPasswordPlaceholder = "{stored password}";
  // Deeper nodes are refused when converting or writing.
  static constexpr int kMaxDepth = 32;

  // The four default trees, built afresh, in merge order: proxy service and
  // console (50x), LDAP gateway (12x), RADIUS gateway (14x), agent (40x).
  static std::vector<std::shared_ptr<DataNode>> defaultTrees();
  // The default node of a whole configuration: a root whose children are the
  // four templates "ASXProfile *" renamed "ASXProfile 50*", "ASXProfile 12*",
  // "ASXProfile 14*" and "ASXProfile 40*". With mergeInto, each default tree
  // is first merged into that tree (wildcard mode; in memory only).
  static std::shared_ptr<DataNode> combinedDefaults(DataNode* mergeInto);

  // node as a ConfigObject. With defaultNode null node is taken as the root of
  // the main configuration: it is completed from the four default trees (in
  // memory) and converted against combinedDefaults. Children without a
  // counterpart in the default node are left out with everything below them.
  // Throws asx::Error on two entries of one name or a tree deeper than kMaxDepth.
  static webapi::ConfigObject DataNodeToConfigObject(DataNode& node, const DataNode* defaultNode, int depth);

  // A new-object template: template converted against itself, named label,
  // its children dropped when withoutChildren, and the top node's entries
  // given their value as defaultValue.
  static webapi::ConfigObject templateObject(DataNode& templ, const std::string& label, bool withoutChildren);

  // The default child describing a child of that name: a child "*" first,
  // then the exact name, then the first child whose name, as a wildcard
  // pattern, matches the whole name (case counts); null when none does.
  static const DataNode* getChild(const DataNode& defaultNode, const std::string& name);
  // "ASXProfile 50*" -> "^ASXProfile 50.*$": every other character literal.
  static std::string wildCardToRegular(const std::string& pattern);
  // Whether name matches pattern as a whole the way wildCardToRegular's
  // expression does ("*" takes any run of characters but line breaks), in
  // time and stack that do not grow with the name's length.
  static bool wildCardMatches(const std::string& pattern, const std::string& name);
  static bool isPasswordAttribute(const std::string& name);
  // The password entries and the other secrets that the services read
  // deciphered (cloud service key and access codes, trusted session token
  // key, EAP secrets): masked in answers and stored enciphered.
  static bool isSecretAttribute(const std::string& name);
  // The installation-folder prefixes of Windows default paths replaced by the
  // Linux folders relative to the working folder ("cert/", "log/", "db/", "./").
  static std::string rewriteLinuxPaths(std::string text);

  // The node made from o, inserted below parent; with parent null below a new
  // node "HKLM\SOFTWARE" with the provider of "conf/asxprofiles.conf" (which
  // must exist), so that the result is "HKLM\SOFTWARE\<name>". writeType: 1
  // entries that differ from their default or stand in the file, 2 entries
  // that differ from their default, anything else every entry.
  //
  // fileNode is the node of the file's own tree that o was made from (the
  // root read afresh when o is the root; null for a node that is new). It is
  // written over: a child of fileNode that no template describes (another
  // profile, "Ambrel Solutions 7.0", an extra section) is kept as it is, a
  // described child missing from o.childs was removed by the user and is
  // dropped, and password placeholders take the value stored there (or the
  // default when the file lacks the entry).
  //
  // Throws asx::Error (the caller answers "Internal error!") on a value that
  // does not fit its kind, a number outside 0..4294967295, a null value or
  // origValue, a child whose value is no text, two children or entries of one
  // name (also after a rename), a password that cannot be stored, or a
  // missing configuration file; nothing is written in that case.
  static std::shared_ptr<DataNode> configObjectToDataNode(const webapi::ConfigObject& o, int writeType,
                                                          DataNode* parent, const DataNode* fileNode = nullptr);

  // The text of a JSON value for the write-type comparison: a string's own
  // text, "True" or "False", else its JSON text.
  static std::string comparisonText(const json::Value& v);
};

}  // namespace asx::webconsole
