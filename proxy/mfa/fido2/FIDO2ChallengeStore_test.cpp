/*
 * Checks the challenge store for single use, binding to a key, expiry, the size limit and use from
 * several threads. The fixture drives time by hand through a replaced clock, while the thread test
 * uses the real one.
 */
#include "proxy/mfa/fido2/FIDO2ChallengeStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/util/Error.h"

namespace asx {
namespace {

using namespace std::chrono_literals;

class FIDO2ChallengeStoreTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The clock reads the member now, so a test moves time by adding to it, without sleeping. now is
  // declared first and thus initialised before the store.
  FIDO2ChallengeStore store{30s, 3, [this] { return now; }};

  bool consumable(const std::string& key) {
    try {
      store.consume(key);
      return true;
    } catch (const Error&) {
      return false;
    }
  }
};

TEST_F(FIDO2ChallengeStoreTest, ChallengeIsRandomSingleUseAndBoundToItsRequest) {
  const std::vector<uint8_t> a = store.issue("req-a");
  const std::vector<uint8_t> b = store.issue("req-b");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_FALSE(consumable("req-c"));
  EXPECT_EQ(store.consume("req-a"), a);
  EXPECT_FALSE(consumable("req-a"));
  EXPECT_EQ(store.consume("req-b"), b);
  // A new challenge for the same request replaces the one still pending.
  const std::vector<uint8_t> first = store.issue("req-a");
  const std::vector<uint8_t> second = store.issue("req-a");
  EXPECT_EQ(store.pending(), 1u);
  EXPECT_EQ(store.consume("req-a"), second);
  EXPECT_NE(first, second);
}

// Counted from the start, "old" ends at 30 s, "x" and "y" at 59 s.
TEST_F(FIDO2ChallengeStoreTest, ChallengesExpireAndTheStoreIsBounded) {
  store.issue("old");
  now += 29s;
  store.issue("x");
  store.issue("y");
  EXPECT_THROW(store.issue("z"), Error);  // full: nothing has expired yet
  now += 1s;                              // "old" ends now
  // This call also removes the expired entry, which leaves two and makes room for "z".
  EXPECT_FALSE(consumable("old"));
  store.issue("z");
  EXPECT_EQ(store.pending(), 3u);
  // The time is now 60 s, exactly the end of "z", so this also covers the boundary.
  now += 30s;
  EXPECT_EQ(store.pending(), 0u);
  EXPECT_FALSE(consumable("x"));
}

TEST(FIDO2ChallengeStoreThreadsTest, ConcurrentRequestsEachGetTheirOwnChallengeOnce) {
  // Each thread holds at most one pending challenge, so eight at a time stay far below the limit
  // and issue() is not refused.
  FIDO2ChallengeStore store(30s, 1000);
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        const std::vector<uint8_t> c = store.issue(key);
        if (store.consume(key) == c) ++matched;
      }
    });
  }
  // Joined before the counts are read; 8 threads times 100 rounds give 800.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(matched.load(), 800);
  EXPECT_EQ(store.pending(), 0u);
}

}  // namespace
}  // namespace asx
