// Reading arbitrary text never crashes; a tree that reads and writes is read
// back to the same tree, so writing it again gives the same text.
#include <cstdint>
#include <string>

#include "common/config/DataHelperLinux.h"
#include "common/util/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string first;
  try {
    auto tree = asx::DataHelperLinux::readText(text, asx::DataNode::kRootPath, nullptr);
    first = asx::DataHelperLinux::writeText(*tree);
  } catch (const asx::Error&) {
    return 0;
  }
  auto again = asx::DataHelperLinux::readText(first, asx::DataNode::kRootPath, nullptr);
  if (asx::DataHelperLinux::writeText(*again) != first) __builtin_trap();
  return 0;
}
