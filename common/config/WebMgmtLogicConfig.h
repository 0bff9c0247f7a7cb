#pragma once
// The configuration files of both programs, below the working folder:
//   "conf/asxprofiles.conf"  the main tree (both programs read and write it)
//   "conf/sec.conf"          the secondary tree of the web console
// Trees come back as read (no defaults merged). Writes replace the file
// atomically (mode 0600) under the file's exclusive lock.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/config/DataNode.h"

namespace asx {

class WebMgmtLogicConfig {
 public:
  static constexpr const char* kMainFile = "conf/asxprofiles.conf";
  static constexpr const char* kSecondaryFile = "conf/sec.conf";

  // The main tree below "HKLM\SOFTWARE\Pellarin"; the file is created empty
  // when missing. Throws asx::Error / asx::FormatError on unreadable or
  // malformed files.
  static std::shared_ptr<DataNode> getConfigDataNode();
  static std::shared_ptr<DataNode> getSecondaryConfigDataNode();

  // Sets "Ambrel Solutions 7.0\path" to "./" and replaces the main file with
  // the whole tree.
  static void writeConfigDataNode(DataNode& root);
  // Replaces "conf/sec.conf" with the tree.
  static void writeSecondaryConfigDataNode(DataNode& root);

  // Read-modify-write of the main file under its lock: change receives the
  // tree as it is on disk now, and the result is written back as
  // writeConfigDataNode does. Nothing is written when change throws.
  static void modifyConfigDataNode(const std::function<void(DataNode& root)>& change);
  // The same for "conf/sec.conf", which is written back whole as it is after change.
  static void modifySecondaryConfigDataNode(const std::function<void(DataNode& root)>& change);
  // Replaces the main file with text (a template copied in whole) under its lock.
  static void replaceConfigFile(std::string_view text);

  static std::string mainFilePath();
  static std::string secondaryFilePath();
};

}  // namespace asx
