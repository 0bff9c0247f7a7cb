#pragma once
// Platform description for the start-up banner of every component.
#include <chrono>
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
  // The machine's name, at most kHostNameAge old: it goes into every answer
  // of the proxy, and a renamed machine is seen soon enough.
  static std::string hostName();
  static constexpr std::chrono::milliseconds kHostNameAge{1000};
};

}  // namespace asx
