/*
 * Drives the throttle with a fixed time passed in as now, so every expected lock end is plain
 * arithmetic and no test waits. The first test follows one user from the first wrong code through
 * the longest lock to clearing; the second gives device and process different counts to see which
 * one wins.
 */
#include "proxy/mfa/otp/OtpThrottle.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

using OTP = AccountManagementAttribute::OTP;
constexpr int64_t kNow = 1'800'000'000;

TEST(OtpThrottle, LocksAtTheLimitAndDoublesWithEachFurtherWrongCode) {
  OtpThrottle t;
  const OtpUserKey alice("uid=alice,dc=org");
  OTP device;
  for (uint32_t i = 1; i < 10; ++i) {
    const auto s = t.failed(alice, device, 10, 60, kNow);
    EXPECT_EQ(s.failures, i);
    EXPECT_EQ(s.lockedUntil, 0) << i;
  }
  EXPECT_EQ(t.failed(alice, device, 10, 60, kNow).lockedUntil, kNow + 60) << "the tenth";
  EXPECT_EQ(device.failedCodes, "10");
  EXPECT_EQ(device.lockedUntil, std::to_string(kNow + 60));
  // The eleventh failure is one past the limit: 60 << 1 = 120 seconds, counted from the new now.
  // The twelfth below gives 240.
  EXPECT_EQ(t.failed(alice, device, 10, 60, kNow + 100).lockedUntil, kNow + 100 + 120);
  EXPECT_EQ(t.failed(alice, device, 10, 60, kNow + 300).lockedUntil, kNow + 300 + 240);
  // These bring the count to 52. The shift stops at 20, and 60 << 20 is far above kMaxLockSeconds,
  // so the lock is 86400 seconds.
  for (int i = 0; i < 40; ++i) t.failed(alice, device, 10, 60, kNow + 1000);
  EXPECT_EQ(t.state(alice, device).lockedUntil, kNow + 1000 + OtpThrottle::kMaxLockSeconds);
  t.cleared(alice, device);
  EXPECT_EQ(t.state(alice, device).failures, 0u);
  EXPECT_EQ(device.failedCodes, "");
  EXPECT_EQ(t.size(), 0u);
}

TEST(OtpThrottle, TheLargerOfTheDeviceAndTheProcessCounts) {
  OtpThrottle t;
  const OtpUserKey bob("uid=bob,dc=org");
  OTP stored;  // as read after a restart
  stored.failedCodes = "9";
  EXPECT_EQ(t.state(bob, stored).failures, 9u);
  // Nine stored failures plus this one reach the limit of 10, so the first lock of 30 seconds
  // starts although this process had counted nothing before.
  EXPECT_EQ(t.failed(bob, stored, 10, 30, kNow).lockedUntil, kNow + 30);
  OTP unwritten;  // a value that could not be written back
  EXPECT_EQ(t.state(bob, unwritten).failures, 10u);
  EXPECT_EQ(t.state(OtpUserKey("UID=BOB,DC=ORG"), unwritten).lockedUntil, kNow + 30) << "one user, two spellings";
  EXPECT_EQ(t.state(OtpUserKey("uid=carol,dc=org"), unwritten).failures, 0u);
  OTP damaged;
  damaged.failedCodes = "x";
  damaged.lockedUntil = "-";
  EXPECT_EQ(t.state(OtpUserKey("uid=dave"), damaged).failures, 0u);
  OTP off;
  EXPECT_EQ(t.failed(OtpUserKey("uid=erin"), off, 0, 30, kNow).failures, 0u) << "limit 0: no throttle";
  EXPECT_EQ(off.failedCodes, "");
}

}  // namespace
}  // namespace asx
