/*
 * Tests the session table with a clock that the tests advance by hand and a recorder that keeps
 * the log lines. Fixture ties both to one table and reduces a check to a short text. The
 * MgmtSessionCache tests add a temporary folder and play a restart by writing from one Fixture and
 * loading into another. Together they pin down the idle limit, the time format, the cache text,
 * the files load refuses, the table's size limit and its use from several threads.
 */
#include "webconsole/mgmt/MgmtSessionTable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/util/Error.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestSupport.h"

namespace asx::webconsole {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using test::ManualClock;

// The order of the members matters: lines and table are both built from log, and table also from
// clock, so these come first and are destroyed last.
struct Fixture {
  LogDispatcher log;
  test::SharedRecorder* lines;
  ManualClock clock;
  MgmtSessionTable table;
  explicit Fixture(uint32_t validity = 600) : lines(record(log)), table(log, clock.clock(), validity) {}
  // The dispatcher takes ownership of the recorder; the raw pointer kept in lines is good as long
  // as log lives.
  static test::SharedRecorder* record(LogDispatcher& log) {
    auto r = std::make_unique<test::SharedRecorder>();
    auto* p = r.get();
    log.addTarget(std::move(r));
    return p;
  }
  // Gives "OK" or the error message, and on the way checks that each refusal carries the SESSIONID
  // result. A successful call restarts the session's idle time, just as table.check does.
  std::string check(const webapi::NullableText& id) {
    webapi::GenericResponse error;
    const auto s = table.check(id, error);
    if (s) return "OK";
    EXPECT_EQ(error.result, "SESSIONID");
    return error.errorMessage.value_or("<null>");
  }
};

TEST(MgmtSessionTable, IdleTimeBoundIsInclusive) {
  Fixture f(600);
  const auto s = f.table.add("admin");
  ASSERT_TRUE(s);
  // The pattern is that of a random (version 4) GUID in lower case: a 4 opens the third group and
  // one of 8, 9, a, b the fourth.
  EXPECT_THAT(*s->sessionID, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(s->created, f.clock.now());
  EXPECT_EQ(s->lastUsed, f.clock.now());

  struct Step {
    TimePoint::duration advance;
    const char* answer;
  } steps[] = {
      {600s, "OK"},                         // exactly the validity: still valid, and the idle time restarts
      {600s, "OK"},
      {600s + 1us, "Session expired!"},     // a microsecond more
      {0s, "Session expired!"},             // refused until the sweep removes it
  };
  // The steps build on each other. The second 600 s passes only because the first check restarted
  // the idle time; without that the session would have been idle for 1200 s. The last step
  // advances nothing and shows that a refused check does not restart it.
  for (const auto& step : steps) {
    f.clock.advance(step.advance);
    EXPECT_EQ(f.check(*s->sessionID), step.answer);
  }
  EXPECT_EQ(f.table.size(), 1u) << "an expired entry stays for the sweep";
  EXPECT_EQ(f.table.removeExpired(), std::vector<std::string>{*s->sessionID});
  // After the sweep the answer changes from expired to invalid, as the table no longer knows the
  // ID.
  EXPECT_EQ(f.check(*s->sessionID), "Invalid sessionID!");
}

TEST(MgmtSessionTable, UnknownAndMalformedIDs) {
  Fixture f;
  const auto s = f.table.add("admin");
  std::string upper = *s->sessionID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // IDs are compared exactly, so another letter case or a trailing blank makes an unknown ID. None
  // and the empty text are refused before the table is searched, with the same message.
  const webapi::NullableText ids[] = {std::nullopt, std::string(), upper, std::string("x"), *s->sessionID + " "};
  for (const auto& id : ids) EXPECT_EQ(f.check(id), "Invalid sessionID!") << id.value_or("<null>");
  EXPECT_TRUE(f.lines->has(1, "SESSIONID: Invalid sessionID!"));
  // The refused tries above have not touched the real session.
  EXPECT_EQ(f.check(s->sessionID), "OK");
}

TEST(MgmtSessionTable, SessionsOfOneUserAreIndependent) {
  Fixture f(60);
  const auto a = f.table.add("admin");
  f.clock.advance(30s);
  const auto b = f.table.add("admin");
  ASSERT_NE(*a->sessionID, *b->sessionID);
  // Now 61 s after a and 31 s after b, with a validity of 60 s: only a is over the limit, though
  // both belong to the same user.
  f.clock.advance(31s);
  EXPECT_EQ(f.check(a->sessionID), "Session expired!");
  EXPECT_EQ(f.check(b->sessionID), "OK");
  EXPECT_TRUE(f.table.remove(*b->sessionID));
  // The second removal finds nothing and says so.
  EXPECT_FALSE(f.table.remove(*b->sessionID));
  EXPECT_EQ(f.check(b->sessionID), "Invalid sessionID!");
}

// Runs the ID through sign-in, a good check, a sweep, a write and a load before searching the log
// for it. The two level-7 lines are required first; without them the search would also pass on a
// log that recorded nothing.
TEST(MgmtSessionTable, IDsNeverReachTheLog) {
  Fixture f;
  const auto s = f.table.add("carl");
  f.check(s->sessionID);
  f.table.removeExpired();
  test::TempDir dir;
  f.table.write(dir.file("cache.db"));
  f.table.load(dir.file("cache.db"));
  f.check(std::string("x"));
  EXPECT_TRUE(f.lines->has(7, "mgmtSessions entries: 1"));
  EXPECT_TRUE(f.lines->has(7, "user: 'carl'"));
  EXPECT_THAT(f.lines->all(), ::testing::Not(HasSubstr(*s->sessionID)));
}

TEST(MgmtSessionTable, TimesAreLocalWithOffsetAndReadBack) {
  // localtime_r need not look at TZ again by itself, so tzset follows to make the new zone count.
  test::ScopedEnv tz("TZ", "Europe/Berlin");
  ::tzset();
  struct Case {
    TimePoint t;
    const char* text;
  } cases[] = {
      {TimePoint(1'700'000'000s), "2023-11-14T23:13:20+01:00"},
      {TimePoint(1'690'000'000s + 120ms), "2023-07-22T06:26:40.12+02:00"},
      {TimePoint(1'690'000'000s + 1234567us + 800ns), "2023-07-22T06:26:41.2345678+02:00"},
  };
  // The cases cover winter and summer offsets, a fraction whose trailing zeros are cut (120 ms
  // gives .12) and one with all seven digits: 1.234567 s and 800 ns give second 41 and .2345678.
  for (const auto& c : cases) {
    EXPECT_EQ(MgmtSession::formatTime(c.t), c.text);
    // The text keeps 100 ns steps.
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    EXPECT_EQ(MgmtSession::parseTime(c.text), std::chrono::floor<Ticks>(c.t));
  }
  // Three spellings of one instant: Z, a zero offset, and Berlin local time, which is an hour
  // ahead in November.
  EXPECT_EQ(MgmtSession::parseTime("2023-11-14T22:13:20Z"), TimePoint(1'700'000'000s));
  EXPECT_EQ(MgmtSession::parseTime("2023-11-14T22:13:20+00:00"), TimePoint(1'700'000'000s));
  EXPECT_EQ(MgmtSession::parseTime("2023-11-14T23:13:20"), TimePoint(1'700'000'000s)) << "no offset: local time";
  EXPECT_THROW(MgmtSession::parseTime("yesterday"), FormatError);
  {
    // A zone at offset zero is still written as +00:00. The inner block puts TZ back before tzset
    // is called again after it.
    test::ScopedEnv utc("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(MgmtSession::formatTime(TimePoint(1'700'000'000s)), "2023-11-14T22:13:20+00:00") << "never Z";
  }
  ::tzset();
}

// Gives each test a folder of its own, so a file left by one cannot be loaded by another.
class MgmtSessionCache : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string path_ = dir_.file("WebMgmtSessionCache.db");
};

TEST_F(MgmtSessionCache, EmptyTableRoundTrip) {
  Fixture f;
  f.table.write(path_);
  // An empty table still writes a file, holding an empty object.
  EXPECT_EQ(test::readFile(path_), "{}");
  Fixture g;
  g.table.load(path_);
  EXPECT_EQ(g.table.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path_)) << "read once, then deleted";
  EXPECT_TRUE(g.lines->has(7, "SessionCacheFile found."));
}

TEST_F(MgmtSessionCache, SessionsSurviveARestart) {
  test::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  Fixture f(600);
  const auto a = f.table.add("J\xc3\xbcrgen \xf0\x9f\x94\x91");  // Jürgen and a key sign outside the BMP
  f.clock.advance(100s);
  const auto b = f.table.add("admin\"\\");
  f.clock.advance(1s + 500ms);
  f.table.write(path_);
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds bearer credentials";

  const std::string text = test::readFile(path_);
  EXPECT_THAT(text, HasSubstr("\"user\":\"J\\u00fcrgen \\ud83d\\udd11\""));
  EXPECT_THAT(text, HasSubstr("\"user\":\"admin\\\"\\\\\""));
  EXPECT_THAT(text, HasSubstr("{\"sessionID\":\"" + *a->sessionID + "\",\"created\":\"2027-01-15T08:00:00+00:00\","
                              "\"lastUsed\":\"2027-01-15T08:00:00+00:00\",\"user\":"));
  EXPECT_THAT(text, ::testing::StartsWith("{\""));

  // The next process: its clock goes on, the downtime counts as idle time.
  Fixture g(600);
  // Sets the second clock 550 s past the write. Session a was last used 101.5 s before the write
  // and is now 651.5 s idle, over the 600 s; b was used 1.5 s before it and stands at 551.5 s.
  g.clock.advance(f.clock.now() - g.clock.now() + 550s);
  g.table.load(path_);
  EXPECT_FALSE(std::filesystem::exists(path_));
  ASSERT_EQ(g.table.size(), 2u);
  EXPECT_EQ(g.check(b->sessionID), "OK");
  EXPECT_EQ(g.check(a->sessionID), "Session expired!");
  webapi::GenericResponse error;
  // Back at the moment of the write a is only 101.5 s idle. The refusal above left its entry in
  // place, so its content can still be compared.
  g.clock.advance(-550s);
  const auto back = g.table.check(a->sessionID, error);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user, "J\xc3\xbcrgen \xf0\x9f\x94\x91") << "read back unchanged";
  EXPECT_EQ(back->created, a->created);
  ::tzset();
}

TEST_F(MgmtSessionCache, MissingMembersAndNulls) {
  Fixture f;
  // k1 has no lastUsed, k2 has nulls and no times, and k3 is null itself and is skipped, which
  // leaves two entries.
  test::writeFile(path_,
                  "{\"k1\":{\"sessionID\":\"k1\",\"created\":\"2020-01-01T00:00:00+00:00\",\"user\":\"u\"},"
                  "\"k2\":{\"sessionID\":null,\"user\":null},\"k3\":null}");
  ::chmod(path_.c_str(), 0600);
  f.table.load(path_);
  EXPECT_EQ(f.table.size(), 2u);
  webapi::GenericResponse error;
  const auto s = f.table.check(std::string("k1"), error);
  ASSERT_TRUE(s) << "no lastUsed: the idle time starts at the load";
  EXPECT_EQ(s->created, MgmtSession::parseTime("2020-01-01T00:00:00Z"));
  const auto n = f.table.check(std::string("k2"), error);
  // k2 is found by its object key although its sessionID member is null.
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->user);
  EXPECT_FALSE(n->sessionID);

  // A file of just null counts as an empty cache: it is read without error and deleted.
  test::writeFile(path_, "null");
  ::chmod(path_.c_str(), 0600);
  Fixture g;
  g.table.load(path_);
  EXPECT_EQ(g.table.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(MgmtSessionCache, UnreadableFileIsKeptAndLogged) {
  struct Case {
    const char* text;
    mode_t mode;
    const char* why;
  } cases[] = {
      {"{\"k\":{\"sessionID\":\"k\"", 0600, "loadSessions failed"},
      {"[1,2]", 0600, "not a JSON object"},
      {"{\"k\":{\"created\":\"soon\"}}", 0600, "loadSessions failed"},
      {"{\"k\":{\"user\":5}}", 0600, "user: expected a string"},
      {"{\"k\":{\"user\":\"u\"}}", 0622, "not owned by this user alone"},
  };
  // The first four texts fail in parsing or conversion. The last is valid JSON and is refused only
  // for its mode, 0622, which lets group and others write.
  for (const auto& c : cases) {
    Fixture f;
    test::writeFile(path_, c.text);
    ::chmod(path_.c_str(), c.mode);
    f.table.load(path_);
    EXPECT_EQ(f.table.size(), 0u) << c.text;
    EXPECT_TRUE(std::filesystem::exists(path_)) << c.text << ": kept for the next start";
    EXPECT_TRUE(f.lines->has(1, "loadSessions failed")) << c.text;
    EXPECT_TRUE(f.lines->has(1, c.why)) << c.text << "\n" << f.lines->all();
    std::filesystem::remove(path_);
  }
  Fixture none;
  none.table.load(path_);
  EXPECT_FALSE(none.lines->has("SessionCacheFile found.")) << "no file, nothing to say";
}

TEST_F(MgmtSessionCache, WriteFailureIsLoggedNotThrown) {
  Fixture f;
  f.table.add("admin");
  // The parent folder does not exist. The test passes only if write returns normally and leaves a
  // log line.
  f.table.write(dir_.file("no/such/folder/cache.db"));
  EXPECT_TRUE(f.lines->has(1, "writeSessions failed"));
}

TEST(MgmtSessionTable, FullTableRefusesNewSessionsUntilSomeExpire) {
  Fixture f(60);
  for (size_t i = 0; i < MgmtSessionTable::kMaxSessions; ++i) ASSERT_TRUE(f.table.add("u"));
  EXPECT_FALSE(f.table.add("one too many"));
  // 61 s puts every entry over the 60 s limit, so the next sign-in clears the table and is left
  // alone in it.
  f.clock.advance(61s);
  EXPECT_TRUE(f.table.add("after the others expired"));
  EXPECT_EQ(f.table.size(), 1u);
}

TEST(MgmtSessionTable, ChecksSignInsAndSweepsAtOnce) {
  // With a validity of 1 s and 4 x 200 steps of 10 ms the clock covers 8 s, so sessions do expire
  // while other threads work.
  Fixture f(1);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const auto s = f.table.add("u");
        webapi::GenericResponse e;
        // The other threads may advance the clock past the limit between add and check, so a
        // refusal is allowed here and only some successes are required at the end. add itself
        // cannot be refused: each thread has at most one session in the table.
        if (f.table.check(s->sessionID, e)) ++ok;
        f.table.removeExpired();
        f.clock.advance(10ms);
        // The result is ignored because another thread's sweep may have removed the session
        // already. Either way it is gone, hence the empty table at the end.
        f.table.remove(*s->sessionID);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(f.table.size(), 0u);
}

}  // namespace
}  // namespace asx::webconsole
