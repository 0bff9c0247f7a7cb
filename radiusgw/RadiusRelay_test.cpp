/*
 * Drives the relay end to end over loopback UDP: a client socket sends to a running listener, a
 * fake upstream socket receives what the gateway forwards, and the tests compare octets at both
 * ends. The recorder `rec` is both evidence and synchronisation, because the relay runs outside
 * the test's thread and a log line tells when it has reached a given point. Configuration and
 * `port` are set before the listener starts. Silence is shown either by a short receive that comes
 * back empty or by a later valid datagram being the first to arrive.
 */
#include "radiusgw/RadiusRelay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "radiusgw/BH.h"
#include "radiusgw/RadiusGateway.h"
#include "radiusgw/RadiusPacket.h"
#include "radiusgw/RadiusTestSupport.h"
#include "radiusgw/RadiusWorkerAcctPTDirect.h"
#include "radiusgw/RadiusWorkerPTDirect.h"
#include "radiusgw/Utils.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using namespace NaxRadius;
using NaxRadiusGateway::Config;
using radiustest::ListenerTest;
using radiustest::SharedRecorder;
using radiustest::text;
using radiustest::UdpClient;

const std::string kSecret = "relay-secret";
// Fixed rather than random, so the encoded packets have the same octets on each run.
const Authenticator kAuth = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};


// A listener whose datagrams go to a fake upstream server on 127.0.0.1.
class RelayTest : public ListenerTest {
 protected:
  // The two upstream sockets are members and so exist before this body runs; their local ports can
  // go straight into the configuration.
  RelayTest() {
    cfg.sharedSecret = kSecret;
    cfg.mode = 2;
    cfg.modePTHost = "127.0.0.1";
    cfg.modePTPort = static_cast<uint32_t>(upstream.localPort());
    cfg.modePTPortAcct = static_cast<uint32_t>(upstreamAcct.localPort());
  }
  // Stops the listener while `upstream` and `upstreamAcct` are still open, since members are
  // destroyed after this body.
  ~RelayTest() override { stopListener(); }
  // factory empty: the gateway's standard choice by mode.
  void start(bool auth, RadiusListener::WorkerFactory factory = {}) {
    startListener(auth, factory ? factory : RadiusGateway::standardWorkers());
  }
  // The Message-Authenticator is computed over the whole packet, so it is set last; an attribute
  // or authenticator changed afterwards would make it fail to verify. Its last position also lets
  // a test spoil it by altering the final octet.
  static std::string accessRequest(uint8_t id) {
    RadiusPacket p(RadiusCode::ACCESS_REQUEST, id);
    p.SetAuthenticator(kSecret, kAuth);
    p.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("bob")));
    p.SetMessageAuthenticator(kSecret, std::nullopt);
    return text(p.encoded());
  }

  // Sends datagram and expects the upstream server (peer) to see it unchanged.
  void expectRelayed(UdpClient& client, const std::string& datagram, UdpClient& peer) {
    // A failed `ASSERT_TRUE` below leaves only this helper; the calling test carries on.
    client.sendTo(port, datagram);
    auto got = peer.receiveFrom();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, datagram);
  }

  // Separate sockets for the two ports, so the one that receives a datagram shows which port the
  // relay chose.
  UdpClient upstream, upstreamAcct;
};

TEST_F(RelayTest, DirectRelaysPassDatagramAndAnswerUnchanged) {
  RadiusPacket accept(RadiusCode::ACCESS_ACCEPT, 0);
  accept.SetAuthenticator(kSecret, kAuth);
  struct Case {
    uint32_t mode;
    bool auth;
    std::string answer;
    const char* start;
    const char* end;
  };
  // Authentication is paired with mode 2 only, accounting with modes 1 and 2. The ten-octet answer
  // is shorter than the 20-octet RADIUS header, so it cannot parse.
  const Case cases[] = {
      {2, true, text(accept.encoded()), "RadiusWorkerPTDirect started for client ", "RadiusWorker done for client "},
      // An answer that does not parse still reaches the client, after the level-3 line.
      {2, true, "0123456789", "RadiusWorkerPTDirect started for client ", "RadiusWorker done for client "},
      {2, false, text(accept.encoded()), "RadiusWorkerAcctPTDirect started for client ",
       "RadiusWorkerAcctPTDirect done for client "},
      {1, false, text(accept.encoded()), "RadiusWorkerAcctPTDirect started for client ",
       "RadiusWorkerAcctPTDirect done for client "},
  };
  uint8_t id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << k.mode << " auth " << k.auth << " answer " << k.answer.size());
    cfg.mode = k.mode;
    port = test::freeUdpPort();
    start(k.auth);
    UdpClient client;
    const std::string sent = accessRequest(++id);
    client.sendTo(port, sent);
    UdpClient& peer = k.auth ? upstream : upstreamAcct;
    auto got = peer.receiveFrom();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, sent);
    // `got->second` is the address of the relay's socket for this one exchange. The answer has to
    // leave from `peer` itself, because that socket is connected and the kernel drops datagrams
    // from other sources.
    peer.sendTo(got->second, k.answer);
    auto back = client.receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k.answer);
    const std::string me = "127.0.0.1:" + std::to_string(client.localPort());
    EXPECT_TRUE(rec->waitFor(7, k.start + me));
    EXPECT_TRUE(rec->waitFor(7, k.end + me));
    // Only "0123456789" is ten octets long, so that case expects one line from dumping the answer
    // and the others expect none.
    EXPECT_EQ(rec->count("The received packet is not valid!"), k.answer.size() == 10 ? 1u : 0u);
    stopListener();  // the next case binds the same port
  }
}

TEST_F(RelayTest, DatagramsThatDoNotParseAreNotForwarded) {
  start(true);
  UdpClient client;
  client.sendTo(port, "0123456789");
  EXPECT_TRUE(rec->waitFor(3, "The received packet is not valid!"));
  // A rejected datagram still gets its end line, unlike one that was forwarded and left
  // unanswered.
  EXPECT_TRUE(rec->waitFor(7, "RadiusWorker done for client "));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec->count("C->F"), 0u);
  // Nothing reached the upstream server: the next datagram it sees is the valid one.
  expectRelayed(client, accessRequest(3), upstream);
}

TEST_F(RelayTest, NoAnswerFromUpstreamMeansReceiveTimeoutOrFailedAndNoAnswer) {
  UdpClient closed;
  // Read now, because the closed-port case replaces this socket and the number is still needed for
  // the configuration and the expected log text.
  const int closedPort = closed.localPort();
  struct Case {
    const char* name;
    bool auth;
    uint32_t upstreamPort;
    const char* line;  // the level-1 line that says why
  };
  // An `upstreamPort` of 0 marks the closed-port case and is replaced by `closedPort` in the loop.
  const Case cases[] = {{"silent", true, cfg.modePTPort, "Receive timeout"},
                        {"silent accounting", false, cfg.modePTPortAcct, "Receive timeout"},
                        // The ICMP error of the closed port is no time-out: it says so, with its reason.
                        {"closed port", true, 0, "Receive failed: "}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cfg.modePTPort = k.upstreamPort ? k.upstreamPort : static_cast<uint32_t>(closedPort);
    if (!k.upstreamPort) closed = UdpClient();  // frees the port: the upstream answers with ICMP
    port = test::freeUdpPort();
    // Builds the workers by hand to shorten their wait to 300 ms. `std::function` needs a copyable
    // callable, which the shared pointer provides whatever `RadiusRequest` allows. Each returned
    // function may run once only, as it moves the request out.
    start(k.auth, [](RadiusRequest r) -> std::function<void()> {
      auto sp = std::make_shared<RadiusRequest>(std::move(r));
      return [sp] {
        if (sp->auth) {
          RadiusWorkerPTDirect w(std::move(*sp));
          w.receiveTimeout = 300ms;
          w.run();
        } else {
          RadiusWorkerAcctPTDirect w(std::move(*sp));
          w.receiveTimeout = 300ms;
          w.run();
        }
      };
    });
    // Baselines taken before sending, so the checks below count only what this request adds.
    const size_t timeouts = rec->count("Receive timeout"), failures = rec->count("Receive failed");
    UdpClient client;
    client.sendTo(port, accessRequest(5));
    EXPECT_TRUE(rec->waitFor(1, k.line)) << rec->all();
    if (k.upstreamPort) {
      EXPECT_EQ(rec->count("Receive timeout"), timeouts + 1);
      EXPECT_EQ(rec->count("Receive failed"), failures);
    } else {
      // The send itself succeeds; the refusal comes back afterwards, wakes `poll` and is returned
      // by `recv`. Hence the text starts with "recv from" rather than "poll from" or "send".
      EXPECT_THAT(rec->all(), testing::HasSubstr("recv from 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused"));
      EXPECT_EQ(rec->count("Receive timeout"), timeouts);
    }
    // Without an answer `relayDirect` returns before its end line. The shared part of both
    // workers' end texts is searched, so one check serves both.
    EXPECT_EQ(rec->count("done for client 127.0.0.1:" + std::to_string(client.localPort())), 0u);
    EXPECT_FALSE(client.receiveFrom(50ms));
    stopListener();  // the next case binds the same port
  }
}

TEST_F(RelayTest, RequiredMessageAuthenticatorIsCheckedBeforeRelaying) {
  cfg.requireMessageAuthenticator = 1;
  RadiusPacket bare(RadiusCode::ACCESS_REQUEST, 7);
  bare.SetAuthenticator(kSecret, kAuth);
  bare.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("bob")));
  std::string forged = accessRequest(8);
  // Flipping one bit keeps the length and attribute layout intact, so the packet still parses and
  // is turned away by the verification, not by the validity check.
  forged.back() ^= 0x01;  // inside the Message-Authenticator, the last attribute
  start(true);
  UdpClient client;
  client.sendTo(port, text(bare.encoded()));
  EXPECT_TRUE(rec->waitFor(3, "Request without a Message-Authenticator from "));
  client.sendTo(port, forged);
  EXPECT_TRUE(rec->waitFor(3, "does not match: discarded"));
  // Both discard lines have been seen by now, so the relay has already decided on each request
  // when this wait begins.
  EXPECT_FALSE(upstream.receiveFrom(200ms)) << "neither reached the upstream server";
  expectRelayed(client, accessRequest(9), upstream);
}

TEST_F(RelayTest, AccountingIsRelayedWithoutAMessageAuthenticatorEvenWhenRequired) {
  cfg.requireMessageAuthenticator = 1;
  RadiusPacket acct(RadiusCode::ACCOUNTING_REQUEST, 3);
  acct.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("bob")));
  // Set after User-Name because an accounting request's authenticator is a hash that covers the
  // attributes; in `accessRequest` it is a given value and can go first.
  acct.SetAuthenticator(kSecret, std::nullopt);
  start(false);
  UdpClient client;
  expectRelayed(client, text(acct.encoded()), upstreamAcct);
}

TEST_F(RelayTest, AnUpstreamHostThatDoesNotResolveEndsWithoutAnswer) {
  // The `.invalid` top-level domain is reserved and never resolves, so the lookup fails before any
  // upstream socket is made.
  cfg.modePTHost = "upstream.invalid";
  for (bool auth : {true, false}) {
    SCOPED_TRACE(auth ? "authentication" : "accounting");
    port = test::freeUdpPort();
    start(auth);
    UdpClient client;
    client.sendTo(port, accessRequest(6));
    const std::string me = "127.0.0.1:" + std::to_string(client.localPort());
    EXPECT_TRUE(rec->waitFor(1, "Resolving upstream.invalid failed"));
    // The lookup failure is thrown and caught inside `relayDirect`, which then falls through to
    // its end line; a receive time-out would have skipped it.
    EXPECT_TRUE(rec->waitFor(7, (auth ? "RadiusWorker done for client " : "RadiusWorkerAcctPTDirect done for client ") + me));
    EXPECT_FALSE(client.receiveFrom(50ms));
    stopListener();  // the next case binds the same port
  }
}

}  // namespace
}  // namespace asx
