#include "common/config/WebMgmtLogicConfig.h"

#include "common/store/AtomicFile.h"
#include "common/config/DataHelperLinux.h"
#include "common/config/DataProviderTextFile.h"
#include "common/util/WorkingFolder.h"

namespace asx {

namespace {

std::shared_ptr<DataNode> readFile(const std::string& path) {
  auto provider = std::make_shared<DataProviderTextFile>(path, true);
  return DataHelperLinux::readTextFile(path, DataNode::kRootPath, provider);
}

void setInstallPath(DataNode& root) { root.getChild("Ambrel Solutions 7.0").setDataS("path", "./"); }

}  // namespace

std::string WebMgmtLogicConfig::mainFilePath() { return WorkingFolder::path(kMainFile); }
std::string WebMgmtLogicConfig::secondaryFilePath() { return WorkingFolder::path(kSecondaryFile); }

std::shared_ptr<DataNode> WebMgmtLogicConfig::getConfigDataNode() { return readFile(mainFilePath()); }

std::shared_ptr<DataNode> WebMgmtLogicConfig::getSecondaryConfigDataNode() { return readFile(secondaryFilePath()); }

void WebMgmtLogicConfig::writeConfigDataNode(DataNode& root) {
  setInstallPath(root);
  // The text is built before the lock: a refused value writes nothing.
  const std::string text = DataHelperLinux::writeText(root);
  AtomicFile::Lock lock(mainFilePath());
  AtomicFile::replace(mainFilePath(), text);
}

void WebMgmtLogicConfig::writeSecondaryConfigDataNode(DataNode& root) {
  const std::string text = DataHelperLinux::writeText(root);
  AtomicFile::Lock lock(secondaryFilePath());
  AtomicFile::replace(secondaryFilePath(), text);
}

void WebMgmtLogicConfig::modifyConfigDataNode(const std::function<void(DataNode& root)>& change) {
  AtomicFile::Lock lock(mainFilePath());
  auto root = getConfigDataNode();
  change(*root);
  setInstallPath(*root);
  AtomicFile::replace(mainFilePath(), DataHelperLinux::writeText(*root));
}

void WebMgmtLogicConfig::modifySecondaryConfigDataNode(const std::function<void(DataNode& root)>& change) {
  AtomicFile::Lock lock(secondaryFilePath());
  auto root = getSecondaryConfigDataNode();
  change(*root);
  AtomicFile::replace(secondaryFilePath(), DataHelperLinux::writeText(*root));
}

void WebMgmtLogicConfig::replaceConfigFile(std::string_view text) {
  AtomicFile::Lock lock(mainFilePath());
  AtomicFile::replace(mainFilePath(), text);
}

}  // namespace asx
