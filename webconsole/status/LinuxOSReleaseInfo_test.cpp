/*
 * Writes small os-release files into a temporary folder and checks which values are parsed, which
 * stay unset and when no result comes back at all. One further test pins the product version
 * string.
 */
#include "webconsole/status/LinuxOSReleaseInfo.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "webconsole/status/ThisVersion.h"

namespace asx {
namespace {

TEST(LinuxOSReleaseInfo, NameAndVersion) {
  test::TempDir t;
  const auto f = t.file("os-release");
  // PRETTY_NAME and VERSION_ID prove that keys are compared whole, not by a part of their name.
  // The line without "=" must be skipped, and "URL=a=b" must not disturb the result.
  test::writeFile(f,
                  "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                  "name=\"First\"\n"
                  "no equals sign here\n"
                  "  NAME = \" Debian GNU/Linux \"\n"
                  "VERSION_ID=\"12\"\n"
                  "Version=12 (bookworm)\n"
                  "URL=a=b\n");
  const auto info = LinuxOSReleaseInfo::get(f);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Debian GNU/Linux");  // the later line wins, quotes and blanks gone
  EXPECT_EQ(info->version, "12 (bookworm)");
}

TEST(LinuxOSReleaseInfo, AbsentKeysAndMissingFile) {
  test::TempDir t;
  test::writeFile(t.file("os-release"), "ID=debian\n");
  const auto info = LinuxOSReleaseInfo::get(t.file("os-release"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->name);
  EXPECT_FALSE(info->version);
  EXPECT_FALSE(LinuxOSReleaseInfo::get(t.file("missing")));
  EXPECT_FALSE(LinuxOSReleaseInfo::get(t.path()));  // a folder cannot be read
}

TEST(ThisVersion, IsTheProductVersion) { EXPECT_EQ(ThisVersion::getThisVersion(), "7.0.5.21"); }

}  // namespace
}  // namespace asx
