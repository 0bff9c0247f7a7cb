// The Quorin program against slow and numerous clients, with its descriptor
// limit lowered: real logons still get their verdicts while clients that send
// a byte now and then, before the TLS handshake or inside the request, are
// cut off. Figures (latency, CPU, memory) are measured by bench/slow_clients_load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/log/Log.h"
#include "common/token/SyncClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LimitedQuorin.h"
#include "tests/support/Slapd.h"
#include "tests/support/SlowClients.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;

constexpr int kFileLimit = 256;
constexpr int kRcvTimeout = 2;  // seconds

TEST(SlowClients, RealLogonsAreAnsweredWhileDrippingClientsAreCutOff) {
  Slapd d;
  LimitedQuorinOptions options;
  options.fileLimit = kFileLimit;
  options.rcvTimeoutSeconds = kRcvTimeout;
  LimitedQuorin svc(d, options);
  ASSERT_TRUE(svc.ready()) << svc.log() << svc.quorin->output();
  const TestPki& pki = TestPki::shared();
  // Far more clients than the descriptor limit allows, coming back when cut off.
  SlowClientOptions before;
  before.port = svc.port;
  before.count = 300;
  // Each piece comes well within the idle time-out of a read: only the deadlines end them.
  before.interval = std::chrono::milliseconds(1000);
  before.reconnect = true;
  before.rampUp = std::chrono::seconds(1);
  // The pace of the reconnects sets how long a place lasts: with C clients
  // coming back d after each cut over N places, a connection lives about
  // N*d/(C-N) before a newcomer takes it (here N is about 90 of C = 360).
  // A real client that pauses longer than that between two steps of its
  // logon (its own process waiting for a processor on a busy machine) is
  // then rightly the idlest and cut off like the drippers: with d = 100 ms a
  // place lasted about 35 ms, with d = 1 s a third of a second, which a real
  // client of a sanitizer build beside three others still overran now and
  // then. With d = 4 s it lasts over a second.
  before.reconnectDelay = std::chrono::milliseconds(4000);
  SlowClientOptions inside = before;
  inside.count = 60;
  inside.phase = SlowClientOptions::Phase::Request;
  inside.p12 = pki.clientP12();
  inside.p12Password = pki.password();
  inside.caFile = pki.caPem();
  inside.declaredBody = 16 * 1024 * 1024;
  inside.bytesPerSend = 64;
  SlowClients dripBefore(before), dripInside(inside);

  int logons = 0, answered = 0;
  std::string failures;
  // The drip's time, long enough for every client to come back after a cut
  // (reconnectDelay) and be cut again, and at least a dozen logons, however
  // slowly the machine serves them.
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(3 * kRcvTimeout + 2) + 2 * before.reconnectDelay;
  int maxFiles = 0;
  int64_t slowestLogonMs = 0;
  while ((std::chrono::steady_clock::now() < until || logons < 12) &&
         std::chrono::steady_clock::now() < start + std::chrono::seconds(120)) {
    ++logons;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string failure = svc.logon();
    slowestLogonMs = std::max<int64_t>(
        slowestLogonMs,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    answered += failure.empty() ? 1 : 0;
    if (!failure.empty())
      failures += "logon " + std::to_string(logons) + " at " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t0 - start).count()) +
                  " ms: " + failure + "\n";
    maxFiles = std::max(maxFiles, sampleProcess(svc.quorin->pid()).openFiles);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  dripBefore.stop();
  dripInside.stop();
  EXPECT_EQ(answered, logons) << "every real logon got its verdict:\n" << failures << svc.log();
  EXPECT_GE(logons, 12);
  EXPECT_LE(maxFiles, kFileLimit);
  for (const SlowClients* drip : {&dripBefore, &dripInside}) {
    const SlowClients::Stats s = drip->stats();
    SCOPED_TRACE(drip == &dripBefore ? "before the handshake" : "inside the request");
    ASSERT_FALSE(s.cutAfterMs.empty());
    EXPECT_GT(static_cast<int>(s.cutAfterMs.size()), drip == &dripBefore ? before.count : inside.count)
        << "every client was cut off at least once";
    // The handshake deadline and, after it, the request deadline: never later
    // than both, with generous slack (a loaded machine serves deadlines late
    // too), plus what a busy machine adds to serving a connection (the
    // slowest real logon: accept, thread start, handshake).
    EXPECT_LE(*std::max_element(s.cutAfterMs.begin(), s.cutAfterMs.end()),
              2 * kRcvTimeout * 1000 + 3000 + slowestLogonMs)
        << "slowest real logon: " << slowestLogonMs << " ms";
  }
  EXPECT_TRUE(svc.quorin->running()) << svc.quorin->output();
  const std::string log = svc.log();
  EXPECT_THAT(log, HasSubstr("maxClientConnections 1000 lowered to "));
  EXPECT_THAT(log, HasSubstr("Connection limit of "));
}

}  // namespace
}  // namespace asx::test
