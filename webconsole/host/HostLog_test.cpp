/*
 * Runs HostLog against temporary folders and reads back the files it wrote. The tests cover the
 * form of a line, the escaping of control characters in messages, the size limit and the removal
 * of old files. today() works out the file name from the local date, as the log itself does.
 */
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
  // The time and zone vary between runs, so only their shape is matched; the level and message are
  // matched literally.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d \[INF\] Now listening\n)")))
      << text;
  EXPECT_NE(text.find("[ERR] Hosting failed\nSystem.Exception: boom\n"), std::string::npos) << text;
}

// A request's path is written as the client sent it, decoded: line breaks
// in it must not start records of the client's own.
TEST(HostLogTest, AMessageStaysOnItsLine) {
  // The case with a NUL passes its length, 11, because a string built from the bare literal would
  // end at the NUL.
  const struct {
    std::string message, written;
  } cases[] = {
      {"Request finished HTTP/1.1 GET /api/ok - 200", "Request finished HTTP/1.1 GET /api/ok - 200"},
      {"GET /x\r\n2026-12-27 09:30:00.123 +00:00 [ERR] forged", "GET /x\\x0D\\x0A2026-12-27 09:30:00.123 +00:00 [ERR] forged"},
      {std::string("a\0b\tc\x7f\x1b[31m", 11), "a\\x00b\\x09c\\x7F\\x1B[31m"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // other octets as they are
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    HostLog log(dir.path());
    log.write("INF", c.message, "first line\nsecond line");
    const std::string text = test::readFile(dir.file("sl" + today() + ".log"));
    const size_t at = text.find("[INF] ");
    ASSERT_NE(at, std::string::npos) << text;
    // Six is the length of "[INF] ". Comparing all the rest of the file also shows that the error
    // text keeps its line break while the message does not.
    EXPECT_EQ(text.substr(at + 6), c.written + "\nfirst line\nsecond line\n");
  }
}

TEST(HostLogTest, AFullFileDropsRecordsAndOldFilesGo) {
  test::TempDir dir;
  // 40 older days.
  for (int d = 0; d < 40; ++d) {
    // The names run from sl20000101.log to sl20390101.log, one per year, so they sort by year.
    char name[32];
    std::snprintf(name, sizeof name, "sl20%02d0101.log", d);
    test::writeFile(dir.file(name), "x");
  }
  test::writeFile(dir.file("other.log"), "kept");
  HostLog log(dir.path(), "sl", 100);
  // Prefix, 60 letters and line break make 98 bytes, which fits in 100; a second such record would
  // bring the file to 196.
  log.write("INF", std::string(60, 'a'));
  log.write("INF", std::string(60, 'b'));  // beyond 100 bytes: dropped
  const std::string text = test::readFile(dir.file("sl" + today() + ".log"));
  EXPECT_NE(text.find(std::string(60, 'a')), std::string::npos);
  EXPECT_EQ(text.find(std::string(60, 'b')), std::string::npos);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("sl", 0) == 0) ++files;
  // The first write leaves 30 of the older files and then creates today's.
  EXPECT_EQ(files, 31u);
  EXPECT_EQ(test::readFile(dir.file("other.log")), "kept");
}

}  // namespace
}  // namespace asx
