/*
 * Runs FileWatch against real files in a temporary folder and counts callbacks in atomics, because
 * they arrive on the watch thread. An expected call is awaited by polling with a long limit; an
 * unwanted one is ruled out by sleeping for well over the settle time first.
 */
#include "webconsole/events/FileWatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/TestSupport.h"

namespace asx::webconsole {
namespace {

using namespace std::chrono_literals;

void append(const std::string& path, const std::string& text) {
  // The stream is a temporary, so the text is flushed and the file closed when the statement ends,
  // before the caller goes on.
  std::ofstream(path, std::ios::app) << text;
}

// Waits up to a generous time for count to reach n.
bool reaches(const std::atomic<int>& count, int n, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (count.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return count.load() >= n;
}

TEST(FileWatch, ABurstIsOneCallAndOnlyTheWatchedNameCounts) {
  LogDispatcher log;
  test::TempDir dir;
  FileWatch watch(log, 300ms);
  std::atomic<int> a{0}, b{0};
  ASSERT_NE(watch.add(dir.path(), "a.log", [&] { ++a; }), 0u);
  ASSERT_NE(watch.add(dir.path(), "b.log", [&] { ++b; }), 0u);
  for (int i = 0; i < 20; ++i) append(dir.file("a.log"), "x\n");
  ASSERT_TRUE(reaches(a, 1));
  // Twice the settle time, enough for a second call to show itself if the burst had been split.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(a.load(), 1) << "twenty writes within the settle time";
  EXPECT_EQ(b.load(), 0);
  // Shares the folder's descriptor with a.log and b.log, so only the name comparison keeps it from
  // counting.
  append(dir.file("other.log"), "x\n");
  append(dir.file("b.log"), "x\n");
  ASSERT_TRUE(reaches(b, 1));
  EXPECT_EQ(a.load(), 1);
}

TEST(FileWatch, AReplacementByRenameCounts) {
  LogDispatcher log;
  test::TempDir dir;
  FileWatch watch(log, 50ms);
  std::atomic<int> n{0};
  ASSERT_NE(watch.add(dir.path(), "Notifications.db", [&] { ++n; }), 0u);
  test::writeFile(dir.file("Notifications.db.tmp"), "{}");
  // Writing the .tmp file raises events under a name that is not watched; this rename carries the
  // watched one.
  ASSERT_EQ(std::rename(dir.file("Notifications.db.tmp").c_str(), dir.file("Notifications.db").c_str()), 0);
  EXPECT_TRUE(reaches(n, 1));
}

TEST(FileWatch, RemoveWaitsForARunningCallbackAndEndsTheWatch) {
  LogDispatcher log;
  test::TempDir dir;
  FileWatch watch(log, 10ms);
  std::atomic<int> entered{0}, finished{0};
  const uint64_t id = watch.add(dir.path(), "a.log", [&] {
    ++entered;
    std::this_thread::sleep_for(300ms);
    ++finished;
  });
  ASSERT_NE(id, 0u);
  append(dir.file("a.log"), "x\n");
  ASSERT_TRUE(reaches(entered, 1));
  // The callback is in its 300 ms sleep now, so finished is still 0 unless remove waits.
  watch.remove(id);
  EXPECT_EQ(finished.load(), 1) << "remove returned while the callback ran";
  append(dir.file("a.log"), "x\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(watch.size(), 0u);
}

TEST(FileWatch, AMissingFolderIsRefused) {
  LogDispatcher log;
  test::TempDir dir;
  FileWatch watch(log, 10ms);
  EXPECT_EQ(watch.add(dir.file("none"), "a.log", [] {}), 0u);
  EXPECT_EQ(watch.size(), 0u);
}

}  // namespace
}  // namespace asx::webconsole
