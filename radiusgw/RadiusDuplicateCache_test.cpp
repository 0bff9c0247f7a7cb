#include "radiusgw/RadiusDuplicateCache.h"

#include <gtest/gtest.h>

namespace asx::NaxRadiusGateway {
namespace {

using namespace std::chrono_literals;
using Seen = RadiusDuplicateCache::Seen;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  RadiusDuplicateCache::Clock fn() {
    return [this] { return now; };
  }
};

RadiusDuplicateCache::Key key(uint8_t id, uint16_t port = 1000, uint8_t authFirst = 0) {
  sockaddr_in a{};
  a.sin_addr.s_addr = htonl(0x7F000001);
  a.sin_port = htons(port);
  NaxRadius::Authenticator auth{};
  auth[0] = authFirst;
  return RadiusDuplicateCache::keyOf(a, id, auth);
}

TEST(RadiusDuplicateCache, ARequestIsNewThenInProgressThenAnsweredWithItsOctets) {
  FakeClock clock;
  RadiusDuplicateCache c({}, clock.fn());
  std::vector<uint8_t> got;
  EXPECT_EQ(c.begin(key(1), got), Seen::New);
  EXPECT_EQ(c.begin(key(1), got), Seen::InProgress);
  c.finish(key(1), {1, 2, 3});
  EXPECT_EQ(c.begin(key(1), got), Seen::Answered);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  // Another client port, identifier or authenticator is another request.
  for (const RadiusDuplicateCache::Key& other : {key(2), key(1, 1001), key(1, 1000, 9)}) EXPECT_EQ(c.begin(other, got), Seen::New);
}

// Every field of the key tells requests apart, down to the last octet of the authenticator.
TEST(RadiusDuplicateCache, KeysThatDifferInAnyOneOctetAreOtherRequests) {
  RadiusDuplicateCache c;
  std::vector<uint8_t> got;
  sockaddr_in a{};
  a.sin_addr.s_addr = htonl(0x0A000001);
  a.sin_port = htons(1812);
  const NaxRadius::Authenticator auth{};
  const RadiusDuplicateCache::Key base = RadiusDuplicateCache::keyOf(a, 7, auth);
  EXPECT_EQ(c.begin(base, got), Seen::New);
  for (size_t i = 0; i < base.size(); ++i)
    for (uint8_t bit : {uint8_t{1}, uint8_t{0x80}}) {
      RadiusDuplicateCache::Key k = base;
      k[i] ^= bit;
      EXPECT_EQ(c.begin(k, got), Seen::New) << "octet " << i;
      EXPECT_EQ(c.begin(k, got), Seen::InProgress) << "octet " << i;
    }
  EXPECT_EQ(c.size(), 1 + 2 * base.size());
  EXPECT_EQ(c.begin(base, got), Seen::InProgress);
}

TEST(RadiusDuplicateCache, AForgottenRequestIsHandledAnew) {
  FakeClock clock;
  RadiusDuplicateCache c({}, clock.fn());
  std::vector<uint8_t> got;
  ASSERT_EQ(c.begin(key(1), got), Seen::New);
  c.forget(key(1));
  EXPECT_EQ(c.begin(key(1), got), Seen::New);
  c.finish(key(1), {7});
  c.forget(key(1));  // an answered request stays answered
  EXPECT_EQ(c.begin(key(1), got), Seen::Answered);
}

TEST(RadiusDuplicateCache, EntriesExpireAndTheCountIsBounded) {
  FakeClock clock;
  RadiusDuplicateCache c({3, 1000ms}, clock.fn());
  std::vector<uint8_t> got;
  ASSERT_EQ(c.begin(key(1), got), Seen::New);
  c.finish(key(1), {1});
  clock.now += 1000ms;
  EXPECT_EQ(c.begin(key(1), got), Seen::New) << "expired";
  for (uint8_t id = 2; id <= 5; ++id) ASSERT_EQ(c.begin(key(id), got), Seen::New);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.begin(key(5), got), Seen::InProgress) << "the newest stays";
  EXPECT_EQ(c.begin(key(1), got), Seen::New) << "the oldest went";
  // Many forgotten keys leave the bookkeeping bounded too.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(c.begin(key(9, static_cast<uint16_t>(2000 + i)), got), Seen::New);
    c.forget(key(9, static_cast<uint16_t>(2000 + i)));
  }
  EXPECT_LE(c.size(), 3u);
}

TEST(RadiusDuplicateCache, TheStoredAnswersAreBoundedInBytes) {
  FakeClock clock;
  RadiusDuplicateCache c({100, 60000ms, 10}, clock.fn());
  std::vector<uint8_t> got;
  for (uint8_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(c.begin(key(id), got), Seen::New);
    c.finish(key(id), std::vector<uint8_t>(4, id));
  }
  EXPECT_EQ(c.answerBytes(), 8u) << "the oldest answer went to make room";
  EXPECT_EQ(c.begin(key(1), got), Seen::New);
  EXPECT_EQ(c.begin(key(3), got), Seen::Answered);
  EXPECT_EQ(got, std::vector<uint8_t>(4, 3));
  // An answer beyond the whole budget is not kept, and the other answers stay.
  ASSERT_EQ(c.begin(key(9), got), Seen::New);
  c.finish(key(9), std::vector<uint8_t>(11, 9));
  EXPECT_EQ(c.begin(key(9), got), Seen::New);
  EXPECT_EQ(c.begin(key(3), got), Seen::Answered);
  // Expired answers give their bytes back.
  clock.now += 60000ms;
  EXPECT_EQ(c.begin(key(5), got), Seen::New);
  EXPECT_EQ(c.answerBytes(), 0u);
}

}  // namespace
}  // namespace asx::NaxRadiusGateway
