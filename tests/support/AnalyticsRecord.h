#pragma once
// Lines of Quorin's analytics file as it writes them, for tests of the
// console's reports: the header of a new file and one request line.
#include <cstdint>
#include <string>

namespace asx::test {

extern const char* const kAnalyticsHeader;

struct AnalyticsRecord {
  std::string time;  // "yyyy.MM.dd HH:mm:ss.fff " (with the trailing blank)
  uint32_t status = 0;
  uint32_t statusAuth = 0;
  uint32_t timeTotal = 100;
  int domains = 0;  // groups of domain values, each of eight
  std::string user = "alice";

  // Every value followed by ";", the empty check sum, CR LF.
  std::string line() const;
};

}  // namespace asx::test
