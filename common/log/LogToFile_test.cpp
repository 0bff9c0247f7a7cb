#include "common/log/LogToFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

bool exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(LogToFile, LineFormat) {
  TempDir t;
  const std::string f = t.file("NaxAPX.log");
  LogDispatcher d;
  d.addTarget(std::make_unique<LogToFile>(f, 7, 0, 10485760, 1));
  const int line = __LINE__ + 1;
  ASX_LOG(d, 4, "Startup succeeded");
  ASX_LOG_CODE(d, 7, 0x31, "detail");
  const std::string text = readFile(f);
  const std::regex re(
      "(\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} [0-9A-F]{4,}:[0-9A-F]{4,} <4:LogToFile_test\\.TestBody:" +
      std::to_string(line) + ":C0>) Startup succeeded\n" +
      "(\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} [0-9A-F]{4,}:[0-9A-F]{4,} <5:LogToFile_test\\.TestBody:" +
      std::to_string(line + 1) + ":C31>) detail\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, re)) << text;
  EXPECT_GE(m[1].length(), 43);
}

TEST(LogToFile, ShortHeaderPaddedTo43) {
  TempDir t;
  const std::string f = t.file("x.log");
  LogToFile target(f, 7, 0, 0, 0);
  target.headerFlags = 0x80;  // level and position only
  target.send(4, "msg", 0, "A.cpp", "f", 1);
  std::string expected = " <4:A.f:1:C0>";
  expected.append(43 - expected.size(), ' ');
  EXPECT_EQ(readFile(f), expected + " msg\n");
}

TEST(LogToFile, MessageWrittenUnchanged) {
  TempDir t;
  const std::string f = t.file("x.log");
  LogToFile target(f, 7, 0, 0, 0);
  target.headerFlags = 0;
  target.headerWidthAdjust = -73;
  target.send(1, "first\nsecond ünïcode", 0, "", "", 0);
  EXPECT_EQ(readFile(f), ".N/A.N/A:N/A:C0 first\nsecond ünïcode\n");
}

TEST(LogToFile, RotateNames) {
  EXPECT_EQ(LogToFile("log/NaxAPX.log", 7, 0, 1, 1).GetRotateFilename(1), "log/NaxAPX01.log");
  EXPECT_EQ(LogToFile("log/NaxAPX.log", 7, 0, 1, 1).GetRotateFilename(12), "log/NaxAPX12.log");
  EXPECT_EQ(LogToFile("/a/b.c/NoExt", 7, 0, 1, 1).GetRotateFilename(3), "/a/b.c/NoExt03");
  EXPECT_EQ(LogToFile("Bare.log", 7, 0, 1, 1).GetRotateFilename(1), "Bare01.log");
}

// Writes one record that pushes the file over the limit.
void overflow(LogToFile& target) { target.send(4, std::string(200, 'x'), 0, "A.cpp", "f", 1); }

TEST(LogToFile, RotationHistoryOne) {
  TempDir t;
  const std::string f = t.file("NaxAPX.log");
  LogToFile target(f, 7, 0, 100, 1);
  target.send(4, "small", 0, "A.cpp", "f", 1);
  EXPECT_TRUE(exists(f));
  EXPECT_FALSE(exists(t.file("NaxAPX01.log")));
  overflow(target);  // size tested after the write: this record is in the rotated file
  EXPECT_FALSE(exists(f));
  ASSERT_TRUE(exists(t.file("NaxAPX01.log")));
  EXPECT_THAT(readFile(t.file("NaxAPX01.log")), ::testing::HasSubstr(std::string(200, 'x')));
  target.send(4, "after", 0, "A.cpp", "f", 1);
  EXPECT_THAT(readFile(f), ::testing::HasSubstr("after"));
  overflow(target);
  EXPECT_THAT(readFile(t.file("NaxAPX01.log")), ::testing::HasSubstr("after")) << "01 is always the newest";
  EXPECT_FALSE(exists(t.file("NaxAPX02.log")));
}

TEST(LogToFile, RotationHistoryThreeAllPresent) {
  TempDir t;
  const std::string f = t.file("a.log");
  writeFile(t.file("a01.log"), "one");
  writeFile(t.file("a02.log"), "two");
  writeFile(t.file("a03.log"), "three");
  LogToFile target(f, 7, 0, 100, 3);
  overflow(target);
  EXPECT_EQ(readFile(t.file("a03.log")), "two");
  EXPECT_EQ(readFile(t.file("a02.log")), "one");
  EXPECT_THAT(readFile(t.file("a01.log")), ::testing::HasSubstr(std::string(200, 'x')));
  EXPECT_FALSE(exists(f));
  EXPECT_FALSE(exists(t.file("a04.log")));
}

TEST(LogToFile, RotationHistoryThreeOnlySecondPresent) {
  TempDir t;
  const std::string f = t.file("a.log");
  writeFile(t.file("a02.log"), "two");
  LogToFile target(f, 7, 0, 100, 3);
  overflow(target);
  EXPECT_EQ(readFile(t.file("a03.log")), "two");
  EXPECT_FALSE(exists(t.file("a02.log")));
  EXPECT_TRUE(exists(t.file("a01.log")));
  EXPECT_FALSE(exists(f));
}

TEST(LogToFile, NoRotationWhenSizeOrHistoryZero) {
  for (auto [size, history] : {std::pair{0, 3}, std::pair{100, 0}}) {
    TempDir t;
    const std::string f = t.file("a.log");
    LogToFile target(f, 7, 0, size, history);
    for (int i = 0; i < 5; ++i) overflow(target);
    EXPECT_GT(readFile(f).size(), 1000u);
    EXPECT_FALSE(exists(t.file("a01.log")));
  }
}

TEST(LogToFile, FailuresNeverThrow) {
  TempDir t;
  testing::internal::CaptureStdout();
  LogToFile missingFolder(t.file("no/such/folder/x.log"), 7, 0, 0, 0);
  EXPECT_NO_THROW(missingFolder.send(1, "lost", 0, "A.cpp", "f", 1));
  LogToFile emptyName(std::string(), 7, 0, 0, 0);
  EXPECT_NO_THROW(emptyName.send(1, "lost", 0, "A.cpp", "f", 1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("no/such/folder/x.log"));
  EXPECT_THAT(out, ::testing::HasSubstr("empty"));
  LogToFile absent(std::nullopt, 7, 0, 0, 0);
  EXPECT_NO_THROW(absent.send(1, "nothing", 0, "A.cpp", "f", 1));
}

// Descriptors of this process open on path.
int openOn(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == std::filesystem::path(path)) ++n;
  }
  return n;
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(LogToFile, FileStaysOpenBetweenRecords) {
  TempDir t;
  const std::string f = std::filesystem::canonical(t.path()).string() + "/a.log";
  LogToFile target(f, 7, 0, 0, 0);
  for (int i = 0; i < 50; ++i) target.send(4, "record", 0, "A.cpp", "f", 1);
  EXPECT_EQ(openOn(f), 1) << "one descriptor for every record";
  EXPECT_EQ(lineCount(readFile(f)), 50u);
}

// Someone else moves or deletes the file: the next record goes to a new file
// at the path, never into the moved or deleted one.
TEST(LogToFile, MovedOrDeletedFileIsOpenedAgain) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "moved");
    TempDir t;
    const std::string f = std::filesystem::canonical(t.path()).string() + "/a.log";
    LogToFile target(f, 7, 0, 0, 0);
    target.send(4, "before", 0, "A.cpp", "f", 1);
    if (deleted) {
      ASSERT_EQ(::unlink(f.c_str()), 0);
    } else {
      ASSERT_EQ(::rename(f.c_str(), t.file("moved.log").c_str()), 0);
    }
    target.send(4, "after", 0, "A.cpp", "f", 1);
    EXPECT_THAT(readFile(f), ::testing::HasSubstr("after"));
    EXPECT_THAT(readFile(f), ::testing::Not(::testing::HasSubstr("before")));
    if (!deleted) {
      EXPECT_THAT(readFile(t.file("moved.log")), ::testing::Not(::testing::HasSubstr("after")));
    }
    EXPECT_EQ(openOn(f), 1);
    EXPECT_EQ(openOn(t.file("moved.log")), 0) << "the old file was let go";
  }
}

// With every descriptor in use, records still reach a file and rotation goes
// on: the full file's descriptor, or the spare one, opens the new file.
TEST(LogToFile, NoDescriptorsLeftLosesNoRecordAndKeepsRotating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own checks need free descriptors (a pipe per memory probe)";
#endif
  TempDir t;
  const std::string f = t.file("a.log");
  LogToFile target(f, 7, 0, 300, 3);
  target.send(4, "first", 0, "A.cpp", "f", 1);
  testing::internal::CaptureStdout();
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int d; (d = ::dup(0)) >= 0;) fillers.push_back(d);
  for (int i = 0; i < 20; ++i) target.send(4, "record " + std::to_string(i), 0, "A.cpp", "f", 1);
  for (int d : fillers) ::close(d);
  ::setrlimit(RLIMIT_NOFILE, &old);
  target.send(4, "last", 0, "A.cpp", "f", 1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string all = readFile(t.file("a03.log")) + readFile(t.file("a02.log")) + readFile(t.file("a01.log")) +
                          readFile(f);
  EXPECT_EQ(lineCount(all), 22u) << out;
  for (int i = 0; i < 20; ++i) EXPECT_THAT(all, ::testing::HasSubstr("record " + std::to_string(i) + "\n"));
  EXPECT_THAT(readFile(f), ::testing::HasSubstr("last"));
  EXPECT_EQ(out, "") << "every reopen found a descriptor";
  for (const std::string& name : {f, t.file("a01.log"), t.file("a02.log"), t.file("a03.log")})
    EXPECT_LE(std::filesystem::file_size(name), 300u + 100u) << name << ": the limit and one record at most";
}

TEST(LogToFile, ConcurrentWritersKeepWholeLinesAndRotate) {
  TempDir t;
  const std::string f = t.file("c.log");
  LogDispatcher d;
  d.addTarget(std::make_unique<LogToFile>(f, 7, 0, 20000, 2));
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&d, k] {
      for (int i = 0; i < 200; ++i) ASX_LOG(d, 4, "thread " + std::to_string(k) + " record " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  size_t lines = 0;
  for (const char* name : {"c.log", "c01.log", "c02.log"}) {
    const std::string text = readFile(t.file(name));
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
      ++lines;
      EXPECT_THAT(l, ::testing::MatchesRegex(".*<4:LogToFile_test\\.operator\\(\\):[0-9]+:C0> thread [0-9] record [0-9]+"));
    }
  }
  EXPECT_GT(lines, 0u);
  EXPECT_TRUE(exists(t.file("c01.log")));
}

// A burst of records from many threads, with and without free descriptors
// (the latter in a child process whose limit is lowered and filled): every
// file stays within its limit and one record, and rotation goes on.
TEST(LogToFile, ABurstOfRecordsKeepsEveryFileWithinItsLimit) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own checks need free descriptors (a pipe per memory probe).
  constexpr bool kStarvable = false;
#else
  constexpr bool kStarvable = true;
#endif
  constexpr int kRecords = 100000;
  constexpr int kThreads = 8;
  constexpr int32_t kLimit = 200000;
  constexpr int kHistory = 3;
  for (const bool starved : {false, true}) {
    if (starved && !kStarvable) continue;
    TempDir t;
    const std::string f = t.file("burst.log");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      LogDispatcher d;
      d.addTarget(std::make_unique<LogToFile>(f, 7, 0, kLimit, kHistory));
      ASX_LOG(d, 4, "before");
      std::vector<int> fillers;
      if (starved) {
        rlimit low{256, 256};
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
      }
      std::vector<std::thread> threads;
      for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([&d, k] {
          for (int i = 0; i < kRecords / kThreads; ++i) ASX_LOG(d, 4, fmt::format("thread {} record {}", k, i));
        });
      for (auto& th : threads) th.join();
      for (int fd : fillers) ::close(fd);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    LogToFile names(f, 7, 0, kLimit, kHistory);
    std::vector<std::string> files{f};
    for (int n = 1; n <= kHistory; ++n) files.push_back(names.GetRotateFilename(n));
    for (const std::string& name : files) {
      ASSERT_TRUE(exists(name)) << name << (starved ? " (starved)" : "");
      EXPECT_LE(std::filesystem::file_size(name), uint64_t{kLimit} + 200) << name << (starved ? " (starved)" : "");
    }
    EXPECT_FALSE(exists(names.GetRotateFilename(kHistory + 1)));
    EXPECT_THAT(readFile(f), ::testing::HasSubstr("record")) << "the newest file is written to";
  }
}

}  // namespace
}  // namespace asx
