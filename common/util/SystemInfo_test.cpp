#include "common/util/SystemInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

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

// In a child with a UTS namespace of its own, so that the machine keeps its name.
int renamedChild() {
  if (::unshare(CLONE_NEWUTS) != 0) return 2;
  auto rename = [](const std::string& n) { return ::sethostname(n.c_str(), n.size()) == 0; };
  if (!rename("quorin-first") || SystemInfo::hostName() != "quorin-first") return 3;
  if (!rename("quorin-second")) return 2;
  // Within the age the old name may still come; after it, the new one must.
  const std::string soon = SystemInfo::hostName();
  if (soon != "quorin-first" && soon != "quorin-second") return 4;
  std::this_thread::sleep_for(SystemInfo::kHostNameAge + std::chrono::milliseconds(100));
  return SystemInfo::hostName() == "quorin-second" ? 0 : 5;
}

TEST(SystemInfo, HostNameFollowsARenameWithinItsAge) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(SystemInfo::hostName(), buf);
  std::this_thread::sleep_for(SystemInfo::kHostNameAge + std::chrono::milliseconds(100));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(renamedChild());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no UTS namespace of our own here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(SystemInfo::hostName(), buf) << "the machine's own name is untouched";
}

TEST(SystemInfo, HostNameAskedByManyThreadsAtOnce) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (size_t i = 0; i < wrong.size(); ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 2000; ++n) wrong[i] += SystemInfo::hostName() != buf;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace asx
