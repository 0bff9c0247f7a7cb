#include "common/util/NaxThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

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

}  // namespace
}  // namespace asx
