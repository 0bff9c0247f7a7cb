/*
 * Exercises the ring with explicit times measured from kT0, so expiry is checked to the second
 * without waiting. The tests cover the end of a single code, independent ends of several codes,
 * and the choice of slot when the ring is full or holds an expired code.
 */
#include "proxy/mfa/otp/TotpRingBuffer.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

using Clock = TotpRingBuffer::Clock;
using std::chrono::seconds;
const Clock::time_point kT0 = Clock::time_point(seconds(1767225600));

TEST(TotpRingBuffer, KeepsAUsedCodeForThreePeriods) {
  struct Case {
    int64_t period, age;
    bool kept;
  };
  // The end is three periods after use: 90 s for a period of 30, 180 for 60, 720 for 240. One
  // second before it the code is still kept; at the end itself it is gone.
  const Case cases[] = {{30, 0, true},  {30, 30, true},  {30, 60, true},   {30, 89, true},
                        {30, 90, false}, {60, 179, true}, {60, 180, false}, {240, 719, true}};
  for (const auto& c : cases) {
    TotpRingBuffer ring;
    ring.Add("123456", c.period, kT0);
    const auto now = kT0 + seconds(c.age);
    EXPECT_EQ(ring.Contains("123456", now), c.kept) << c.period << " s period, " << c.age << " s later";
    EXPECT_EQ(ring.empty(now), !c.kept);
    EXPECT_FALSE(ring.Contains("123457", kT0));
  }
}

TEST(TotpRingBuffer, EachCodeKeepsItsOwnTime) {
  TotpRingBuffer ring;
  EXPECT_FALSE(ring.Cleanup(kT0)) << "nothing to empty";
  ring.Add("111111", 30, kT0);
  // Added at +60, this code ends at +150, while the first one ends at +90.
  ring.Add("222222", 30, kT0 + seconds(60));
  EXPECT_FALSE(ring.Cleanup(kT0 + seconds(89)));
  EXPECT_TRUE(ring.Contains("111111", kT0 + seconds(89))) << "a later code does not shorten an earlier one";
  EXPECT_TRUE(ring.Cleanup(kT0 + seconds(90)));
  EXPECT_FALSE(ring.Contains("111111", kT0 + seconds(90)));
  EXPECT_TRUE(ring.Contains("222222", kT0 + seconds(90)));
  // The expired slot was already emptied at +90, so there is nothing left to report.
  EXPECT_FALSE(ring.Cleanup(kT0 + seconds(91)));
  EXPECT_FALSE(ring.empty(kT0 + seconds(149)));
  EXPECT_TRUE(ring.empty(kT0 + seconds(150)));
}

TEST(TotpRingBuffer, NoLiveCodeIsOverwrittenWhileSlotsLast) {
  TotpRingBuffer ring;
  // The six codes one user can use within three periods: none is lost.
  for (size_t i = 0; i < TotpRingBuffer::kSlots; ++i)
    ring.Add(std::to_string(100000 + i), 30, kT0 + seconds(static_cast<int64_t>(i) * 10));
  // The codes went in at +0 to +50 and end at +90 to +140, so all six are live at +59 and the
  // seventh has to displace 100000.
  const auto now = kT0 + seconds(59);
  for (size_t i = 0; i < TotpRingBuffer::kSlots; ++i) EXPECT_TRUE(ring.Contains(std::to_string(100000 + i), now)) << i;
  // Only a seventh takes the place of the one that ends first.
  ring.Add("999999", 30, now);
  EXPECT_FALSE(ring.Contains("100000", now));
  for (size_t i = 1; i < TotpRingBuffer::kSlots; ++i) EXPECT_TRUE(ring.Contains(std::to_string(100000 + i), now)) << i;
  EXPECT_TRUE(ring.Contains("999999", now));
}

TEST(TotpRingBuffer, ASlotWhoseTimeIsOverIsTakenFirst) {
  TotpRingBuffer ring;
  ring.Add("100000", 30, kT0);  // ends at +90
  for (int i = 1; i < 6; ++i) ring.Add(std::to_string(100000 + i), 240, kT0);
  // At +100 only the first code has ended; the other five run until +720 and must survive the next
  // Add.
  const auto later = kT0 + seconds(100);
  ring.Add("777777", 30, later);
  for (int i = 1; i < 6; ++i) EXPECT_TRUE(ring.Contains(std::to_string(100000 + i), later)) << i;
  EXPECT_TRUE(ring.Contains("777777", later));
}

}  // namespace
}  // namespace asx
