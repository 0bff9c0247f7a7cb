#pragma once
// Small helpers of the load tools that watch a server process.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace asx::bench {

// A "Key:" line of /proc/PID/status in kB (VmRSS, VmHWM...); -1 without it.
inline long statusKb(int pid, const char* key) {
  const std::string s = asx::test::readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t p = s.find(std::string(key) + ":");
  return p == std::string::npos ? -1 : std::stol(s.substr(p + std::string(key).size() + 1));
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace asx::bench
