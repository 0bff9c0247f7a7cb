#include "common/util/TTLTimer.h"

#include <gtest/gtest.h>

#include <thread>

namespace asx {
namespace {

TEST(TTLTimer, ZeroIsExpiredAtOnce) {
  TTLTimer t(0);
  EXPECT_TRUE(t.isTimeout());
  EXPECT_LE(t.getTimeRemaining(), 0);
}

TEST(TTLTimer, RemainingGoesNegativeAfterExpiry) {
  TTLTimer t(500);
  EXPECT_FALSE(t.isTimeout());
  EXPECT_GT(t.getTimeRemaining(), 400);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(t.isTimeout());
  EXPECT_LE(t.getTimeRemaining(), -199);
  EXPECT_GT(t.getTimeRemaining(), -1000);
  EXPECT_GE(t.getTimeSinceStart(), 700);
}

TEST(TTLTimer, InitRestarts) {
  TTLTimer t(0);
  t.init(60000);
  EXPECT_FALSE(t.isTimeout());
  EXPECT_EQ(t.ttl(), 60000);
  EXPECT_LT(t.getTimeSinceStart(), 1000);
}

}  // namespace
}  // namespace asx
