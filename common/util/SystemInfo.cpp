#include "common/util/SystemInfo.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "common/util/StringHelper.h"

namespace asx {

namespace {
std::string unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}
}  // namespace

void SystemInfo::getLinuxOSRelease(std::string& name, std::string& version, const std::string& path) {
  try {
    std::ifstream in(path);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = StringHelper::trim(line.substr(0, eq));
      const std::string value = StringHelper::trim(line.substr(eq + 1));
      if (key == "NAME") name = unquote(value);
      else if (key == "VERSION_ID") version = unquote(value);
    }
  } catch (...) {
    // A broken release file only makes the banner poorer.
  }
}

std::string SystemInfo::hostName() {
  using Clock = std::chrono::steady_clock;
  static std::mutex lock;
  static std::string cached;
  static Clock::time_point readAt{};
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> guard(lock);
    if (readAt != Clock::time_point{} && now - readAt < kHostNameAge) return cached;
  }
  char buf[256] = {};
  const std::string fresh = ::gethostname(buf, sizeof buf - 1) != 0 ? "" : buf;
  std::lock_guard<std::mutex> guard(lock);
  cached = fresh;
  readAt = now;
  return fresh;
}

std::string SystemInfo::runtimeVersion() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}, C++{}", __clang_major__, __clang_minor__, __clang_patchlevel__,
                     __cplusplus / 100 % 100);
#else
  return fmt::format("g++ {}.{}.{}, C++{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__, __cplusplus / 100 % 100);
#endif
}

std::string SystemInfo::getProductLogString(const std::string& product, const std::optional<std::string>& build) {
  std::string name, version;
  getLinuxOSRelease(name, version);
  struct utsname u {};
  std::string os = "Unix";
  if (::uname(&u) == 0) os = std::string("Unix ") + u.release;
  return fmt::format("{} Build {} (Linux {}) on '{}' [{},{},{}][{}][{}]", product, build.value_or(""),
                     getPlatform(), hostName(), os, name, version, std::thread::hardware_concurrency(),
                     runtimeVersion());
}

}  // namespace asx
