#include "webconsole/host/HostLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/TestSupport.h"

namespace asx {
namespace {

std::string today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char d[16];
  std::strftime(d, sizeof d, "%Y%m%d", &tm);
  return d;
}

TEST(HostLogTest, OneFilePerDayWithTheLineForm) {
  test::TempDir dir;
  HostLog log(dir.path());
  log.write("INF", "Now listening");
  log.write("ERR", "Hosting failed", "System.Exception: boom");
  const std::string text = test::readFile(dir.file("sl" + today() + ".log"));
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d \[INF\] Now listening\n)")))
      << text;
  EXPECT_NE(text.find("[ERR] Hosting failed\nSystem.Exception: boom\n"), std::string::npos) << text;
}

TEST(HostLogTest, AFullFileDropsRecordsAndOldFilesGo) {
  test::TempDir dir;
  // 40 older days.
  for (int d = 0; d < 40; ++d) {
    char name[32];
    std::snprintf(name, sizeof name, "sl20%02d0101.log", d);
    test::writeFile(dir.file(name), "x");
  }
  test::writeFile(dir.file("other.log"), "kept");
  HostLog log(dir.path(), "sl", 100);
  log.write("INF", std::string(60, 'a'));
  log.write("INF", std::string(60, 'b'));  // beyond 100 bytes: dropped
  const std::string text = test::readFile(dir.file("sl" + today() + ".log"));
  EXPECT_NE(text.find(std::string(60, 'a')), std::string::npos);
  EXPECT_EQ(text.find(std::string(60, 'b')), std::string::npos);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("sl", 0) == 0) ++files;
  EXPECT_EQ(files, 31u);
  EXPECT_EQ(test::readFile(dir.file("other.log")), "kept");
}

}  // namespace
}  // namespace asx
