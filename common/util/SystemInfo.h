#pragma once
// Platform description for the start-up banner of every component.
#include <optional>
#include <string>

namespace asx {

class SystemInfo {
 public:
  static constexpr bool isWindows = false;

  // "{product} Build {build} (Linux X64) on '{host}' [Unix {kernel},{name},{version}][{cpus}][{runtime}]"
  static std::string getProductLogString(const std::string& product, const std::optional<std::string>& build);
  // NAME and VERSION_ID of an os-release file; the outputs keep their values
  // when the file cannot be read.
  static void getLinuxOSRelease(std::string& name, std::string& version,
                                const std::string& path = "/etc/os-release");
  static std::string getPlatform() { return "X64"; }
  static std::string runtimeVersion();
  static std::string hostName();
};

}  // namespace asx
