#include "proxy/mfa/otp/TotpRingTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <limits>
#include <thread>
#include <vector>

#include "common/util/Base32.h"
#include "common/util/Error.h"
#include "proxy/mfa/AccountMgmt.h"
#include "proxy/mfa/otp/OtpGenerator.h"

namespace asx {
namespace {

using Clock = TotpRingTable::Clock;
using std::chrono::seconds;
const Clock::time_point kT0 = Clock::time_point(seconds(1767225600));
const OtpUserKey kAlice("cn=alice,ou=people,dc=example,dc=org");
const OtpUserKey kBob("cn=bob,ou=people,dc=example,dc=org");

TEST(TotpRingTable, ACodeIsRefusedAgainForTheWholeWindow) {
  TotpRingTable table;
  EXPECT_FALSE(table.useCode(kAlice, "123456", 30, kT0).reused);
  struct Case {
    int64_t later;
    bool reused;
  };
  // Used in step k, the code may be the one of step k + 1, accepted until k + 2 ends.
  for (const auto& c : {Case{0, true}, Case{1, true}, Case{30, true}, Case{60, true}, Case{89, true}}) {
    const auto r = table.useCode(kAlice, "123456", 30, kT0 + seconds(c.later));
    EXPECT_EQ(r.reused, c.reused) << c.later << " s later";
    EXPECT_FALSE(r.cleaned);
  }
  const auto after = table.useCode(kAlice, "123456", 30, kT0 + seconds(90));
  EXPECT_FALSE(after.reused);
  EXPECT_TRUE(after.cleaned);
}

TEST(TotpRingTable, KeyedByTheCanonicalUser) {
  TotpRingTable table;
  EXPECT_FALSE(table.useCode(kAlice, "123456", 30, kT0).reused);
  EXPECT_FALSE(table.useCode(kBob, "123456", 30, kT0).reused) << "another user's code";
  EXPECT_TRUE(table.useCode(OtpUserKey("CN=Alice,OU=People,DC=example,DC=org"), "123456", 30, kT0).reused);
  EXPECT_FALSE(table.useCode(kAlice, "654321", 30, kT0).reused);
  EXPECT_EQ(table.size(), 2u);
}

TEST(TotpRingTable, AnEarlierStepAfterALaterOneIsSpent) {
  TotpRingTable table;
  EXPECT_FALSE(table.useCode(kAlice, "222222", 30, kT0, 1020).reused);
  EXPECT_TRUE(table.useCode(kAlice, "111111", 30, kT0 + seconds(1), 990).reused) << "the step before";
  EXPECT_FALSE(table.useCode(kBob, "111111", 30, kT0 + seconds(1), 990).reused) << "another user";
  EXPECT_FALSE(table.useCode(kAlice, "333333", 30, kT0 + seconds(2), 1050).reused);
  EXPECT_TRUE(table.useCode(kAlice, "222222", 30, kT0 + seconds(3), 1020).reused);
}

TEST(TotpRingTable, RefusesBadArgumentsBeforeAnyChange) {
  TotpRingTable table;
  EXPECT_THROW(table.useCode(kAlice, "", 30, kT0), ArgumentError);
  for (int64_t p : {int64_t{0}, int64_t{-30}, int64_t{1} << 31})
    EXPECT_THROW(table.useCode(kAlice, "123456", p, kT0), RangeError) << p;
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.useCode(kAlice, "123456", std::numeric_limits<int32_t>::max(), kT0).reused);
  EXPECT_TRUE(table.useCode(kAlice, "123456", 30, kT0 + seconds(int64_t{1} << 32)).reused) << "kept 3 * 2^31 s";
}

TEST(TotpRingTable, RingsThatRanOutAreDroppedLiveOnesKept) {
  TotpRingTable table;
  const size_t n = TotpRingTable::kSweepFloor;
  for (size_t i = 0; i < n; ++i) table.useCode(OtpUserKey("user" + std::to_string(i)), "123456", 30, kT0);
  EXPECT_EQ(table.size(), n);
  // One period later every ring is still needed: nothing dropped.
  EXPECT_FALSE(table.useCode(OtpUserKey("late"), "123456", 30, kT0 + seconds(30)).reused);
  EXPECT_EQ(table.size(), n + 1);
  EXPECT_TRUE(table.useCode(OtpUserKey("user0"), "123456", 30, kT0 + seconds(31)).reused);
  // Fill to the next sweep (at twice the rings left by the last one) after
  // the first users' codes ran out (+90 s).
  for (size_t i = table.size(); i < 2 * n; ++i)
    table.useCode(OtpUserKey("more" + std::to_string(i)), "123456", 30, kT0 + seconds(100));
  EXPECT_EQ(table.size(), 2 * n);
  table.useCode(OtpUserKey("last"), "123456", 30, kT0 + seconds(100));
  EXPECT_EQ(table.size(), n + 1) << "late, the 'more' users and last";
  EXPECT_TRUE(table.useCode(OtpUserKey("late"), "123456", 30, kT0 + seconds(100)).reused);
  EXPECT_TRUE(table.useCode(OtpUserKey("more2000"), "123456", 30, kT0 + seconds(100)).reused);
  EXPECT_FALSE(table.useCode(OtpUserKey("user5"), "123456", 30, kT0 + seconds(100)).reused);
}

// Many requests present the same accepted code at once, round after round
// (one step apart): exactly one gets it each time.
TEST(TotpRingTable, OneOfManyConcurrentUsesWins) {
  TotpRingTable table;
  constexpr int kThreads = 16, kRounds = 200;
  std::atomic<int> winners[kRounds] = {};
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const auto now = kT0 + seconds(30 * round);
        sync.arrive_and_wait();
        if (!table.useCode(kAlice, std::to_string(100000 + round), 30, now).reused) ++winners[round];
        table.useCode(OtpUserKey("other" + std::to_string(t)), std::to_string(200000 + round), 30, now);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(winners[round], 1) << round;
}

// The sequence a caller runs: check the code, then use it; two requests
// with one code both pass the check, the table lets one through.
TEST(TotpRingTable, ReplayOfACheckedCodeIsRefused) {
  LogDispatcher log;
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const OtpGenerator g(Base32::FromBase32String(secret), OtpHash::kSha1, 6);
  const std::string code = g.totp(1767225600, 30);
  AccountManagementAttribute::OTP device;
  device.type = "totp";
  device.digits = "6";
  device.algorithm = "SHA1";
  device.period = "30";
  device.secret = secret;
  TotpRingTable table;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      AccountManagementAttribute::OTP mine = device;
      const int n = AccountMgmt::validateOTP2(log, "", mine, "alice", "", "pw" + code, 20, nullptr, std::nullopt,
                                              kT0 + seconds(10));
      if (n > 0 && !table.useCode(kAlice, code, 30, kT0 + seconds(10)).reused) ++accepted;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted, 1);
}

}  // namespace
}  // namespace asx
