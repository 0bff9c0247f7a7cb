#include "common/util/KeptThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace asx {
namespace {

using namespace std::chrono_literals;
using Clock = KeptThreads::Clock;

// Jobs that wait until released, and record the thread they ran on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int started = 0, done = 0;
  std::set<std::thread::id> threadIds;

  std::function<void()> job() {
    return [this] {
      std::unique_lock<std::mutex> g(m);
      ++started;
      threadIds.insert(std::this_thread::get_id());
      cv.notify_all();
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

bool waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
  return condition();
}

TEST(KeptThreads, NeverMoreThreadsThanTheBoundAndIdleOnesAreReused) {
  KeptThreads threads(3, 60s);
  Gate gate;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(threads.run(gate.job()), i + 1);
  ASSERT_TRUE(gate.waitStarted(3));
  // All three busy: a fourth job is refused, not queued.
  EXPECT_EQ(threads.run(gate.job()), 0u);
  EXPECT_EQ(threads.threadCount(), 3u);
  gate.release();
  ASSERT_TRUE(gate.waitDone(3));
  ASSERT_TRUE(waitUntil([&] { return threads.idleCount() == 3; }));
  EXPECT_EQ(threads.running(), 0u);

  // Later jobs run on the same threads: none is created or ended.
  Gate second;
  second.release();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(waitUntil([&] { return threads.idleCount() >= 1; }));
    EXPECT_NE(threads.run(second.job()), 0u);  // the previous job may not have counted out yet
    ASSERT_TRUE(second.waitDone(round + 1));
  }
  EXPECT_EQ(threads.threadCount(), 3u);
  for (const auto& id : second.threadIds) EXPECT_EQ(gate.threadIds.count(id), 1u);
  threads.stop(Clock::now() + 1s);
  EXPECT_EQ(threads.threadCount(), 0u);
}

TEST(KeptThreads, TheLimitOfACallCountsRunningJobsOnly) {
  KeptThreads threads(0, 5s);  // no bound on threads
  Gate gate;
  EXPECT_EQ(threads.run(gate.job(), 2), 1u);
  EXPECT_EQ(threads.run(gate.job(), 2), 2u);
  std::atomic<bool> third{false};
  EXPECT_EQ(threads.run([&] { third = true; }, 2), 0u);
  EXPECT_EQ(threads.running(), 2u);
  // Another call's limit is its own.
  EXPECT_EQ(threads.run([] {}, 4), 3u);
  gate.release();
  ASSERT_TRUE(waitUntil([&] { return threads.running() == 0; }));
  // The threads are now kept idle: they do not count against the limit.
  EXPECT_EQ(threads.run([&] { third = true; }, 1), 1u);
  EXPECT_TRUE(waitUntil([&] { return third && threads.running() == 0; }));
}

TEST(KeptThreads, AnEndedJobsThreadRunsTheNextOneAndItsCapturesAreReleasedFirst) {
  KeptThreads threads(0, 5s);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::promise<std::thread::id> first, second;
  EXPECT_EQ(threads.run([held = std::move(held), &first] { first.set_value(std::this_thread::get_id()); }), 1u);
  const std::thread::id a = first.get_future().get();
  ASSERT_TRUE(waitUntil([&] { return threads.running() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return watch.expired(); })) << "the idle thread still holds the ended job";
  EXPECT_EQ(threads.run([&] { second.set_value(std::this_thread::get_id()); }), 1u);
  EXPECT_EQ(second.get_future().get(), a);
  EXPECT_EQ(threads.threadCount(), 1u);
}

TEST(KeptThreads, ManyShortJobsAllRun) {
  KeptThreads threads(0, 5s);
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i)
    while (threads.run([&] { ++ran; }, 8) == 0) std::this_thread::yield();
  EXPECT_TRUE(waitUntil([&] { return ran == 500 && threads.running() == 0; }));
}

TEST(KeptThreads, AJobThatThrowsLeavesTheThreadForTheNextJob) {
  KeptThreads threads(1, 60s);
  EXPECT_EQ(threads.run([] { throw std::runtime_error("job failed"); }), 1u);
  ASSERT_TRUE(waitUntil([&] { return threads.idleCount() == 1; }));
  Gate gate;
  gate.release();
  EXPECT_EQ(threads.run(gate.job()), 1u);
  ASSERT_TRUE(gate.waitDone(1));
  EXPECT_EQ(threads.threadCount(), 1u);
}

TEST(KeptThreads, AnIdleThreadEndsAfterItsIdleTimeWithItsEndHook) {
  std::atomic<int> ends{0};
  KeptThreads threads(4, 50ms, [&] { ++ends; });
  Gate gate;
  gate.release();
  EXPECT_EQ(threads.run(gate.job()), 1u);
  ASSERT_TRUE(gate.waitDone(1));
  ASSERT_TRUE(waitUntil([&] { return threads.threadCount() == 0; }));
  EXPECT_EQ(ends, 1);
  // A new job after that gets a new thread.
  EXPECT_EQ(threads.run(gate.job()), 1u);
  ASSERT_TRUE(gate.waitDone(2));
  ASSERT_TRUE(waitUntil([&] { return threads.threadCount() == 0; }));
  EXPECT_EQ(ends, 2);
}

// Records, at its destruction, whether the pool's end hook had already run on its thread.
struct JobLocal {
  std::atomic<int>* hookRuns;
  std::atomic<int>* hookRunsSeenAtItsEnd;
  ~JobLocal() { hookRunsSeenAtItsEnd->store(hookRuns->load()); }
};

TEST(KeptThreads, TheEndHookRunsAfterTheThreadsOwnThreadLocalsAndBeforeTheThreadIsCountedOut) {
  std::atomic<int> hookRuns{0}, seenByLocal{-1};
  std::atomic<size_t> countAtHook{0};
  KeptThreads* self = nullptr;
  KeptThreads threads(0, 20ms, [&] {
    countAtHook = self->threadCount();
    ++hookRuns;
  });
  self = &threads;
  EXPECT_EQ(threads.run([&] { thread_local JobLocal local{&hookRuns, &seenByLocal}; }), 1u);
  ASSERT_TRUE(waitUntil([&] { return threads.threadCount() == 0; }));
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(seenByLocal, 0) << "a thread-local of the job outlived the hook (per-thread state freed too early)";
  EXPECT_EQ(countAtHook, 1u);
}

TEST(KeptThreads, TheThreadsCarryTheirName) {
  KeptThreads threads(0, 5s, {}, "kept-test");
  std::promise<std::string> seen;
  threads.run([&] {
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    seen.set_value(buf);
  });
  EXPECT_EQ(seen.get_future().get(), "kept-test");
}

TEST(KeptThreads, StopWaitsForBusyJobsUntilItsDeadlineAndThenTakesNoJob) {
  struct Case {
    const char* name;
    bool releaseInTime;
  } cases[] = {{"jobs end within the deadline", true}, {"a job outlives the deadline", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ends{0};
    auto gate = std::make_shared<Gate>();
    auto threads = std::make_unique<KeptThreads>(4, 60s, [&] { ++ends; });
    EXPECT_EQ(threads->run(gate->job()), 1u);
    EXPECT_EQ(threads->run([] {}), 2u);  // ends at once, then idle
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
    EXPECT_EQ(threads->run([] {}), 0u);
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
      threads.reset();
      gate->release();
      ASSERT_TRUE(gate->waitDone(1));
      ASSERT_TRUE(waitUntil([&] { return ends == 2; }));
    }
  }
}

TEST(KeptThreads, TheEndOfAnUnboundedPoolEndsItsIdleThreadsAtOnce) {
  ASSERT_TRUE(waitUntil([] { return KeptThreads::threadsInProcess() == 0; }));
  std::atomic<int> ends{0};
  auto threads = std::make_unique<KeptThreads>(0, 60s, [&] { ++ends; });
  Gate gate;
  for (int i = 0; i < 5; ++i) threads->run(gate.job());
  ASSERT_TRUE(gate.waitStarted(5));
  EXPECT_EQ(KeptThreads::threadsInProcess(), 5u);
  gate.release();
  ASSERT_TRUE(waitUntil([&] { return threads->idleCount() == 5; }));
  const auto before = Clock::now();
  threads.reset();  // no wait for jobs, but the woken idle threads are waited for
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_EQ(ends, 5);
  EXPECT_EQ(KeptThreads::threadsInProcess(), 0u);
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

// A paused job leaves the running count and the limit while it waits, comes
// back in only within the limit, and its thread ends with it.
TEST(KeptThreads, APausedJobIsCountedOutUntilItResumesWithinTheLimitAndItsThreadEndsWithIt) {
  KeptThreads pool(0, 60s);
  std::promise<void> paused, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<size_t> refused{1}, resumed{0};
  std::promise<void> resumeAsked;
  std::shared_future<void> ask = resumeAsked.get_future().share();
  ASSERT_EQ(pool.run(
                [&] {
                  pool.pause();
                  pool.pause();  // a second pause changes nothing
                  paused.set_value();
                  ask.wait();
                  refused = pool.resume(1);  // the other job holds the one place
                  go.wait();
                  resumed = pool.resume(1);
                  pool.pause();  // ends paused: the thread goes with the job
                },
                1),
            1u);
  paused.get_future().wait();
  EXPECT_EQ(pool.running(), 0u);
  std::promise<void> second;
  std::shared_future<void> secondEnd = second.get_future().share();
  EXPECT_EQ(pool.run([secondEnd] { secondEnd.wait(); }, 1), 1u) << "the paused job leaves its place in the limit";
  resumeAsked.set_value();
  for (int i = 0; i < 3000 && refused != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(refused, 0u) << "no place while the other job runs";
  second.set_value();
  for (int i = 0; i < 3000 && pool.running() != 0; ++i) std::this_thread::sleep_for(1ms);
  release.set_value();
  for (int i = 0; i < 3000 && pool.threadCount() != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(resumed, 1u);
  EXPECT_EQ(pool.threadCount(), 1u) << "the paused job's thread ended with it; the other idles";
  EXPECT_EQ(pool.idleCount(), 1u);
  EXPECT_EQ(pool.running(), 0u);
}

}  // namespace
}  // namespace asx
