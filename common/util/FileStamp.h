#pragma once
// Identity of a file's current content for caches of what was read from it:
// a changed or replaced file gives another stamp ("-" when there is none).
#include <string>

namespace asx {

std::string fileStamp(const std::string& path);

}  // namespace asx
