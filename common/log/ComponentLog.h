#pragma once
// The "Log" section of a hosted component (the LDAP and the RADIUS gateway):
// read from its node and turned into the component's file target.
#include <cstdint>
#include <string>

namespace asx {

class DataNode;
class LogDispatcher;

struct ComponentLogConfig {
  std::string logFileName;
  uint32_t logLevel = 4;
  uint32_t logMask = 0;
  uint32_t logDetails = 0xFFFFFFFFu;
  uint32_t maxLogFileSize = 0xA00000;
  uint32_t maxLogFileHistory = 1;

  // Reads the keys of logNode; "%NAX_MODULE%" in the file name becomes module,
  // then environment references are expanded; a level of 5 counts as 7.
  static ComponentLogConfig read(const DataNode& logNode, const DataNode* defaults, const std::string& module);
  // Appends the file target (every header part, padded to 43) and logs the
  // start-up banner of displayName at level 4.
  void addFileTarget(LogDispatcher& log, const std::string& displayName, const std::string& build) const;
};

// While a reader runs, the node logs what is read through it; the tree
// belongs to the caller and may outlive that log, so the old one comes back.
class NodeLogScope {
 public:
  NodeLogScope(DataNode& node, const LogDispatcher* log);
  ~NodeLogScope();
  NodeLogScope(const NodeLogScope&) = delete;
  NodeLogScope& operator=(const NodeLogScope&) = delete;

 private:
  DataNode& node_;
  const LogDispatcher* old_;
};

}  // namespace asx
