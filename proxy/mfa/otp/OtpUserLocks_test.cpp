#include "proxy/mfa/otp/OtpUserLocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/util/Base32.h"
#include "proxy/mfa/AccountMgmt.h"
#include "proxy/mfa/otp/OtpGenerator.h"

namespace asx {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
const OtpUserKey kAlice("cn=alice,dc=example,dc=org");

SteadyClock::time_point in(milliseconds ms) { return SteadyClock::now() + ms; }

TEST(OtpUserLocks, OneHolderPerUser) {
  OtpUserLocks locks;
  auto held = locks.lock(kAlice, in(milliseconds(0)));
  ASSERT_TRUE(held);
  EXPECT_FALSE(locks.lock(kAlice, in(milliseconds(20)))) << "held: the wait ends at the deadline";
  EXPECT_FALSE(locks.lock(OtpUserKey("CN=Alice,DC=example,DC=org"), in(milliseconds(20)))) << "same user";
  EXPECT_TRUE(locks.lock(OtpUserKey("cn=bob,dc=example,dc=org"), in(milliseconds(0)))) << "another user";
  EXPECT_EQ(locks.size(), 1u) << "only the held lock has an entry";
  held.reset();
  EXPECT_EQ(locks.size(), 0u);
  EXPECT_TRUE(locks.lock(kAlice, in(milliseconds(0))));
}

// The store finds one user under every letter case of the name: a request
// under another spelling must not read the counter while the first holds it.
TEST(OtpUserLocks, EverySpellingOfOneUserWaitsForTheHolder) {
  OtpUserLocks locks;
  auto held = locks.lock(OtpUserKey("cn=j\xC3\xBCrgen,dc=example,dc=org"), in(milliseconds(0)));
  ASSERT_TRUE(held);
  for (const char* other : {"CN=J\xC3\x9CRGEN,DC=EXAMPLE,DC=ORG", "cn=J\xC3\xBCrGEN,dc=example,dc=org"})
    EXPECT_FALSE(locks.lock(OtpUserKey(other), in(milliseconds(20)))) << other;
  EXPECT_EQ(locks.size(), 1u);
}

TEST(OtpUserLocks, AMovedGuardReleasesOnce) {
  OtpUserLocks locks;
  auto a = locks.lock(kAlice, in(milliseconds(0)));
  ASSERT_TRUE(a);
  OtpUserLocks::Guard moved = std::move(*a);
  a.reset();
  EXPECT_FALSE(locks.lock(kAlice, in(milliseconds(10)))) << "the moved-to guard still holds it";
  auto b = locks.lock(OtpUserKey("bob"), in(milliseconds(0)));
  ASSERT_TRUE(b);
  moved = std::move(*b);  // releases alice, takes over bob
  EXPECT_TRUE(locks.lock(kAlice, in(milliseconds(0))));
  EXPECT_FALSE(locks.lock(OtpUserKey("bob"), in(milliseconds(10))));
}

TEST(OtpUserLocks, ReleaseOnAnotherThreadWakesTheWaiter) {
  OtpUserLocks locks;
  auto held = locks.lock(kAlice, in(milliseconds(0)));
  ASSERT_TRUE(held);
  std::thread releaser([g = std::move(*held)]() mutable {
    std::this_thread::sleep_for(milliseconds(30));
    OtpUserLocks::Guard gone = std::move(g);
  });
  held.reset();
  EXPECT_TRUE(locks.lock(kAlice, in(milliseconds(10000))));
  releaser.join();
  EXPECT_EQ(locks.size(), 0u);
}

// A store that reads and writes whole values, like a directory: each access
// is atomic, the read - check - write of a request is not.
class DeviceStore {
 public:
  explicit DeviceStore(AccountManagementAttribute::OTP d) : device_(std::move(d)) {}
  AccountManagementAttribute::OTP read() {
    std::lock_guard<std::mutex> l(m_);
    return device_;
  }
  void write(const AccountManagementAttribute::OTP& d) {
    std::lock_guard<std::mutex> l(m_);
    device_ = d;
  }

 private:
  std::mutex m_;
  AccountManagementAttribute::OTP device_;
};

// Requests of one user hammer the HOTP check with the codes of the next
// counters: each code is accepted by exactly one request and the counter
// ends behind the last code.
TEST(OtpUserLocks, EachHotpCodeIsAcceptedOnce) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  AccountManagementAttribute::OTP d;
  d.type = "hotp";
  d.digits = "6";
  d.algorithm = "SHA1";
  d.hotpCounter = "0";
  d.secret = secret;
  DeviceStore store(d);
  const OtpGenerator g(Base32::FromBase32String(secret), OtpHash::kSha1, 6);
  constexpr int kCodes = 40, kThreads = 8;
  std::vector<std::string> codes;
  for (int i = 0; i < kCodes; ++i) codes.push_back(g.hotp(static_cast<uint64_t>(i)));

  OtpUserLocks locks;
  LogDispatcher log;
  std::atomic<int> acceptedOf[kCodes] = {};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kCodes; ++i) {
        auto guard = locks.lock(OtpUserKey("CN=Alice,DC=example,DC=org"), in(milliseconds(30000)));
        ASSERT_TRUE(guard);
        AccountManagementAttribute::OTP mine = store.read();
        if (AccountMgmt::validateOTP2(log, "", mine, "alice", "", "pw" + codes[i], 20, nullptr, std::nullopt) > 0) {
          ++acceptedOf[i];
          store.write(mine);
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (int i = 0; i < kCodes; ++i) EXPECT_EQ(acceptedOf[i], 1) << "code of counter " << i;
  EXPECT_EQ(store.read().hotpCounter, std::to_string(kCodes));
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace asx
