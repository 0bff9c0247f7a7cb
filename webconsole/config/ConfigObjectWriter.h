#pragma once
// Writes configuration objects sent back by the configuration pages into a
// configuration tree, over the file's own tree (see
// WebMgmtLogicConfig::configObjectToDataNode, which is the interface).
#include <memory>
#include <string>

#include "common/config/DataNode.h"
#include "webapi/ConfigMessages.h"

namespace asx::webconsole {

class ConfigObjectWriter {
 public:
  explicit ConfigObjectWriter(int writeType) : writeType_(writeType) {}

  std::shared_ptr<DataNode> write(const webapi::ConfigObject& o, DataNode* parent, const DataNode* fileNode);

 private:
  DataNode& writeNode(const webapi::ConfigObject& o, DataNode& parent, const DataNode* fileNode,
                      const DataNode* defaults, int depth);
  void writeEntries(const webapi::ConfigObject& o, DataNode& r, const DataNode* fileNode, const DataNode* defaults);
  void writeChildren(const webapi::ConfigObject& o, DataNode& r, const DataNode* fileNode, const DataNode* defaults,
                     int depth);
  // False when the write type leaves the entry out.
  bool selected(const std::string& valueText, const std::string& defaultText, bool setInConfig) const;

  int writeType_;
};

}  // namespace asx::webconsole
