/*
 * Checks which lines a LogWatcher hands on as its file grows, is cut, replaced or removed. Tests
 * of the reading itself call OnFileChanged directly, which fixes exactly where one push ends and
 * the next begins; those that need a registered watch use a real FileWatch and its thread. Pushes
 * keeps one entry per callback call, so the grouping of lines can be compared as well as their
 * text.
 */
#include "webconsole/events/LogWatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/SharedRecorder.h"
#include "tests/support/TestSupport.h"
#include "webconsole/events/FileWatch.h"

namespace asx::webconsole {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// What the watcher handed on, call by call.
struct Pushes {
  // Guards calls, which the watch thread may extend while the test is reading it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Lines> calls;
  LogWatcher::Callback callback(const std::string& wantName, const std::string& wantSession) {
    return [this, wantName, wantSession](const std::string& name, const std::string& id, Lines lines) {
      EXPECT_EQ(name, wantName);
      EXPECT_EQ(id, wantSession);
      std::lock_guard<std::mutex> g(m);
      calls.push_back(std::move(lines));
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds within = 10s) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, within, [&] { return calls.size() >= n; });
  }
  std::vector<Lines> all() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
};

struct LogWatcherFixture : ::testing::Test {
  LogDispatcher log;
  test::SharedRecorder* rec = nullptr;
  test::TempDir dir;
  Pushes pushes;
  std::string path;
  void SetUp() override {
    auto r = std::make_unique<test::SharedRecorder>();
    // Taken before the move, since r is null afterwards.
    rec = r.get();
    log.addTarget(std::move(r));
    path = dir.file("NaxAPX.log");
    // These 17 bytes are the starting position of a watcher made later; seeing them in a push
    // would mean that old text was read.
    test::writeFile(path, "before the watch\n");
  }
  std::unique_ptr<LogWatcher> make() {
    return std::make_unique<LogWatcher>(path, "Ambrel Proxy", "s-1", log, pushes.callback("Ambrel Proxy", "s-1"));
  }
};

TEST_F(LogWatcherFixture, ThreeAppendedLinesAreOnePushAndNothingOlder) {
  FileWatch files(log, 100ms);
  // Made after files and so destroyed before it: the watcher's destructor still calls remove on
  // the FileWatch.
  auto w = make();
  ASSERT_TRUE(w->Start(files));
  EXPECT_TRUE(rec->has(7, "LogWatcher started for " + path));
  append(path, "one\ntwo\nthree\n");
  ASSERT_TRUE(pushes.waitFor(1));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(pushes.all(), (std::vector<Lines>{{"one", "two", "three"}}));
  // A change that adds nothing (the times only) pushes nothing.
  ASSERT_EQ(::utime(path.c_str(), nullptr), 0);
  // A change of times raises no event that FileWatch listens for, so the call is made by hand. The
  // size equals the stored position and readAppended returns early.
  w->OnFileChanged();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pushes.all().size(), 1u);
}

TEST_F(LogWatcherFixture, AShortenedOrReplacedFileIsReadFromItsStart) {
  auto w = make();
  append(path, "a\n");
  w->OnFileChanged();
  // Rotation: the file is cut and written anew, shorter than before.
  test::writeFile(path, "x\n");
  // The position was 19 after "a\n" and the file now has 2 bytes, which marks it as cut.
  w->OnFileChanged();
  // Rotation by rename: a new file that is already longer.
  test::writeFile(dir.file("new.log"), "n1\nn2\nn3\nn4\nn5\nn6\nn7\nn8\nn9\nn10\n");
  ASSERT_EQ(std::rename(dir.file("new.log").c_str(), path.c_str()), 0);
  // The 31 bytes are more than the stored position of 2, so the size alone shows nothing; the
  // changed inode does.
  w->OnFileChanged();
  EXPECT_EQ(pushes.all(), (std::vector<Lines>{{"a"}, {"x"}, {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10"}}));
}

TEST_F(LogWatcherFixture, LineEndsAcrossPushes) {
  auto w = make();
  append(path, "a\r");
  w->OnFileChanged();
  append(path, "\nb");  // the "\n" ends the "\r\n" begun before
  w->OnFileChanged();
  append(path, "c\n");  // a last line without end was handed on as it was
  w->OnFileChanged();
  EXPECT_EQ(pushes.all(), (std::vector<Lines>{{"a"}, {"b"}, {"c"}}));
}

TEST_F(LogWatcherFixture, AFloodIsCutToTheLastWholeLines) {
  auto w = make();
  std::string flood;
  // The numbering lets the test find out where the cut fell in a text of at least 786432 bytes,
  // three times what one change may read.
  int i = 0;
  while (flood.size() < 3 * LogWatcher::kMaxReadBytes) flood += "flood line " + std::to_string(++i) + "\n";
  append(path, flood);
  w->OnFileChanged();
  const auto calls = pushes.all();
  ASSERT_EQ(calls.size(), 1u);
  const Lines& got = calls[0];
  EXPECT_EQ(got.back(), "flood line " + std::to_string(i));
  EXPECT_THAT(got.front(), ::testing::StartsWith("flood line ")) << "no cut line";
  // The number follows the 11 characters of "flood line ".
  const int first = std::stoi(got.front().substr(11));
  EXPECT_EQ(static_cast<int>(got.size()), i - first + 1) << "every line after the first is there";
  size_t bytes = 0;
  // The added 1 is the line feed that splitting took away.
  for (const auto& l : got) bytes += l.size() + 1;
  EXPECT_LE(bytes, LogWatcher::kMaxReadBytes);
  // The lines are under 20 bytes each, so dropping one cut line costs far less than 100; a bigger
  // gap would mean that whole lines were lost.
  EXPECT_GT(bytes, LogWatcher::kMaxReadBytes - 100);
}

TEST_F(LogWatcherFixture, DisposedWatcherNeitherStartsNorReads) {
  FileWatch files(log, 20ms);
  auto w = make();
  ASSERT_TRUE(w->Start(files));
  w->Dispose();
  EXPECT_EQ(files.size(), 0u);
  append(path, "late\n");
  // Dispose has already taken the entry out of the FileWatch, so this call by hand shows that the
  // disposed flag alone stops a read.
  w->OnFileChanged();
  EXPECT_FALSE(w->Start(files));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(pushes.all().empty());
}

TEST_F(LogWatcherFixture, ReadFailuresAreLoggedAndTheWatchGoesOn) {
  auto w = make();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // a folder cannot be read as a file
  w->OnFileChanged();
  EXPECT_TRUE(rec->has(1, "Error reading log updates from " + path));
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  test::writeFile(path, "back\n");
  // The 5 bytes are fewer than the 17 the watcher started from, so the file is read from its start
  // even if its inode number is the old one again.
  w->OnFileChanged();
  EXPECT_EQ(pushes.all(), (std::vector<Lines>{{"back"}}));
}

TEST_F(LogWatcherFixture, APathWithoutAFileNameIsRefused) {
  FileWatch files(log, 20ms);
  // Nothing follows the last slash, so Start refuses before it adds a watch or needs the callback,
  // which is null here.
  LogWatcher w(dir.path() + "/", "Ambrel Proxy", "s-1", log, nullptr);
  EXPECT_FALSE(w.Start(files));
  EXPECT_TRUE(rec->has(1, "Invalid file path for log watching: " + dir.path() + "/"));
}

}  // namespace
}  // namespace asx::webconsole
