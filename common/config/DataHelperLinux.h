#pragma once
// The text format of configuration trees and the mapping of Windows-style
// default paths.
//
// Format, one item per line (UTF-8, a byte-order mark is accepted):
//   [HKLM\SOFTWARE\Pellarin\ASXProfile 501\LogonPolicy]   a section: the node of that full name
//   name="text"                                           a text entry, written unescaped
//   name=0xA00000                                         an integer (decimal accepted when read)
//   name[]="item"                                         one item of a list entry
//   # comment                                             ignored; so are blank lines
// Sections come depth first, each node after its parent.
#include <memory>
#include <string>
#include <string_view>

#include "common/config/DataNode.h"

namespace asx {

class LogDispatcher;

class DataHelperLinux {
 public:
  // Files larger than this are refused rather than read.
  static constexpr size_t kMaxFileSize = 64u << 20;
  // Levels of sections below the root a file may hold: every walk over a
  // tree (writing, merging defaults, freeing it) recurses once per level.
  static constexpr size_t kMaxDepth = 32;

  // Reads a text file into a new tree below rootPath (always DataNode::kRootPath).
  // Throws asx::Error when the file cannot be read, asx::FormatError
  // ("<file>(<line>): <reason>") for a malformed line; nothing is written.
  static std::shared_ptr<DataNode> readTextFile(const std::string& filePath, const std::string& rootPath,
                                                std::shared_ptr<DataProvider> provider);
  // The same over text already in memory; source names it in errors.
  static std::shared_ptr<DataNode> readText(std::string_view text, const std::string& rootPath,
                                            std::shared_ptr<DataProvider> provider,
                                            const std::string& source = "config");

  // The node that a section line of path selects (creating it); current is
  // the node of the previous section, null when none is valid. Returns null
  // when the path is shorter than the root's full name. Throws FormatError
  // for a node more than kMaxDepth levels below the root.
  static DataNode* getDataNodeByPath(DataNode& root, DataNode* current, const std::string& path);

  // Appends node and its subtree in the file format to out. Byte entries and
  // entries whose name is empty or ends in "_" are not written. Throws
  // asx::FormatError, writing nothing, for a name or value the format cannot
  // hold (a node without a name, a line break, "=" in a name, ...).
  static void writeNodeToDataProvider(const DataNode& node, std::string& out);
  static std::string writeText(const DataNode& node);

  // Gives node and every node below it that provider.
  static void setDataProvider(DataNode& node, const std::shared_ptr<DataProvider>& provider);

  // Maps the installation paths of a default tree in every text entry of the
  // subtree ("%ProgramFiles%\Pellarin\Ambrel Solutions 7.0\cert\x" -> "cert/x").
  static void convertWindowsDefaultConfigPathsToLinux(const LogDispatcher* log, DataNode& node);
  // Replaces every occurrence of from by to in a text entry, logging a change at level 7.
  static void replacePathInString(const LogDispatcher* log, DataAttribute& entry, const std::string& from,
                                  const std::string& to);
};

}  // namespace asx
