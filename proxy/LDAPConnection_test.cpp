#include "proxy/LDAPConnection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/SilentListener.h"
#include "tests/support/Slapd.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using Clock = LDAPConnection::Clock;
using test::SilentListener;
using test::Slapd;

// The LDAP error of a bind, and how long it took.
std::pair<int32_t, Clock::duration> failedBind(LDAPConnection& c) {
  const auto t0 = Clock::now();
  try {
    c.bind("uid=alice,ou=people,dc=example,dc=com", "secret");
  } catch (const LDAPError& e) {
    return {e.number(), Clock::now() - t0};
  }
  ADD_FAILURE() << "the bind went through";
  return {0, Clock::now() - t0};
}

TEST(LDAPConnection, AServerThatDoesNotAnswerCostsNoMoreThanTheDeadline) {
  struct Case {
    const char* name;
    bool ldaps;
    std::chrono::milliseconds drip;  // 0: silent
    int timeoutMs;                   // network and operation time-out
    std::chrono::milliseconds request;  // the request's remaining time
    int32_t error;
    std::chrono::milliseconds expected;  // the time the bind should take
  } cases[] = {
      {"plain, no answer to the bind", false, 0ms, 600, 10s, 85, 600ms},
      {"LDAPS, no answer to the handshake", true, 0ms, 600, 10s, 81, 600ms},
      {"LDAPS, the request ends before the time-out", true, 0ms, 10000, 700ms, 81, 700ms},
      {"LDAPS, a handshake record that never ends", true, 100ms, 800, 10s, 81, 800ms},
  };
  for (const auto& c : cases) {
    SilentListener peer(c.drip);
    LDAPConnection::Options o;
    o.networkTimeoutMs = c.timeoutMs;
    o.operationTimeoutMs = c.timeoutMs;
    o.deadline = Clock::now() + c.request;
    {
      LDAPConnection conn("127.0.0.1", peer.port(), c.ldaps, o);
      const auto [error, took] = failedBind(conn);
      EXPECT_EQ(error, c.error) << c.name;
      EXPECT_GE(took, c.expected - 50ms) << c.name;
      EXPECT_LT(took, c.expected + 700ms) << c.name;
      EXPECT_EQ(peer.accepted(), 1u) << c.name;
      if (c.ldaps) {
        // The failed handshake already gave the connection up.
        EXPECT_TRUE(peer.waitAllClosed(1s)) << c.name;
        const auto [again, _] = failedBind(conn);
        EXPECT_EQ(again, 81) << c.name << ": later operations fail at once";
      }
    }
    EXPECT_TRUE(peer.waitAllClosed(1s)) << c.name;
  }
}

TEST(LDAPConnection, UnreachableServersFailAtOnce) {
  LDAPConnection::Options o;
  o.networkTimeoutMs = 3000;
  struct Case {
    const char* name;
    const char* host;
    int port;
    const char* diagnostic;
  } cases[] = {
      {"nobody listens", "127.0.0.1", test::freeTcpPort(), "Connection refused"},
      {"unknown name", "no-such-directory.invalid", 389, "Name resolution of 'no-such-directory.invalid'"},
  };
  for (const auto& c : cases) {
    LDAPConnection conn(c.host, c.port, true, o);
    const auto t0 = Clock::now();
    try {
      conn.bind("cn=x", "y");
      ADD_FAILURE() << c.name;
    } catch (const LDAPError& e) {
      EXPECT_EQ(e.number(), 81) << c.name;
      EXPECT_TRUE(e.isUnreachable());
      EXPECT_THAT(e.diagnostic(), ::testing::HasSubstr(c.diagnostic)) << c.name;
    }
    EXPECT_LT(Clock::now() - t0, 3500ms) << c.name;
  }
}

TEST(LDAPConnection, BindAndSearchOverTheOwnConnection) {
  Slapd& d = Slapd::shared();
  // "localhost" may name ::1 first, where nobody listens: the next address is tried.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    LDAPConnection conn(host, d.port(), false, {});
    conn.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
    EXPECT_TRUE(conn.bound());
    const auto entries = conn.search(Slapd::kPeople, LDAPConnection::kSubtree, "(uid=alice)", {"cn"}, 5000);
    ASSERT_EQ(entries.size(), 1u) << host;
    EXPECT_EQ(entries.front().dn, Slapd::userDn("alice"));
  }
  LDAPConnection wrong("127.0.0.1", d.port(), false, {});
  try {
    wrong.bind(Slapd::userDn("alice"), "wrong");
    ADD_FAILURE();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 49);
  }
  // The connection stays usable after a rejected bind.
  wrong.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  EXPECT_EQ(wrong.search(Slapd::kPeople, LDAPConnection::kOneLevel, "(uid=alice)", {"cn"}, 5000).size(), 1u);
  // A request with no time left asks nothing.
  LDAPConnection::Options late;
  late.deadline = Clock::now() - 1ms;
  LDAPConnection none("127.0.0.1", d.port(), false, late);
  try {
    none.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
    ADD_FAILURE();
  } catch (const LDAPError& e) {
    EXPECT_TRUE(e.isUnreachable());
  }
}


// Searches sent together come back each with its own entries, in order; the
// first failure stops the walk and the connection is not kept.
TEST(LDAPConnection, SearchesSentTogetherAnswerInOrder) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  using R = LDAPConnection::SearchRequest;
  const std::vector<R> three{{Slapd::kPeople, LDAPConnection::kSubtree, "(uid=grace)", {"cn"}},
                             {Slapd::kPeople, LDAPConnection::kSubtree, "(uid=nobody-here)", {"cn"}},
                             {Slapd::kPeople, LDAPConnection::kSubtree, "(|(uid=alice)(uid=henry))", {"cn"}}};
  std::vector<std::string> steps;
  c.searchMany(
      three, [] { return 5000; }, [&](size_t i) { steps.push_back("before " + std::to_string(i)); },
      [&](size_t i, std::vector<LDAPEntry> entries) {
        std::string line = "after " + std::to_string(i) + ":";
        for (const auto& e : entries) line += " " + e.dn;
        steps.push_back(line);
      });
  EXPECT_THAT(steps, ::testing::ElementsAre("before 0", "after 0: " + Slapd::userDn("grace"), "before 1", "after 1:",
                                            "before 2", ::testing::StartsWith("after 2: ")));
  EXPECT_THAT(steps.back(), ::testing::HasSubstr(Slapd::userDn("henry")));
  EXPECT_TRUE(c.reusable());
  // The connection goes on answering single searches.
  EXPECT_EQ(c.search(Slapd::kPeople, LDAPConnection::kSubtree, "(uid=alice)", {"cn"}, 5000).size(), 1u);

  const std::vector<R> middleFails{three[0], {"ou=missing,dc=example,dc=com", LDAPConnection::kSubtree, "(cn=*)", {}},
                                   three[2]};
  steps.clear();
  try {
    c.searchMany(
        middleFails, [] { return 5000; }, [&](size_t i) { steps.push_back("before " + std::to_string(i)); },
        [&](size_t i, std::vector<LDAPEntry>) { steps.push_back("after " + std::to_string(i)); });
    ADD_FAILURE() << "a search under a missing base went through";
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 32);
  }
  EXPECT_THAT(steps, ::testing::ElementsAre("before 0", "after 0", "before 1"));
  EXPECT_FALSE(c.reusable()) << "a search is still outstanding";

  // No time left: nothing is asked, the first step is still told.
  LDAPConnection late("127.0.0.1", d.port(), false, {});
  late.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  steps.clear();
  try {
    late.searchMany(
        three, [] { return 0; }, [&](size_t i) { steps.push_back("before " + std::to_string(i)); },
        [&](size_t, std::vector<LDAPEntry>) { steps.push_back("after"); });
    ADD_FAILURE();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 85);
  }
  EXPECT_THAT(steps, ::testing::ElementsAre("before 0"));
}

TEST(LDAPConnection, SearchesSentTogetherNeedTheRequestsOwnBind) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  c.reuse({});
  EXPECT_THROW(c.searchMany({{Slapd::kPeople, LDAPConnection::kSubtree, "(uid=grace)", {"cn"}}}, [] { return 5000; },
                            [](size_t) {}, [](size_t, std::vector<LDAPEntry>) { ADD_FAILURE(); }),
               Error);
}

// The socket shows the server's end within a second.
bool closesSoon(const LDAPConnection& c) {
  for (int i = 0; i < 100 && c.idleAndOpen(); ++i) std::this_thread::sleep_for(10ms);
  return !c.idleAndOpen();
}

// A connection kept for another request: the new request's own bind comes
// first, whatever the connection was bound as before.
TEST(LDAPConnection, AKeptConnectionServesNothingBeforeItsNewBind) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  c.reuse({});
  auto read = [&] { return c.search(Slapd::kPeople, LDAPConnection::kOneLevel, "(uid=grace)", {"cn"}, 5000); };
  EXPECT_THROW(read(), Error) << "still bound as alice: no read for the next request";
  EXPECT_THROW(c.modify(Slapd::userDn("alice"), {{LDAPConnection::ModOp::Replace, "description", {"x"}}}, 5000),
               Error);
  EXPECT_THROW(c.bind(Slapd::userDn("grace"), "wrong"), LDAPError);
  EXPECT_FALSE(c.bound());
  EXPECT_EQ(c.boundDN(), "");
  EXPECT_THROW(read(), Error) << "a failed bind is no bind of the request";
  c.bind(Slapd::userDn("grace"), Slapd::kUserPassword);
  EXPECT_EQ(c.boundDN(), Slapd::userDn("grace"));
  EXPECT_EQ(read().size(), 1u);
  EXPECT_TRUE(c.reusable());
  EXPECT_TRUE(c.idleAndOpen());
}

TEST(LDAPConnection, AKeptConnectionTakesTheNewRequestsLimits) {
  Slapd& d = Slapd::shared();
  LDAPConnection c("127.0.0.1", d.port(), false, {});
  c.bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  LDAPConnection::Options late;
  late.deadline = Clock::now() - 1ms;
  c.reuse(late);
  const auto t0 = Clock::now();
  try {
    c.bind(Slapd::userDn("grace"), Slapd::kUserPassword);
    ADD_FAILURE() << "a request with no time left asks nothing";
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 85);
  }
  EXPECT_LT(Clock::now() - t0, 100ms);
}

// The directory ends its connections (here: a restart) while they are kept.
TEST(LDAPConnection, AKeptConnectionClosedByTheServerBindsOnANewOne) {
  Slapd d;
  LDAPConnection kept("127.0.0.1", d.port(), false, {});
  LDAPConnection plain("127.0.0.1", d.port(), false, {});
  for (LDAPConnection* c : {&kept, &plain}) c->bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  EXPECT_TRUE(kept.idleAndOpen());
  d.restart();
  EXPECT_TRUE(closesSoon(kept));
  kept.reuse({});
  kept.bind(Slapd::userDn("grace"), Slapd::kUserPassword);
  EXPECT_EQ(kept.search(Slapd::userDn("grace"), LDAPConnection::kBase, "(objectClass=*)", {"cn"}, 5000).size(), 1u);
  // Without reuse the lost connection is an error, as it always was.
  try {
    plain.bind(Slapd::userDn("grace"), Slapd::kUserPassword);
    ADD_FAILURE() << "a lost connection of the same request is not made again";
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 81);
  }
}

}  // namespace
}  // namespace asx
