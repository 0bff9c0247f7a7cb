/*
 * Checks what a new cache entry carries, that a stored entry is handed out a single time, and when
 * the cache drops one by age or by number. The fixture gives each cache a recording log target and
 * a clock that stands still until a test advances it, so outcomes can be read from trace lines and
 * ages are exact. Tests add entries, move the clock, call getAndRemove or expire, and use size to
 * see what is left. The last test holds two threads in step with a barrier while both ask for one
 * State.
 */
#include "radiusgw/StateCache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <regex>
#include <set>
#include <thread>

#include "common/log/Log.h"
#include "radiusgw/BH.h"
#include "radiusgw/RadiusTestSupport.h"

namespace asx::NaxRadiusGateway {
namespace {

using namespace std::chrono_literals;
using NaxRadius::BH;

// A clock that moves only when the test says so.
struct FakeClock {
  // Shared, because the function from clock() keeps its own pointer to the counter: advance() is
  // then seen by a cache that was built earlier.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  StateCache::Clock clock() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

class StateCacheTest : public ::testing::Test {
 protected:
  StateCacheTest() {
    auto r = std::make_unique<radiustest::SharedRecorder>();
    // The raw pointer has to be taken before the move below leaves r empty. log_ keeps the
    // dispatcher alive, so rec_ is usable for the life of the fixture.
    rec_ = r.get();
    auto log = std::make_shared<LogDispatcher>();
    log->addTarget(std::move(r));
    log_ = log;
  }
  std::unique_ptr<StateCache> make(StateCache::Limits limits = {}) {
    return std::make_unique<StateCache>(log_, limits, clock_.clock());
  }
  std::string lastLine() {
    std::lock_guard<std::mutex> g(rec_->m);
    return rec_->got.empty() ? "" : rec_->got.back().second;
  }

  std::shared_ptr<const LogDispatcher> log_;
  radiustest::SharedRecorder* rec_;
  FakeClock clock_;
};

// Sixteen octets print as 47 characters: 32 hex digits and 15 dashes. Formatting the octets from
// stateToBytes again must give the same text, so the two forms can stand for each other as a key.
TEST(StateCacheEntry, StateIs16RandomOctetsAsDashedHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    StateCacheEntry e;
    ASSERT_TRUE(std::regex_match(e.state, std::regex("[0-9A-F]{2}(-[0-9A-F]{2}){15}"))) << e.state;
    const auto bytes = e.stateToBytes();
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(BH::hexDashed(bytes), e.state);
    seen.insert(e.state);
  }
  EXPECT_EQ(seen.size(), 500u);
  StateCacheEntry e;
  const std::string before = e.state;
  e.newState();
  EXPECT_NE(e.state, before);
  EXPECT_EQ(e.identifier, 0);
  EXPECT_FALSE(e.found);
  // The creation time is compared with the system clock, not with the fake one, hence a tolerance
  // instead of an exact value.
  EXPECT_LE(std::chrono::system_clock::now() - e.created, 5s);
}

TEST(StateCacheEntry, KindsTakeOverStateAndIdentifier) {
  StateCacheEntry plain;
  plain.identifier = 41;
  const StateCacheEntryMD5 md5(plain);
  EXPECT_EQ(md5.state, plain.state);
  EXPECT_EQ(md5.identifier, 41);
  EXPECT_EQ(md5.kindName(), "EntryMD5");
  // Built from the MD5 entry, not from plain, so the State has to survive two conversions in a
  // row.
  const StateCacheEntrMSCHAP2 ms(md5);
  EXPECT_EQ(ms.state, plain.state);
  EXPECT_EQ(ms.kindName(), "EntrMSCHAP2");
  EXPECT_EQ(plain.kindName(), "Entry");
}

TEST_F(StateCacheTest, RequestWithoutStateGetsANewEntryAndLeavesTheMapAlone) {
  auto cache = make();
  auto stored = std::make_shared<StateCacheEntry>();
  ASSERT_TRUE(cache->add(stored));
  const auto e = cache->getAndRemove(std::nullopt);
  // The stored entry must not be handed to a request that carries no State, even when it is the
  // only one there.
  EXPECT_NE(e, stored);
  EXPECT_FALSE(e->found);
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_THAT(lastLine(), testing::StartsWith("StateCache NOTFOUND, type Entry, created "));
}

TEST_F(StateCacheTest, FoundOnceThenGone) {
  auto cache = make();
  auto stored = std::make_shared<StateCacheEntryMD5>();
  stored->challenge = std::vector<uint8_t>{0xDE, 0xAD};
  const auto state = stored->stateToBytes();
  ASSERT_TRUE(cache->add(stored));
  const auto first = cache->getAndRemove(state);
  EXPECT_EQ(first, stored);
  EXPECT_TRUE(first->found);
  EXPECT_EQ(cache->size(), 0u);
  // What follows the comma is the challenge in dashed hex, which the plain entry's line does not
  // have.
  EXPECT_TRUE(std::regex_match(
      lastLine(), std::regex("StateCache FOUND, type EntryMD5, created \\d{2}:\\d{2}:\\d{2}\\.\\d{3} , DE-AD")))
      << lastLine();
  // The first lookup took the entry out, so the same State now yields a fresh entry with found
  // false.
  const auto second = cache->getAndRemove(state);
  EXPECT_NE(second, stored);
  EXPECT_FALSE(second->found);
  EXPECT_THAT(lastLine(), testing::StartsWith("StateCache NOTFOUND, type Entry, "));
}

// The expected text is local time: mktime reads the fields as local, and tm_isdst -1 leaves it to
// decide on daylight saving. The added 7 ms must print as three digits, 007.
TEST_F(StateCacheTest, TraceLineShowsTheCreationTime) {
  auto cache = make();
  auto e = std::make_shared<StateCacheEntry>();
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  t.tm_isdst = -1;
  e->created = std::chrono::system_clock::from_time_t(std::mktime(&t)) + 7ms;
  cache->add(e);
  cache->getAndRemove(e->stateToBytes());
  // A plain entry has no details to add, so the line ends in the space after the time.
  EXPECT_EQ(lastLine(), "StateCache FOUND, type Entry, created 03:04:05.007 ");
}

TEST_F(StateCacheTest, StatesOfOtherLengthsNeverMatch) {
  auto cache = make();
  auto stored = std::make_shared<StateCacheEntry>();
  cache->add(stored);
  auto bytes = stored->stateToBytes();
  auto longer = bytes;
  longer.push_back(0);
  auto shorter = bytes;
  shorter.pop_back();
  // States of 17, 15 and 0 octets: one that merely begins like the stored State, or is the start
  // of it, is no match, and a failed lookup takes nothing out.
  for (const auto& s : {longer, shorter, std::vector<uint8_t>{}}) {
    EXPECT_NE(cache->getAndRemove(s), stored);
  }
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->getAndRemove(bytes), stored);
}

TEST_F(StateCacheTest, AKeyAlreadyStoredIsLeftAsItIs) {
  auto cache = make();
  auto a = std::make_shared<StateCacheEntry>();
  auto b = std::make_shared<StateCacheEntry>();
  // Gives two separate entries the same key. The second add must report false and leave a in
  // place, which the final lookup confirms.
  b->state = a->state;
  EXPECT_TRUE(cache->add(a));
  EXPECT_FALSE(cache->add(b));
  EXPECT_FALSE(cache->add(nullptr));
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(cache->getAndRemove(a->stateToBytes()), a);
}

// On the fake clock, old is stored at 0 ms and young at 600. At 1000 old is exactly 1000 ms old
// and still found, then stored again. At 1601 young has reached 1001 ms and is gone, while old is
// at 601. At 2001 old is at 1001 ms and goes too.
TEST_F(StateCacheTest, EntriesExpireAfterMaxAge) {
  auto cache = make({.maxEntries = 100, .maxAge = 1000ms});
  auto old = std::make_shared<StateCacheEntry>();
  cache->add(old);
  clock_.advance(600ms);
  auto young = std::make_shared<StateCacheEntry>();
  cache->add(young);
  clock_.advance(400ms);  // old is exactly maxAge: still there
  auto again = cache->getAndRemove(old->stateToBytes());
  EXPECT_EQ(again, old);
  cache->add(again);      // stored anew: its age starts again
  clock_.advance(601ms);  // young is past maxAge
  EXPECT_NE(cache->getAndRemove(young->stateToBytes()), young);
  EXPECT_EQ(cache->size(), 1u);
  clock_.advance(400ms);
  EXPECT_NE(cache->getAndRemove(old->stateToBytes()), old);
  EXPECT_EQ(cache->size(), 0u);
}

// An abandoned conversation goes, with what it holds, without waiting for a lookup.
TEST_F(StateCacheTest, ExpireDropsOldEntriesAndWhatTheyHoldWithoutALookup) {
  auto cache = make({.maxEntries = 100, .maxAge = 1000ms});
  auto ttls = std::make_shared<StateCacheEntryTTLS>();
  ttls->handshakeState = StateCacheEntryTTLS::HandshakeState::ServerHello;
  ttls->toSend.assign(995, 0);
  // A weak pointer watches the entry without keeping it alive. The add below must move ttls in, or
  // the test's own reference would keep held from expiring.
  std::weak_ptr<StateCacheEntry> held = ttls;
  cache->add(std::move(ttls));
  clock_.advance(500ms);
  cache->add(std::make_shared<StateCacheEntry>());
  EXPECT_EQ(cache->expire(), 0u);
  // The clock is now at 1001 ms: the first entry is one past the limit, the second, stored at 500,
  // is only 501 ms old and stays until the next step.
  clock_.advance(501ms);
  EXPECT_EQ(cache->expire(), 1u);
  EXPECT_TRUE(held.expired()) << "the cache held the last reference";
  EXPECT_EQ(cache->size(), 1u);
  clock_.advance(500ms);
  EXPECT_EQ(cache->expire(), 1u);
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(StateCacheTest, TheTraceLineOfATtlsEntryShowsItsStateAndWhatIsLeftToSend) {
  auto cache = make();
  auto e = std::make_shared<StateCacheEntryTTLS>(StateCacheEntry());
  e->handshakeState = StateCacheEntryTTLS::HandshakeState::ServerHello;
  e->toSend.assign(477, 0);
  cache->add(e);
  EXPECT_EQ(cache->getAndRemove(e->stateToBytes()), e);
  EXPECT_THAT(lastLine(), ::testing::MatchesRegex("StateCache FOUND, type EntryTTLS, created [0-9:.]+ , handshakeState "
                                                  "ServerHello, toSend 477"));
}

TEST_F(StateCacheTest, AFullCacheDropsTheEntryStoredLongestAgo) {
  auto cache = make({.maxEntries = 3, .maxAge = 60s});
  std::vector<std::shared_ptr<StateCacheEntry>> e;
  for (int i = 0; i < 5; ++i) {
    e.push_back(std::make_shared<StateCacheEntry>());
    ASSERT_TRUE(cache->add(e.back()));
    EXPECT_LE(cache->size(), 3u);
  }
  // Five adds into three places push out two, which must be e[0] and e[1]; the lookups below then
  // find the other three intact.
  EXPECT_EQ(cache->evicted(), 2u);
  EXPECT_FALSE(cache->getAndRemove(e[0]->stateToBytes())->found);
  EXPECT_FALSE(cache->getAndRemove(e[1]->stateToBytes())->found);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(cache->getAndRemove(e[i]->stateToBytes()), e[i]);
  // With room for no entries, add refuses instead of evicting.
  EXPECT_FALSE(make({.maxEntries = 0})->add(std::make_shared<StateCacheEntry>()));
}

// Two requests with the same State at the same moment: exactly one of them gets the conversation.
TEST_F(StateCacheTest, TwoThreadsRacingForOneStateFindItOnce) {
  auto cache = make();
  constexpr int kRounds = 2000;
  // Sized up front, so filling a slot between rounds never moves the others.
  std::vector<std::shared_ptr<StateCacheEntry>> stored(kRounds);
  std::atomic<int> round{0};
  std::atomic<int> found[2] = {0, 0};
  std::atomic<int> bothOrNone{0};
  std::shared_ptr<StateCacheEntry> got[2];
  // Both workers have arrived when this runs and neither goes on before it returns, so it can read
  // got and write stored without a lock. std::barrier requires a completion function that does not
  // throw.
  std::barrier sync(2, [&]() noexcept {
    // Between rounds (one thread runs this): check the last round, prepare the next.
    const int r = round.load();
    // Equal flags mean that both threads found the entry or that neither did. There is no earlier
    // round to check when r is 0.
    if (r > 0 && (got[0]->found == got[1]->found)) ++bothOrNone;
    if (r < kRounds) {
      stored[static_cast<size_t>(r)] = std::make_shared<StateCacheEntry>();
      cache->add(stored[static_cast<size_t>(r)]);
    }
    round = r + 1;
  });
  auto worker = [&](int id) {
    for (;;) {
      sync.arrive_and_wait();
      // The completion step has already moved round on by one, so the entry to fetch is at round -
      // 1. After the last check round is 2001, r is 2000, and both workers return.
      const int r = round.load() - 1;
      if (r >= kRounds) return;
      got[id] = cache->getAndRemove(stored[static_cast<size_t>(r)]->stateToBytes());
      if (got[id]->found) {
        ++found[id];
        EXPECT_EQ(got[id], stored[static_cast<size_t>(r)]);
      } else {
        EXPECT_NE(got[id], stored[static_cast<size_t>(r)]);  // the loser gets a new, unstored entry
      }
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(bothOrNone.load(), 0);
  EXPECT_EQ(found[0] + found[1], kRounds);
  EXPECT_EQ(cache->size(), 0u);
  // Two lookups in each of 2000 rounds give 2000 lines of either kind. The leading words keep the
  // counts apart, as StateCache FOUND is not part of StateCache NOTFOUND.
  EXPECT_EQ(rec_->count("StateCache FOUND"), static_cast<size_t>(kRounds));
  EXPECT_EQ(rec_->count("StateCache NOTFOUND"), static_cast<size_t>(kRounds));
}

}  // namespace
}  // namespace asx::NaxRadiusGateway
