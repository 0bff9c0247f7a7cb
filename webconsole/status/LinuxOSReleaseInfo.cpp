/*
 * Reads an os-release file line by line, splits each line at its first "=" and keeps the values of
 * two keys. A later line with the same key overwrites the earlier one, and a key that does not
 * occur leaves its field empty.
 */
#include "webconsole/status/LinuxOSReleaseInfo.h"

#include <strings.h>

#include <fstream>

namespace asx {

namespace {

// An os-release file is a few hundred bytes; lines past this are not read.
constexpr size_t kMaxLines = 1000;

std::string trim(const std::string& s, const char* chars) {
  // When b exists, find_last_not_of finds a character too, so the length is valid: "  NAME " gives
  // b = 2, last = 5, length 4.
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

}  // namespace

std::optional<LinuxOSReleaseInfo> LinuxOSReleaseInfo::get(const std::string& path) {
  try {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    LinuxOSReleaseInfo info;
    std::string line;
    for (size_t n = 0; n < kMaxLines && std::getline(in, line); ++n) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = trim(line.substr(0, eq), " \t\r\n\f\v");
      const std::string value = trim(line.substr(eq + 1), "\" \r\n");
      if (strcasecmp(key.c_str(), "NAME") == 0) info.name = value;
      else if (strcasecmp(key.c_str(), "VERSION") == 0) info.version = value;
    }
    // Reaching the end of the file sets eofbit and failbit only; badbit means a real read error,
    // after which partial values are discarded.
    if (in.bad()) return std::nullopt;
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace asx
