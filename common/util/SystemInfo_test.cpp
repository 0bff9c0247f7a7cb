#include "common/util/SystemInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace asx {
namespace {

TEST(SystemInfo, OsRelease) {
  test::TempDir t;
  const std::string f = t.file("os-release");
  test::writeFile(f, "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nNAME=\"Ubuntu\"\nVERSION=\"24.04 LTS (Noble)\"\n"
                     "no equals sign\n  VERSION_ID = \"24.04\"  \nID=ubuntu\n");
  std::string name = "keep", version = "keep";
  SystemInfo::getLinuxOSRelease(name, version, f);
  EXPECT_EQ(name, "Ubuntu");
  EXPECT_EQ(version, "24.04");

  name = "old";
  version = "old";
  SystemInfo::getLinuxOSRelease(name, version, t.file("missing"));
  EXPECT_EQ(name, "old");
  EXPECT_EQ(version, "old");
}

TEST(SystemInfo, Banner) {
  const std::string line = SystemInfo::getProductLogString("Quorin", std::string("7.0.5.21"));
  EXPECT_THAT(line, ::testing::MatchesRegex("Quorin Build 7\\.0\\.5\\.21 \\(Linux X64\\) on '.+' \\[Unix [^,]+,.*,.*\\]\\[[0-9]+\\]\\[.+\\]"));
  EXPECT_THAT(SystemInfo::getProductLogString("P", std::nullopt), ::testing::StartsWith("P Build  (Linux X64)"));
}

}  // namespace
}  // namespace asx
