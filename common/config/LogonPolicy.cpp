#include "common/config/LogonPolicy.h"

#include "common/util/Error.h"
#include "common/config/WebMgmtLogicConfig.h"

namespace asx {

void LogonPolicy::WriteWsReg(const std::string& name, const std::string& value) {
  try {
    WebMgmtLogicConfig::modifyConfigDataNode([&](DataNode& root) {
      DataNode* profile = root.findChild(kProfile);
      if (profile == nullptr) throw Error(std::string("The profile '") + kProfile + "' does not exist");
      DataNode& policy = profile->getChild("LogonPolicy");
      policy.state = DataNode::kAdded;
      if (DataAttribute* e = policy.getEntryByName(name)) {
        e->state = DataAttribute::kModified;
        e->value = value;
      } else {
        DataAttribute& added = policy.addEntry(name, value, DataAttribute::kAdded, 0);
        added.origValue = std::string();
      }
    });
  } catch (const std::exception& e) {
    throw Error(std::string("Error writing to the config file: ") + e.what());
  }
}

}  // namespace asx
