#include "radiusgw/RadiusWorkerThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace asx {
namespace {

using namespace std::chrono_literals;

// Set by the destructor of a thread-local object: the last thing a thread does before it is gone.
std::atomic<int> threadsEnded{0};
struct AtThreadEnd {
  ~AtThreadEnd() {
    std::this_thread::sleep_for(200ms);  // a thread slow to end, as on a busy machine
    ++threadsEnded;
  }
};

bool pruneUntil(RadiusWorkerThreads& t, size_t listed) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (t.prune() == listed) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The bound is on the threads of the process: one that has finished its
// request but not yet ended still counts.
TEST(RadiusWorkerThreads, AThreadIsListedUntilItHasEnded) {
  threadsEnded = 0;
  RadiusWorkerThreads t;
  std::atomic<bool> release{false};
  auto body = [&] {
    thread_local AtThreadEnd end;
    (void)end;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  EXPECT_EQ(t.start(body), 1u);
  EXPECT_EQ(t.tryStart(body, 2), 2u);
  EXPECT_EQ(t.tryStart(body, 2), 0u) << "the limit is reached";
  release = true;
  ASSERT_TRUE(pruneUntil(t, 0));
  EXPECT_EQ(threadsEnded, 2) << "no thread is dropped from the list before it has ended";
  EXPECT_EQ(t.tryStart([] {}, 1), 1u);
  ASSERT_TRUE(pruneUntil(t, 0));
}

TEST(RadiusWorkerThreads, ThreadsStillRunningAtTheEndAreLeftToFinish) {
  std::atomic<bool> release{false}, done{false};
  {
    RadiusWorkerThreads t;
    t.start([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      done = true;
    });
  }
  release = true;
  for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace asx
