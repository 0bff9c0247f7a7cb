#pragma once
// Fills a node of a built-in default tree: entries in the order given, each
// in state "added", with the node's merge flags unless a call names others.
//   DefaultEntries{node, 4}.i("logLevel", 4).s("logFileName", "log/x.log").l("excludeDNs");
#include <cstdint>
#include <string>
#include <vector>

#include "common/config/DataAttribute.h"
#include "common/config/DataNode.h"

namespace asx {

struct DefaultEntries {
  DataNode& n;
  int32_t flags = 0;

  DefaultEntries& i(const char* name, uint32_t v, int32_t f = -1) {
    n.addEntry(name, static_cast<int32_t>(v), DataAttribute::kAdded, f < 0 ? flags : f);
    return *this;
  }
  DefaultEntries& s(const char* name, const std::string& v = std::string(), int32_t f = -1) {
    n.addEntry(name, v, DataAttribute::kAdded, f < 0 ? flags : f);
    return *this;
  }
  DefaultEntries& l(const char* name, int32_t f = -1) {
    n.addEntry(name, std::vector<std::string>{}, DataAttribute::kAdded, f < 0 ? flags : f);
    return *this;
  }

  // The entries of a component's "Log" node and of its "SysLog" node, the
  // same in every default tree.
  DefaultEntries& logEntries(const std::string& fileName, uint32_t logDetails = 0xFFFFFFFFu) {
    return i("enable", 1)
        .s("logFileName", fileName)
        .i("logLevel", 4)
        .i("logMask", 0)
        .i("logDetails", logDetails)
        .i("enableLogTransactions", 0)
        .i("maxLogFileSize", 10485760)
        .i("maxLogFileHistory", 1);
  }
  DefaultEntries& sysLogEntries() {
    return i("enable", 0).s("host").i("facility", 10).i("logLevel", 0).i("logMask", 0).i("logDetails", 0);
  }
};

}  // namespace asx
