#include "common/util/WakeEvent.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

namespace asx {
namespace {

bool readable(const WakeEvent& w) {
  pollfd p{w.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(WakeEvent, ASignalStaysUntilDrainedAndRepeatsCollapse) {
  WakeEvent w;
  ASSERT_TRUE(w.valid());
  EXPECT_FALSE(readable(w));
  EXPECT_FALSE(w.wait(0));
  w.signal();
  w.signal();
  EXPECT_TRUE(readable(w));
  w.drain();
  EXPECT_FALSE(readable(w)) << "one drain takes every signal so far";
  w.signal();
  EXPECT_TRUE(w.wait(0));
  EXPECT_FALSE(readable(w)) << "wait drains";
}

TEST(WakeEvent, ASignalFromAnotherThreadEndsAnUnboundedWait) {
  WakeEvent w;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.signal();
  });
  EXPECT_TRUE(w.wait(-1));
  t.join();
}

}  // namespace
}  // namespace asx
