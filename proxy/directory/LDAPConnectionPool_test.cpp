/*
 * Checks against a running test directory which connections the pool keeps, hands out again or
 * closes. A typical test leases a connection, binds on it and lets the lease end, then reads
 * idleCount(), opened() and reused() to see what became of it. The inner braces matter: a
 * connection goes back only when its lease is destroyed, so a count taken inside the block would
 * still miss it. Tests that count the directory's log lines or restart it start a Slapd of their
 * own; the others use the shared one.
 */
#include "proxy/directory/LDAPConnectionPool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "proxy/config/APXConfigLDAP.h"
#include "tests/support/SilentListener.h"
#include "tests/support/Slapd.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using test::Slapd;
using Kind = LDAPConnectionPool::Kind;

// The administrator is the system user here, so a System connection bound as Slapd::kAdminDn meets
// the pool's condition for being kept.
APXConfigLDAP directory(int port) {
  APXConfigLDAP s;
  s.hostname = "127.0.0.1";
  s.port = static_cast<uint32_t>(port);
  s.systemUserDN = Slapd::kAdminDn;
  s.systemUserPassword = Slapd::kAdminPassword;
  return s;
}

// The deadline is fixed when this is called, 20 s ahead, so each lease asks for fresh options
// instead of sharing one object across a long test.
LDAPConnection::Options options(int timeoutMs = 5000) {
  LDAPConnection::Options o;
  o.networkTimeoutMs = o.operationTimeoutMs = timeoutMs;
  o.deadline = LDAPConnection::Clock::now() + 20s;
  return o;
}

// Polls for about 2 s (200 waits of 10 ms) plus the time done() itself takes. The last call
// catches a change that came during the final wait.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(LDAPConnectionPool, KeepsConnectionsPerServerAndKind) {
  Slapd& d = Slapd::shared();
  LDAPConnectionPool pool;
  const APXConfigLDAP server = directory(d.port());
  LDAPConnection* first = nullptr;
  {
    auto c = pool.lease(server, Kind::Bind, options());
    c->bind(Slapd::userDn("alice"), Slapd::kUserPassword);
    EXPECT_FALSE(c.reused());
    // Kept only to compare addresses: once the lease ends, the pool owns the connection.
    first = &*c;
  }
  EXPECT_EQ(pool.idleCount(), 1u);
  {
    auto c = pool.lease(server, Kind::Bind, options());
    c->bind(Slapd::userDn("grace"), Slapd::kUserPassword);
    EXPECT_TRUE(c.reused());
    EXPECT_EQ(&*c, first);
    EXPECT_EQ(pool.idleCount(), 0u) << "a leased connection is nobody else's";
  }
  {
    // A user's connection never serves the system user's searches.
    auto c = pool.lease(server, Kind::System, options());
    c->bind(server.systemUserDN, server.systemUserPassword);
    EXPECT_FALSE(c.reused());
  }
  {
    APXConfigLDAP tls = server;
    tls.sslMode = 1;
    auto c = pool.lease(tls, Kind::Bind, options());
    // A lease takes its connection at the first use, so without this call nothing would be opened
    // for the second server.
    c.get();
    EXPECT_FALSE(c.reused()) << "another server";
  }
  // Three connections were opened: the first Bind one, the System one and the one for the TLS
  // settings. The last never carried an operation and is not among the two kept.
  EXPECT_EQ(pool.idleCount(), 2u);
  EXPECT_EQ(pool.opened(), 3u);
}

TEST(LDAPConnectionPool, KeepsOnlyConnectionsInAKnownState) {
  Slapd& d = Slapd::shared();
  const APXConfigLDAP server = directory(d.port());
  test::SilentListener silent(0ms);
  APXConfigLDAP silentServer = directory(silent.port());
  // kept is the idle count expected after use has run and the lease has ended. A rejected bind
  // counts differently by kind: it is an answer, so a Bind connection stays for the next request's
  // own bind, while a System connection is no longer bound as the system user and goes.
  struct Case {
    const char* name;
    Kind kind;
    std::function<void(LDAPConnectionPool::Lease&)> use;
    size_t kept;
  } cases[] = {
      {"a rejected user bind (the connection is anonymous again)", Kind::Bind,
       [](auto& c) { EXPECT_THROW(c->bind(Slapd::userDn("alice"), "wrong"), LDAPError); }, 1},
      {"the user read the directory after its bind", Kind::Bind,
       [](auto& c) {
         c->bind(Slapd::userDn("alice"), Slapd::kUserPassword);
         c->search(Slapd::kPeople, LDAPConnection::kOneLevel, "(uid=alice)", {"cn"}, 5000);
       },
       1},
      {"closed", Kind::Bind,
       [](auto& c) {
         c->bind(Slapd::userDn("alice"), Slapd::kUserPassword);
         c->close();
       },
       0},
      {"a system connection bound as a user", Kind::System,
       [](auto& c) { c->bind(Slapd::userDn("alice"), Slapd::kUserPassword); }, 0},
      {"a system connection whose bind was rejected", Kind::System,
       [](auto& c) { EXPECT_THROW(c->bind(Slapd::kAdminDn, "wrong"), LDAPError); }, 0},
      {"a system connection bound as the system user", Kind::System,
       [](auto& c) { c->bind(Slapd::kAdminDn, Slapd::kAdminPassword); }, 1},
  };
  for (const auto& c : cases) {
    // A new pool for each case, so the count can only come from that case's connection.
    LDAPConnectionPool pool;
    {
      auto l = pool.lease(server, c.kind, options());
      c.use(l);
    }
    EXPECT_EQ(pool.idleCount(), c.kept) << c.name;
  }
  {
    // No answer came: what the server made of the bind is unknown.
    LDAPConnectionPool pool;
    {
      // The short time-out keeps the wait for an answer that never comes at about 300 ms instead
      // of 5 s.
      auto l = pool.lease(silentServer, Kind::Bind, options(300));
      EXPECT_THROW(l->bind(Slapd::userDn("alice"), Slapd::kUserPassword), LDAPError);
    }
    EXPECT_EQ(pool.idleCount(), 0u) << "an unanswered bind";
  }
  {
    // A lease that was never used takes and opens nothing.
    LDAPConnectionPool pool;
    { auto l = pool.lease(server, Kind::Bind, options()); }
    EXPECT_EQ(pool.opened(), 0u);
  }
}

TEST(LDAPConnectionPool, NeverHandsOneConnectionToTwoRequests) {
  Slapd& d = Slapd::shared();
  LDAPConnectionPool pool;
  const APXConfigLDAP server = directory(d.port());
  const char* users[] = {"alice", "grace", "henry"};
  std::mutex m;
  std::set<LDAPConnection*> held;
  // The threads only count what went wrong; the expectations run on the main thread after every
  // join.
  std::atomic<int> shared{0}, wrong{0};
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Consecutive requests of a thread change the user: thread 1 binds as grace, henry, alice
        // and so on. A reused connection thus often has to change its identity, which the search
        // below would show if it failed.
        const std::string user = users[(t + i) % 3];
        auto c = pool.lease(server, Kind::Bind, options());
        c->bind(Slapd::userDn(user), Slapd::kUserPassword);
        {
          std::lock_guard<std::mutex> g(m);
          // The insert fails when another thread holds the same connection at this moment.
          if (!held.insert(&*c).second) ++shared;
        }
        // Read as the user bound: the entry found is the user's own.
        const auto entries = c->search(Slapd::userDn(user), LDAPConnection::kBase, "(objectClass=*)", {"uid"}, 5000);
        if (entries.size() != 1 || entries.front().dn != Slapd::userDn(user)) ++wrong;
        {
          // The address must leave the set before the lease ends with this iteration. Otherwise
          // another thread could be given the connection and find its address still listed, a
          // false alarm.
          std::lock_guard<std::mutex> g(m);
          held.erase(&*c);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(pool.opened(), static_cast<uint64_t>(kThreads)) << "at most one connection per concurrent request";
  EXPECT_EQ(pool.idleCount(), pool.opened());
}

// A System connection goes on as the system user, within the bind age and
// with the same password only; a user's bind never goes on.
TEST(LDAPConnectionPool, OnlyTheSystemUserGoesOnWithoutABind) {
  // Set before d is constructed, so the variable is in place when this directory starts.
  test::ScopedEnv stats("SLAPD_STATS", "1");
  Slapd d;
  const APXConfigLDAP server = directory(d.port());
  // The idle time-out stays at its full length, so within this test only the 400 ms bind age
  // decides whether a connection may go on.
  LDAPConnectionPool pool(LDAPConnectionPool::kIdleTimeout, 400ms);
  // The directory's own start binds as the administrator too.
  const int started = d.loggedLines(Slapd::bindLine(Slapd::kAdminDn));
  // Searches without binding first, so it works only on a connection that was bound or carried on
  // for this request, and throws otherwise.
  auto read = [](LDAPConnectionPool::Lease& c) {
    return c->search(Slapd::kPeople, LDAPConnection::kOneLevel, "(uid=grace)", {"cn"}, 5000).size();
  };
  {
    auto c = pool.lease(server, Kind::System, options());
    EXPECT_FALSE(c->carryOn(Slapd::kAdminDn, Slapd::kAdminPassword)) << "a new connection is not bound yet";
    c->bind(Slapd::kAdminDn, Slapd::kAdminPassword);
  }
  // The refused cases come first on purpose: the later ones show that neither a refused carryOn
  // nor the failed read costs the connection its place in the pool or its system bind. The last
  // case shows that going on is not limited to one request.
  struct Case {
    const char* name;
    std::string dn, password;
    bool carried;
  } cases[] = {
      {"another password", Slapd::kAdminDn, "other", false},
      {"another DN", Slapd::userDn("alice"), Slapd::kAdminPassword, false},
      {"the system user", Slapd::kAdminDn, Slapd::kAdminPassword, true},
      {"the system user again", Slapd::kAdminDn, Slapd::kAdminPassword, true},
  };
  for (const auto& k : cases) {
    auto c = pool.lease(server, Kind::System, options());
    // This call is the lease's first use and takes the connection, so reused() has a meaning only
    // after it.
    EXPECT_EQ(c->carryOn(k.dn, k.password), k.carried) << k.name;
    EXPECT_TRUE(c.reused()) << k.name;
    if (k.carried)
      EXPECT_EQ(read(c), 1u) << k.name;
    else
      EXPECT_THROW(read(c), Error) << k.name << ": nothing read before the request's own bind";
  }
  // Five leases so far, but one bind: the first lease's.
  EXPECT_EQ(d.loggedLines(Slapd::bindLine(Slapd::kAdminDn)), started + 1);
  // 450 ms is past the 400 ms age, whatever time the cases above took.
  std::this_thread::sleep_for(450ms);
  {
    auto c = pool.lease(server, Kind::System, options());
    EXPECT_FALSE(c->carryOn(Slapd::kAdminDn, Slapd::kAdminPassword)) << "past the bind age";
    c->bind(Slapd::kAdminDn, Slapd::kAdminPassword);
  }
  {
    auto c = pool.lease(server, Kind::System, options());
    EXPECT_TRUE(c->carryOn(Slapd::kAdminDn, Slapd::kAdminPassword)) << "the age counts from the last bind";
    // A failed bind ends what could go on.
    EXPECT_THROW(c->bind(Slapd::kAdminDn, "wrong"), LDAPError);
  }
  EXPECT_EQ(pool.idleCount(), 0u);
  // Three binds since the start: the first lease's, the one after the age ran out, and the one
  // with the wrong password, which the directory logs too.
  EXPECT_EQ(d.loggedLines(Slapd::bindLine(Slapd::kAdminDn)), started + 3);

  // Bind connections: every request binds, even as the same user with the same password.
  APXConfigLDAP sameDn = server;
  // Alice is made the system user of this configuration, so a matching DN alone would let her go
  // on. That it does not shows that the connection's kind decides.
  sameDn.systemUserDN = Slapd::userDn("alice");
  { pool.lease(sameDn, Kind::Bind, options())->bind(Slapd::userDn("alice"), Slapd::kUserPassword); }
  ASSERT_EQ(pool.idleCount(), 1u);
  for (int i = 0; i < 2; ++i) {
    auto c = pool.lease(sameDn, Kind::Bind, options());
    EXPECT_FALSE(c->carryOn(Slapd::userDn("alice"), Slapd::kUserPassword));
    EXPECT_TRUE(c.reused());
    EXPECT_THROW(read(c), Error);
    c->bind(Slapd::userDn("alice"), Slapd::kUserPassword);
  }
  // One bind from the lease before the loop and one from each of its two rounds.
  EXPECT_EQ(d.loggedLines(Slapd::bindLine(Slapd::userDn("alice"))), 3);
  // Without a pool nothing is kept, so nothing goes on.
  auto alone = LDAPConnectionPool::lease(nullptr, server, Kind::System, options());
  alone->bind(Slapd::kAdminDn, Slapd::kAdminPassword);
  EXPECT_FALSE(alone->carryOn(Slapd::kAdminDn, Slapd::kAdminPassword));
}

TEST(LDAPConnectionPool, KeepsAtMostTheBoundAndExpiresIdleConnections) {
  Slapd& d = Slapd::shared();
  const APXConfigLDAP server = directory(d.port());
  {
    LDAPConnectionPool pool;
    std::vector<LDAPConnectionPool::Lease> leases;
    // All 67 leases are out at the same time, so none can reuse another's connection. Giving them
    // back leaves 64 idle and closes three.
    for (size_t i = 0; i < LDAPConnectionPool::kMaxIdle + 3; ++i) {
      leases.push_back(pool.lease(server, Kind::Bind, options()));
      leases.back()->bind(Slapd::userDn("grace"), Slapd::kUserPassword);
    }
    leases.clear();
    EXPECT_EQ(pool.idleCount(), LDAPConnectionPool::kMaxIdle);
  }
  LDAPConnectionPool pool(150ms);
  {
    auto c = pool.lease(server, Kind::Bind, options());
    c->bind(Slapd::userDn("grace"), Slapd::kUserPassword);
  }
  EXPECT_EQ(pool.idleCount(), 1u);
  // No lease is taken while this waits, so only the pool's own sweeper thread can bring the count
  // to zero.
  EXPECT_TRUE(eventually([&] { return pool.idleCount() == 0; })) << "closed without another request";
  auto c = pool.lease(server, Kind::Bind, options());
  c->bind(Slapd::userDn("grace"), Slapd::kUserPassword);
  EXPECT_FALSE(c.reused());
}

TEST(LDAPConnectionPool, ClearDropsKeptAndLeasedConnections) {
  Slapd& d = Slapd::shared();
  LDAPConnectionPool pool;
  const APXConfigLDAP server = directory(d.port());
  { pool.lease(server, Kind::Bind, options())->bind(Slapd::userDn("grace"), Slapd::kUserPassword); }
  // Takes the only kept connection, so the next lease has to open a second one, which is then the
  // idle one that clear() finds.
  auto out = pool.lease(server, Kind::Bind, options());
  out->bind(Slapd::userDn("alice"), Slapd::kUserPassword);  // the kept one
  { pool.lease(server, Kind::Bind, options())->bind(Slapd::userDn("grace"), Slapd::kUserPassword); }
  EXPECT_EQ(pool.idleCount(), 1u);
  pool.clear();
  EXPECT_EQ(pool.idleCount(), 0u);
  // The lease was taken under the generation before clear(), so its connection is closed although
  // it is open and answered its last bind.
  out.reset();
  EXPECT_EQ(pool.idleCount(), 0u) << "leased before the clear: closed when given back";
  auto next = pool.lease(server, Kind::Bind, options());
  next->bind(Slapd::userDn("grace"), Slapd::kUserPassword);
  EXPECT_FALSE(next.reused());
}

TEST(LDAPConnectionPool, ARestartedDirectoryGetsNewConnections) {
  Slapd d;
  LDAPConnectionPool pool;
  const APXConfigLDAP server = directory(d.port());
  for (Kind kind : {Kind::System, Kind::Bind}) {
    auto c = pool.lease(server, kind, options());
    c->bind(Slapd::kAdminDn, Slapd::kAdminPassword);
  }
  EXPECT_EQ(pool.idleCount(), 2u);
  // Both idle connections are now closed on the server's side while the pool still holds them; the
  // next leases have to notice.
  d.restart();
  for (Kind kind : {Kind::System, Kind::Bind}) {
    auto c = pool.lease(server, kind, options());
    c->bind(Slapd::kAdminDn, Slapd::kAdminPassword);
    EXPECT_FALSE(c.reused()) << "the closed ones were dropped before the request saw them";
    EXPECT_EQ(c->search(Slapd::kPeople, LDAPConnection::kOneLevel, "(uid=grace)", {"cn"}, 5000).size(), 1u);
  }
}

TEST(LDAPConnectionPool, WithoutAPoolEachLeaseIsANewConnection) {
  Slapd& d = Slapd::shared();
  const APXConfigLDAP server = directory(d.port());
  // The second round is the one that tells: a connection kept from the first would show as reused.
  for (int i = 0; i < 2; ++i) {
    auto c = LDAPConnectionPool::lease(nullptr, server, Kind::Bind, options());
    c->bind(Slapd::userDn("grace"), Slapd::kUserPassword);
    EXPECT_FALSE(c.reused());
  }
}

}  // namespace
}  // namespace asx
