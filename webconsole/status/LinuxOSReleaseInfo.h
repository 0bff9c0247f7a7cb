#pragma once
// The operating system's name and version from an os-release file, for the
// update check: the NAME and VERSION keys, matched without regard to case,
// with surrounding quotes and blanks taken off the values.
#include <optional>
#include <string>

namespace asx {

struct LinuxOSReleaseInfo {
  std::optional<std::string> name;
  std::optional<std::string> version;

  // None when the file cannot be opened or read; never throws.
  static std::optional<LinuxOSReleaseInfo> get(const std::string& path = "/etc/os-release");
};

}  // namespace asx
