#pragma once
// A node of the configuration tree. Nodes are addressed by full names such as
// "HKLM\SOFTWARE\Pellarin\ASXProfile 501\LogonPolicy" (separator "\").
//
// Typical reader:
//   auto tree = WebMgmtLogicConfig::getConfigDataNode();
//   auto defaults = APXConfigDefaults::getDefaultValues();
//   DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(&log, *defaults);
//   CDataHelpers::ConfigAssignDefaultValues(*tree, *defaults, true);
//   tree->log = &log;
//   DataNode& lp = tree->getChild("ASXProfile 501\\LogonPolicy");
//   uint32_t mfa = lp.mapDataUI("enableMFA", defaults.get());
//
// Every typed accessor logs the value it returns at mapLogLevel (category
// 0x4000) as "'<node>\<name>' = [DEFAULT:]<value>"; values of entries whose
// name contains password, secret or key are shown as asterisks.
//
// Not synchronised: build and read a tree on one thread, then only read it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/config/DataAttribute.h"
#include "common/config/DataProvider.h"

namespace asx {

class LogDispatcher;

class DataNode {
 public:
  // Node states.
  static constexpr uint32_t kCreated = 0;
  static constexpr uint32_t kModified = 1;  // name changed
  static constexpr uint32_t kAdded = 2;
  static constexpr uint32_t kDeleted = 3;
  static constexpr uint32_t kLoaded = 4;
  static constexpr int32_t kConfigDumpLevel = 0x4000;
  static constexpr const char* kRootPath = "HKLM\\SOFTWARE\\Pellarin";
  static constexpr char kSeparator = '\\';

  // A root node below parentPath ("HKLM\SOFTWARE"); state 0.
  DataNode(std::string parentPath, std::string name, int32_t flags);
  // A new root "HKLM\SOFTWARE\Pellarin".
  static std::shared_ptr<DataNode> makeRoot();

  DataNode(const DataNode&) = delete;
  DataNode& operator=(const DataNode&) = delete;

  // A new child (state 0, parent's provider) inserted at once; throws
  // asx::Error when a child of that name exists.
  DataNode& addChild(const std::string& name, int32_t flags = 0);

  // Creating form: the child of that exact name, or a new one (state 2)
  // inserted at the end; a path with "\" is walked part by part (empty parts
  // included). The returned node takes this node's log.
  DataNode& getChild(const std::string& path);

  // Lookup form used on default trees: a child named "*" first, then the
  // exact name, then the first child whose name taken as a regular expression
  // matches inside name. Null when nothing answers.
  static const DataNode* getChild(const DataNode& node, const std::string& name);

  // The node of the default tree below defaultRoot that describes the node
  // named fullName; null when a step finds nothing.
  static const DataNode* getDefaultConfigObject(const std::string& fullName, const DataNode& defaultRoot);

  // The child of exactly that name, or null.
  DataNode* findChild(const std::string& name) const;
  // The node at a "\"-separated path of exact names below this one, or null; creates nothing.
  DataNode* findPath(const std::string& path) const;
  const std::vector<std::shared_ptr<DataNode>>& children() const { return children_; }
  // Inserts a node taken from elsewhere (it takes this node as parent and
  // this node's provider); throws asx::Error when a child of that name exists.
  DataNode& adoptChild(std::shared_ptr<DataNode> child);
  // Takes a child out of the tree and keeps it in removedChildren.
  void removeChild(const std::string& name);

  std::string getFdn() const;
  std::string ToString() const { return getFdn(); }
  const std::string& getRdn() const { return name; }
  std::string getOldFdn() const;
  // Levels between the root and this node (0 for a root).
  int depth() const;

  // Changes the name; a node in state 2 also takes it as oldName, any other
  // goes to state 1. Throws when the parent already has a child of that name.
  void rename(const std::string& newName);

  // Shallow copy: shares the child nodes, the entries and the parent (whose
  // children still point at the original, which must outlive the copy).
  std::shared_ptr<DataNode> Clone() const;

  // Sets the entry's owner when it has none and appends it.
  DataAttribute& addEntry(std::shared_ptr<DataAttribute> entry);
  // Appends a new entry owned by this node.
  DataAttribute& addEntry(const std::string& name, DataValue value, int32_t state = DataAttribute::kAdded,
                          int32_t flags = 0);
  // The first entry of exactly that name, or null.
  DataAttribute* getEntryByName(const std::string& name) const;
  // True with that entry in out when the node has an entry of exactly that
  // name; false with out null otherwise, also when the lookup fails.
  bool tryGetEntryByName(const std::string& name, DataAttribute*& out) const noexcept;
  const std::vector<std::shared_ptr<DataAttribute>>& entries() const { return entries_; }

  // Integer values reinterpreted unsigned; texts "0x..." hexadecimal, others
  // decimal. Throws asx::FormatError for anything else.
  static uint32_t dataValueToUInt(const DataAttribute& entry);

  // Accessors with a default tree (the root of getDefaultValues() or similar):
  // the stored value, or the default tree's value when the entry is missing.
  // With defaultRoot null a missing entry is an error ("attribute 'x' not found").
  // Texts lose their surrounding double quotes. mapDataS gives "" when
  // neither the entry nor a default exists.
  std::string mapDataS(const std::string& name, const DataNode* defaultRoot = nullptr) const;
  uint32_t mapDataUI(const std::string& name, const DataNode* defaultRoot = nullptr) const;
  std::vector<std::string> mapDataA(const std::string& name, const DataNode* defaultRoot = nullptr) const;

  // Underlying accessors: the entry's value, or def when it is missing and
  // allowMissing is set (otherwise "attribute 'x' not found").
  void mapData(const std::string& name, std::optional<std::string>& out, const std::optional<std::string>& def,
               bool allowMissing) const;
  void mapData(const std::string& name, uint32_t& out, uint32_t def, bool allowMissing) const;
  void mapData(const std::string& name, std::vector<std::string>& out, const std::vector<std::string>& def,
               bool allowMissing) const;

  // Sets a text entry: an existing one (must be text) changes to state 1 when
  // the text differs; otherwise a new entry in state 2 is appended.
  void setDataS(const std::string& name, const std::string& text);

  // True for entry names whose values are never logged.
  static bool isSecretName(const std::string& name);

  std::vector<std::shared_ptr<DataNode>> removedChildren;
  DataNode* parent = nullptr;
  std::shared_ptr<DataProvider> provider;
  const LogDispatcher* log = nullptr;
  std::string parentPath;
  std::string name;
  std::string oldParentPath;
  std::string oldName;
  uint32_t state = kCreated;
  int32_t flags = 0;  // bit 0 or bit 1: the merge does not add this node where it is missing
  int32_t mapLogLevel = kConfigDumpLevel;

 private:
  const DataNode& defaultNodeFor(const DataNode& defaultRoot) const;
  void logValue(const std::string& entryName, bool isDefault, const std::string& shown) const;
  void insertChild(std::shared_ptr<DataNode> child);

  std::vector<std::shared_ptr<DataNode>> children_;
  std::vector<std::shared_ptr<DataAttribute>> entries_;
};

}  // namespace asx
