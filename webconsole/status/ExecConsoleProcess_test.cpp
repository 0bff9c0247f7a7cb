/*
 * Runs real programs (`printf`, `sh`) through runWait and checks the exit code, the two captured
 * streams and the log lines. The first tests cover children that end by themselves, the later ones
 * a child killed at its deadline, a program that does not exist and a child that dies from a
 * signal. Tests that read log lines pass a recording dispatcher; the others pass null.
 */
#include "webconsole/status/ExecConsoleProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "common/util/Error.h"
#include "tests/support/FakeSystemctl.h"

namespace asx {
namespace {

using namespace std::chrono_literals;

TEST(ExecConsoleProcess, ArgumentsReachTheChildUnchangedAndBothPipesAreKept) {
  test::RecordedDispatcher d;
  std::string out, err;
  // A shell's special characters in an argument stay text: no shell reads them.
  const int rc = ExecConsoleProcess::runWait("printf", {"%s|%s", "a b", "$(id);x"}, out, err, &d.log);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "a b|$(id);x");
  EXPECT_EQ(err, "");
  EXPECT_NE(d.rec->find(7, "EXEC cmd: 'printf, args: '%s|%s a b $(id);x'"), "");
  // The pair 11/0 is the byte count of each stream: "a b|$(id);x" has 11 characters and stderr has
  // none.
  EXPECT_NE(d.rec->find(7, "EXEC exitCode: 0 11/0 'a b|$(id);x'"), "");
}

TEST(ExecConsoleProcess, ExitCodeAndStandardErrorLine) {
  test::RecordedDispatcher d;
  std::string out, err;
  const int rc = ExecConsoleProcess::runWait("sh", {"-c", "echo out; printf 'e1\\ne2\\n' >&2; exit 7"}, out, err, &d.log);
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "e1\ne2\n");
  // For exit code 7 the line quotes stderr instead of stdout, with each newline turned into ";".
  // The counts come from the raw text: "out\n" is 4 bytes, "e1\ne2\n" is 6.
  EXPECT_NE(d.rec->find(7, "EXEC exitCode: 7 4/6 'e1;e2;'"), "");
}

TEST(ExecConsoleProcess, ChildWritingMuchToBothPipesCompletes) {
  std::string out, err;
  // 1 MiB on each stream is far above a Linux pipe's default 64 KiB, so reading one pipe to its
  // end before the other would hang, yet it stays below kMaxCapture, so nothing may be dropped.
  const int rc = ExecConsoleProcess::runWait(
      "sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' o & head -c 1048576 /dev/zero | tr '\\0' e >&2; wait"}, out,
      err, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out.size(), 1048576u);
  EXPECT_EQ(err.size(), 1048576u);
  EXPECT_EQ(out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(err.find_first_not_of('e'), std::string::npos);
}

TEST(ExecConsoleProcess, ChildThatNeverEndsIsKilledAtItsDeadline) {
  test::TempDir t;
  std::string out, err;
  const auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipes too; it is killed with its group.
  EXPECT_THROW(ExecConsoleProcess::runWait("sh", {"-c", "sleep 1000 & echo $!; sleep 1000"}, out, err, nullptr, 300ms),
               Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Output captured before the kill must survive the throw, since the grandchild's pid is read
  // from it; std::stoi would throw on an empty string.
  ASSERT_FALSE(out.empty());
  const int grandchild = std::stoi(out);
  // The grandchild went with the group (it is reaped by init, so wait for that).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed process keeps its
    // pid until reaped, hence up to 500 tries of 10 ms, about 5 s.
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ExecConsoleProcess, MissingProgramFailsToStart) {
  std::string out, err;
  try {
    ExecConsoleProcess::runWait("no-such-program-here", {}, out, err, nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Starting 'no-such-program-here' failed"), std::string::npos);
  }
}

TEST(ExecConsoleProcess, SignalledChildGivesItsSignalAbove128) {
  std::string out, err;
  EXPECT_EQ(ExecConsoleProcess::runWait("sh", {"-c", "kill -TERM $$"}, out, err, nullptr), 128 + 15);
}

}  // namespace
}  // namespace asx
