#include "common/util/NaxThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace asx {
namespace {

// Runs until released; optionally throws at the end.
struct Gate : NaxThread {
  std::atomic<bool> open{false};
  std::atomic<int> runs{0};
  bool throwAtEnd = false;
  ~Gate() override { Join(); }
  void runImpl() override {
    ++runs;
    while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (throwAtEnd) throw std::runtime_error("ends badly");
  }
};

TEST(NaxThread, AliveFromStartUntilItsWorkEnds) {
  auto a = std::make_shared<Gate>();
  auto b = std::make_shared<Gate>();
  b->throwAtEnd = true;
  ThreadContainer c;
  c.add(a);
  c.add(b);
  EXPECT_FALSE(a->IsAlive());
  EXPECT_EQ(c.activeCount(), 0u) << "not started yet";
  a->Start();
  b->Start();
  b->Start();  // a second start does nothing
  EXPECT_TRUE(a->IsAlive());
  EXPECT_EQ(c.activeCount(), 2u);
  b->open = true;
  b->Join();
  EXPECT_FALSE(b->IsAlive()) << "an exception ends the thread as well";
  EXPECT_EQ(c.activeCount(), 1u);
  a->open = true;
  c.joinAll();
  EXPECT_EQ(c.activeCount(), 0u);
  EXPECT_EQ(a->runs + b->runs, 2);
  ASSERT_EQ(c.threads().size(), 2u);
  EXPECT_EQ(c.threads()[0], a);
}

TEST(NaxThread, WaitUntilEndsWithTheLastThreadOrAtTheDeadline) {
  auto a = std::make_shared<Gate>();
  auto b = std::make_shared<Gate>();
  ThreadContainer c;
  c.add(a);
  c.add(b);
  EXPECT_TRUE(c.waitUntil(std::chrono::steady_clock::now())) << "none started: none alive";
  a->Start();
  b->Start();
  EXPECT_FALSE(c.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  EXPECT_EQ(c.activeCount(), 2u);
  std::thread opener([&] {
    a->open = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    b->open = true;
  });
  EXPECT_TRUE(c.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(c.activeCount(), 0u) << "woken when the last one ended";
  EXPECT_TRUE(a->WaitUntil(std::chrono::steady_clock::now()));
  opener.join();
  c.joinAll();
}

}  // namespace
}  // namespace asx
