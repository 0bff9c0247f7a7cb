#include "common/log/ComponentLog.h"

#include <algorithm>
#include <limits>

#include "common/config/DataNode.h"
#include "common/util/Environment.h"
#include "common/log/Log.h"
#include "common/log/LogToFile.h"
#include "common/util/SystemInfo.h"

namespace asx {

namespace {
int32_t clampToInt(uint32_t v) {
  return static_cast<int32_t>(std::min<uint32_t>(v, static_cast<uint32_t>(std::numeric_limits<int32_t>::max())));
}
}  // namespace

ComponentLogConfig ComponentLogConfig::read(const DataNode& logNode, const DataNode* d, const std::string& module) {
  ComponentLogConfig c;
  std::string name = logNode.mapDataS("logFileName", d);
  const std::string placeholder = "%NAX_MODULE%";
  for (size_t pos = name.find(placeholder); pos != std::string::npos; pos = name.find(placeholder, pos + module.size()))
    name.replace(pos, placeholder.size(), module);
  c.logFileName = Environment::ExpandEnvironmentVariables(name);
  c.logLevel = logNode.mapDataUI("logLevel", d);
  if (c.logLevel == 5) c.logLevel = 7;
  c.logMask = logNode.mapDataUI("logMask", d);
  c.logDetails = logNode.mapDataUI("logDetails", d);
  c.maxLogFileSize = logNode.mapDataUI("maxLogFileSize", d);
  c.maxLogFileHistory = logNode.mapDataUI("maxLogFileHistory", d);
  return c;
}

void ComponentLogConfig::addFileTarget(LogDispatcher& log, const std::string& displayName,
                                       const std::string& build) const {
  log.addTarget(std::make_unique<LogToFile>(logFileName, clampToInt(logLevel), clampToInt(logMask),
                                            clampToInt(maxLogFileSize), clampToInt(maxLogFileHistory)));
  ASX_LOG(log, 4, SystemInfo::getProductLogString(displayName, build));
}

NodeLogScope::NodeLogScope(DataNode& node, const LogDispatcher* log) : node_(node), old_(node.log) { node.log = log; }

NodeLogScope::~NodeLogScope() { node_.log = old_; }

}  // namespace asx
