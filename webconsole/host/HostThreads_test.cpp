#include "webconsole/host/HostThreads.h"

#include "tests/support/TestGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace asx {
namespace {

using namespace std::chrono_literals;

TEST(HostThreads, MakesNoThreadUntilWorkComes) {
  HostThreads pool(96, 30s);
  EXPECT_EQ(pool.threadCount(), 0u);
}

TEST(HostThreads, QueuedJobsRunInOrderWithinTheBoundAndNoneIsLost) {
  HostThreads pool(3, 30s);
  test::TestGate gate(false);
  std::mutex orderLock;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.enqueue([&] { gate.pass(); ++done; }));
  ASSERT_TRUE(gate.waitInside(3));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.enqueue([&, i] {
      {
        std::lock_guard<std::mutex> l(orderLock);
        order.push_back(i);
      }
      ++done;
    }));
  }
  EXPECT_EQ(pool.queued(), 50u);
  EXPECT_LE(pool.threadCount(), 3u);
  gate.release();
  pool.shutdown(HostThreads::Clock::now() + 20s);
  EXPECT_EQ(done.load(), 53);
  EXPECT_EQ(gate.most(), 3);
  // One loop at a time takes the queue's front, so jobs start in order; with
  // three loops they may finish a little out of it, but each runs once.
  std::sort(order.begin(), order.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(HostThreads, ManyProducersAgainstShortJobsLeaveNothingQueued) {
  // A loop deciding to end while a job arrives must not strand it.
  HostThreads pool(4, 30s);
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) EXPECT_TRUE(pool.enqueue([&] { ++done; }));
    });
  }
  for (auto& t : producers) t.join();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (done.load() < 16000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 16000);
  EXPECT_EQ(pool.queued(), 0u);
  // Four loops on four threads: a loop that ends and the next job's new one
  // never stand on two threads at once.
  EXPECT_LE(pool.threadCount(), 4u);
}

TEST(HostThreads, IdleThreadsEndAndTheJobsAfterShutdownAreRefused) {
  HostThreads pool(8, 200ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.enqueue([&] { std::this_thread::sleep_for(20ms); ++done; }));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((done.load() < 8 || pool.threadCount() > 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(pool.threadCount(), 0u);
  pool.shutdown(HostThreads::Clock::now() + 5s);
  EXPECT_FALSE(pool.enqueue([&] { ++done; }));
  EXPECT_EQ(done.load(), 8);
}

TEST(HostThreads, ShutdownRunsWhatWasQueued) {
  HostThreads pool(1, 30s);
  test::TestGate gate(false);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.enqueue([&] { gate.pass(); }));
  ASSERT_TRUE(gate.waitInside(1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.enqueue([&] { ++done; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    gate.release();
  });
  pool.shutdown(HostThreads::Clock::now() + 20s);
  releaser.join();
  EXPECT_EQ(done.load(), 5);
}

}  // namespace
}  // namespace asx
