/*
 * Runs the thread pool with real threads and real time. Jobs from a Gate block until the test
 * opens it, so a test can hold threads busy, look at the counts, then let the jobs finish. A job's
 * end and its thread going idle are separate moments: the Gate reports the first, and polling the
 * pool's counts shows the second. Waits for either are bounded, so a pool that stalls there gives
 * a failed check instead of a hang.
 */
#include "ldapgw/ConnectionThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace asx {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionThreads::Clock;

// Jobs that wait until released, and record the thread they ran on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int started = 0, done = 0;
  std::set<std::thread::id> threadIds;

  // The job keeps the Gate's address, so the Gate has to outlive it.
  std::function<void()> job() {
    return [this] {
      std::unique_lock<std::mutex> g(m);
      ++started;
      threadIds.insert(std::this_thread::get_id());
      cv.notify_all();
      // Once open, the gate stays open: jobs started after release() pass straight through, which
      // tests use for jobs that should end at once.
      cv.wait(g, [&] { return open; });
      ++done;
      cv.notify_all();
    };
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  bool waitStarted(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, 5s, [&] { return started >= n; });
  }
  bool waitDone(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, 5s, [&] { return done >= n; });
  }
};

// Polls because the pool offers counts but no signal for their changes. It gives up after 5000
// sleeps of 1 ms, at least 5 s, and checks one last time.
bool waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
  return condition();
}

TEST(ConnectionThreads, NeverMoreThreadsThanTheLimitAndIdleOnesAreReused) {
  ConnectionThreads threads(3, 60s);
  Gate gate;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(threads.run(gate.job()));
  ASSERT_TRUE(gate.waitStarted(3));
  // All three busy: a fourth job is refused, not queued.
  EXPECT_FALSE(threads.run(gate.job()));
  EXPECT_EQ(threads.threadCount(), 3u);
  gate.release();
  ASSERT_TRUE(gate.waitDone(3));
  // waitDone() returns before the threads are back in the pool's wait, and until then run() would
  // refuse a job at the limit of three.
  ASSERT_TRUE(waitUntil([&] { return threads.idleCount() == 3; }));

  // Later jobs run on the same threads: none is created or ended.
  Gate second;
  second.release();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(waitUntil([&] { return threads.idleCount() >= 1; }));
    EXPECT_TRUE(threads.run(second.job()));
    ASSERT_TRUE(second.waitDone(round + 1));
  }
  EXPECT_EQ(threads.threadCount(), 3u);
  for (const auto& id : second.threadIds) EXPECT_EQ(gate.threadIds.count(id), 1u);
  threads.stop(Clock::now() + 1s);
  EXPECT_EQ(threads.threadCount(), 0u);
}

TEST(ConnectionThreads, AnIdleThreadEndsAfterItsIdleTimeWithItsEndHook) {
  std::atomic<int> ends{0};
  ConnectionThreads threads(4, 50ms, [&] { ++ends; });
  Gate gate;
  gate.release();
  EXPECT_TRUE(threads.run(gate.job()));
  ASSERT_TRUE(gate.waitDone(1));
  ASSERT_TRUE(waitUntil([&] { return threads.threadCount() == 0; }));
  // The hook runs before the pool lowers its thread count, so a count of 0 means that ends was
  // already raised.
  EXPECT_EQ(ends, 1);
  // A new job after that gets a new thread.
  EXPECT_TRUE(threads.run(gate.job()));
  ASSERT_TRUE(gate.waitDone(2));
}

TEST(ConnectionThreads, AJobThatThrowsLeavesTheThreadForTheNextJob) {
  // With a limit of one, the second job can run only on the thread that took the throwing one.
  ConnectionThreads threads(1, 60s);
  EXPECT_TRUE(threads.run([] { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(waitUntil([&] { return threads.idleCount() == 1; }));
  Gate gate;
  gate.release();
  EXPECT_TRUE(threads.run(gate.job()));
  ASSERT_TRUE(gate.waitDone(1));
  EXPECT_EQ(threads.threadCount(), 1u);
}

TEST(ConnectionThreads, StopWaitsForBusyJobsUntilItsDeadlineAndThenTakesNoJob) {
  struct Case {
    const char* name;
    bool releaseInTime;
  } cases[] = {{"jobs end within the deadline", true}, {"a job outlives the deadline", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ends{0};
    auto gate = std::make_shared<Gate>();
    auto threads = std::make_unique<ConnectionThreads>(4, 60s, [&] { ++ends; });
    EXPECT_TRUE(threads->run(gate->job()));
    // The first job still blocks, so this one gets a second thread.
    EXPECT_TRUE(threads->run([] {}));  // ends at once, then idle
    ASSERT_TRUE(gate->waitStarted(1));
    ASSERT_TRUE(waitUntil([&] { return threads->idleCount() == 1; }));
    std::thread releaser;
    if (c.releaseInTime)
      releaser = std::thread([gate] {
        std::this_thread::sleep_for(100ms);
        gate->release();
      });
    const auto before = Clock::now();
    threads->stop(before + (c.releaseInTime ? 5s : 200ms));
    const auto took = Clock::now() - before;
    EXPECT_FALSE(threads->run([] {}));
    if (c.releaseInTime) {
      // Returned once the job ended, long before the deadline; every thread joined.
      EXPECT_LT(took, 3s);
      EXPECT_EQ(threads->threadCount(), 0u);
      EXPECT_EQ(ends, 2);
      releaser.join();
    } else {
      EXPECT_GE(took, 200ms);
      EXPECT_LT(took, 3s);
      // The busy thread is left to end by itself; the idle one was joined.
      EXPECT_EQ(threads->threadCount(), 1u);
      EXPECT_EQ(ends, 1);
      // The destructor stops the pool again with a deadline of now and does not wait for the
      // blocked job, whose thread holds the state by itself.
      threads.reset();
      gate->release();
      ASSERT_TRUE(gate->waitDone(1));
      // The hook refers to the local ends, so the detached thread must have run it before this
      // scope is left.
      ASSERT_TRUE(waitUntil([&] { return ends == 2; }));
    }
  }
}

}  // namespace
}  // namespace asx
