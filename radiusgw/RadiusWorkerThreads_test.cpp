#include "radiusgw/RadiusWorkerThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace asx {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(RadiusWorkerThreadsTest, TheLimitCountsRunningBodiesOnly) {
  RadiusWorkerThreads w;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  EXPECT_EQ(w.tryStart([go] { go.wait(); }, 2), 1u);
  EXPECT_EQ(w.tryStart([go] { go.wait(); }, 2), 2u);
  std::atomic<bool> third{false};
  EXPECT_EQ(w.tryStart([&] { third = true; }, 2), 0u);
  EXPECT_EQ(w.prune(), 2u);
  release.set_value();
  EXPECT_TRUE(waitUntil([&] { return w.prune() == 0; }));
  // Both threads are now kept idle: they do not count against the limit.
  EXPECT_EQ(w.tryStart([&] { third = true; }, 1), 1u);
  EXPECT_TRUE(waitUntil([&] { return third && w.prune() == 0; }));
}

TEST(RadiusWorkerThreadsTest, AnEndedBodysThreadRunsTheNextOne) {
  RadiusWorkerThreads w;
  std::promise<std::thread::id> first, second;
  w.start([&] { first.set_value(std::this_thread::get_id()); });
  const std::thread::id a = first.get_future().get();
  ASSERT_TRUE(waitUntil([&] { return w.prune() == 0; }));
  w.start([&] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(second.get_future().get(), a);
}

TEST(RadiusWorkerThreadsTest, ABodysCapturesAreReleasedWhenItEnds) {
  RadiusWorkerThreads w;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  w.start([held = std::move(held)] {});
  EXPECT_TRUE(waitUntil([&] { return w.prune() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return watch.expired(); }));
}

TEST(RadiusWorkerThreadsTest, ManyShortBodiesAllRun) {
  RadiusWorkerThreads w;
  std::atomic<int> ran{0};
  for (int i = 0; i < 500; ++i)
    while (w.tryStart([&] { ++ran; }, 8) == 0) std::this_thread::yield();
  EXPECT_TRUE(waitUntil([&] { return ran == 500 && w.prune() == 0; }));
}

}  // namespace
}  // namespace asx
