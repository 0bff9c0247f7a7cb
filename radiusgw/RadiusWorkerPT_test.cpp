#include "radiusgw/RadiusWorkerPT.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "radiusgw/BH.h"
#include "radiusgw/RadiusTestSupport.h"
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

const std::string kSecret = "pass-through-secret";
const Authenticator kAuth = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

std::vector<uint8_t> bytes(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// A mode-1 listener with a scripted proxy verdict and a fake upstream server.
class PassThroughTest : public ListenerTest {
 protected:
  PassThroughTest() {
    cfg.sharedSecret = kSecret;
    cfg.mode = 1;
    cfg.authEnabled = Config::PAP;
    cfg.modePTHost = "127.0.0.1";
    cfg.modePTPort = static_cast<uint32_t>(upstream.localPort());
  }
  ~PassThroughTest() override { stopListener(); }
  void start() {
    startListener(true, [this](RadiusRequest req) -> std::function<void()> {
      auto sp = std::make_shared<RadiusRequest>(std::move(req));
      return [this, sp] {
        RadiusWorkerPT w(std::move(*sp), [this](const RadiusRequest&, const SyncClientUserData& u,
                                                SyncClientResponse& r, bool, const std::optional<IpEndpoint>&) {
          ++verifications;
          std::lock_guard<std::mutex> g(lock);
          seenPassword = u.password.value_or("");
          r = reply;
          return 0;
        });
        w.rejectDelay = 10ms;
        w.receiveTimeout = 500ms;
        w.run();
      };
    });
  }
  // Attributes in the given order; the Message-Authenticator goes first when asked.
  static RadiusPacket request(uint8_t id, const std::vector<RadiusAttribute>& attrs, bool withMac = true) {
    RadiusPacket p(RadiusCode::ACCESS_REQUEST, id);
    p.SetAuthenticator(kSecret, kAuth);
    for (const auto& a : attrs) p.SetAttribute(a);
    if (withMac) p.SetMessageAuthenticator(kSecret, std::nullopt);
    return p;
  }
  void scriptStatus(uint32_t status) {
    std::lock_guard<std::mutex> g(lock);
    reply.status = status;
  }
  // The upstream server's Access-Accept to request id.
  static std::string upstreamAccept(uint8_t id) {
    RadiusPacket accept(RadiusCode::ACCESS_ACCEPT, id);
    accept.SetAuthenticator(kSecret, kAuth);
    return text(accept.encoded());
  }
  static RadiusAttribute hidden(const std::string& password) {
    return RadiusAttribute(RadiusAttributeType::USER_PASSWORD,
                           Utils::EncodePapPassword(BH::octets(password), kAuth, kSecret));
  }

  UdpClient upstream;
  std::atomic<int> verifications{0};
  std::mutex lock;  // guards the scripted verdict and what the verifier saw
  SyncClientResponse reply;
  std::string seenPassword;
};

TEST_F(PassThroughTest, AVerifiedLogonIsForwardedRehiddenAndTheUpstreamAnswerRelayed) {
  struct Case {
    const char* name;
    std::optional<std::string> returnedPassword;
    std::string expectForwarded;
  };
  const std::string typed = "seventeen-chars!!";  // two hidden blocks
  const Case cases[] = {{"client's password", std::nullopt, typed},
                        {"empty returned password", std::string(), typed},
                        {"returned password", std::string("upstream-pw"), "upstream-pw"}};
  start();
  uint8_t id = 40;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard<std::mutex> g(lock);
      reply = SyncClientResponse{};
      if (k.returnedPassword) {
        reply.userData = SyncClientUserData{};
        reply.userData->returnedPassword = *k.returnedPassword;
      }
    }
    const RadiusAttribute name(RadiusAttributeType::USER_NAME, std::string_view("carol"));
    const RadiusAttribute nas(RadiusAttributeType::NAS_IDENTIFIER, std::string_view("nas-1"));
    const RadiusAttribute ps(RadiusAttributeType::PROXY_STATE, std::string_view("ps"));
    const RadiusPacket sent = request(++id, {name, hidden(typed), nas, ps});
    UdpClient client;
    client.sendTo(port, text(sent.encoded()));

    auto got = upstream.receiveFrom();
    ASSERT_TRUE(got);
    RadiusPacket fwd(BH::octets(got->first));
    ASSERT_TRUE(fwd.Valid());
    EXPECT_EQ(fwd.code(), RadiusCode::ACCESS_REQUEST);
    EXPECT_EQ(fwd.identifier(), id);
    EXPECT_EQ(fwd.authenticator(), kAuth);
    ASSERT_EQ(fwd.attributes().size(), 5u);
    const RadiusAttributeType order[] = {RadiusAttributeType::USER_NAME, RadiusAttributeType::NAS_IDENTIFIER,
                                         RadiusAttributeType::PROXY_STATE, RadiusAttributeType::USER_PASSWORD,
                                         RadiusAttributeType::MESSAGE_AUTHENTICATOR};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(fwd.attributes()[i].type(), order[i]) << i;
    EXPECT_EQ(bytes(fwd.attributes()[0].value()), bytes(name.value()));
    EXPECT_EQ(Utils::papPasswordText(Utils::DecodePapPassword(fwd.attributes()[3].value(), kAuth, kSecret)),
              k.expectForwarded);
    EXPECT_TRUE(fwd.verifyMessageAuthenticator(kSecret));
    {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_EQ(seenPassword, typed);
    }

    RadiusPacket accept(RadiusCode::ACCESS_ACCEPT, id);
    accept.SetAttribute(RadiusAttribute(RadiusAttributeType::REPLY_MESSAGE, std::string_view("from upstream")));
    accept.SetAuthenticator(kSecret, kAuth);
    upstream.sendTo(got->second, text(accept.encoded()));
    auto back = client.receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text(accept.encoded()));
    EXPECT_TRUE(rec->waitFor(7, "Ambrel Proxy authentication success, forwarding packet to RADIUS server: 127.0.0.1:" +
                                    std::to_string(cfg.modePTPort)));
    EXPECT_TRUE(rec->waitFor(7, "RadiusWorker done for client 127.0.0.1:" + std::to_string(client.localPort())));
  }
  EXPECT_EQ(rec->count(typed), 0u) << "no password is logged";
}

TEST_F(PassThroughTest, WhatIsNotAVerifiedPapLogonIsRejectedWithNothingSentUpstream) {
  struct Case {
    const char* name;
    uint32_t status;
    bool withPassword;
    uint32_t authEnabled;
    const char* line;
  };
  const Case cases[] = {
      {"wrong password", 5, true, Config::PAP, "Ambrel Proxy failure, rc: 5"},
      {"second factor pending", 19, true, Config::PAP, "Ambrel Proxy authentication failure"},
      {"EAP, no password", 0, false, Config::PAP, "Only auth type PAP is valid in passthrough mode!"},
      {"PAP not enabled", 0, true, Config::EAP_MD5, "Only auth type PAP is valid in passthrough mode!"},
  };
  uint8_t id = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cfg.authEnabled = k.authEnabled;
    port = test::freeUdpPort();
    start();
    {
      std::lock_guard<std::mutex> g(lock);
      reply = SyncClientResponse{};
      reply.status = k.status;
    }
    std::vector<RadiusAttribute> attrs{RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("dave"))};
    if (k.withPassword)
      attrs.push_back(hidden("wrong"));
    else
      attrs.emplace_back(RadiusAttributeType::EAP_MESSAGE, std::vector<uint8_t>{2, 1, 0, 9, 1, 'd', 'a', 'v', 'e'});
    attrs.emplace_back(RadiusAttributeType::PROXY_STATE, std::string_view("keep"));
    UdpClient client;
    client.sendTo(port, text(request(++id, attrs).encoded()));
    auto back = client.receive();
    ASSERT_TRUE(back);
    RadiusPacket reject(BH::octets(*back));
    EXPECT_EQ(reject.code(), RadiusCode::ACCESS_REJECT);
    EXPECT_EQ(reject.identifier(), id);
    EXPECT_TRUE(reject.verifyResponseAuthenticator(kAuth, kSecret));
    EXPECT_TRUE(reject.verifyMessageAuthenticator(kSecret, kAuth));
    ASSERT_NE(reject.getAttribute(RadiusAttributeType::PROXY_STATE), nullptr);
    EXPECT_TRUE(rec->waitFor(k.withPassword && k.authEnabled == Config::PAP ? 7 : 3, k.line));
    EXPECT_FALSE(upstream.receiveFrom(100ms)) << "nothing reaches the upstream server";
    stopListener();  // the next case binds the same port
  }
}

TEST_F(PassThroughTest, UntrustedOrFaultyRequestsGetNoAnswer) {
  reply.userData = SyncClientUserData{};
  reply.userData->returnedPassword = std::string(129, 'x');  // more than a hidden password can hold
  start();
  const RadiusAttribute name(RadiusAttributeType::USER_NAME, std::string_view("erin"));
  RadiusPacket forged = request(1, {name, hidden("pw")});
  std::vector<uint8_t> forgedBytes = bytes(forged.encoded());
  forgedBytes.back() ^= 1;  // the Message-Authenticator is last
  struct Case {
    const char* name;
    std::string datagram;
    const char* line;
    int level;
  };
  const Case cases[] = {
      {"not RADIUS", "0123456789", "The received packet is not valid!", 3},
      {"Message-Authenticator does not match", text(forgedBytes), "does not match: discarded", 3},
      {"forwarded password too long", text(request(2, {name, hidden("pw")}).encoded()), "Worker dump", 1},
      {"no User-Name", text(request(3, {hidden("pw")}).encoded()), "Worker dump", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    UdpClient client;
    client.sendTo(port, k.datagram);
    EXPECT_TRUE(rec->waitFor(k.level, k.line));
    EXPECT_TRUE(rec->waitFor(7, "RadiusWorker done for client 127.0.0.1:" + std::to_string(client.localPort())));
    EXPECT_FALSE(client.receiveFrom(50ms));
  }
  EXPECT_EQ(verifications.load(), 1) << "only the well-formed logon with a User-Name was verified";
  EXPECT_FALSE(upstream.receiveFrom(50ms));
}

TEST_F(PassThroughTest, ASilentUpstreamGivesReceiveTimeoutAndNoAnswer) {
  start();
  UdpClient client;
  client.sendTo(port, text(request(9, {RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("fay")),
                                       hidden("pw")})
                               .encoded()));
  ASSERT_TRUE(upstream.receiveFrom());
  EXPECT_TRUE(rec->waitFor(1, "Receive timeout"));
  EXPECT_FALSE(client.receiveFrom(100ms));
  EXPECT_EQ(rec->count("RadiusWorker done for client"), 0u);
}

TEST_F(PassThroughTest, ARetransmissionIsNeitherVerifiedNorForwardedAgain) {
  start();
  const RadiusAttribute name(RadiusAttributeType::USER_NAME, std::string_view("gina"));
  const RadiusPacket sent = request(21, {name, hidden("pw")});
  UdpClient client;
  client.sendTo(port, text(sent.encoded()));
  auto got = upstream.receiveFrom();
  ASSERT_TRUE(got);
  // The upstream server has not answered yet: the copy is not a second request.
  client.sendTo(port, text(sent.encoded()));
  EXPECT_TRUE(rec->waitFor(7, "while the first copy is handled: not answered"));
  EXPECT_FALSE(upstream.receiveFrom(200ms)) << "forwarded twice";
  upstream.sendTo(got->second, upstreamAccept(21));
  auto first = client.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, upstreamAccept(21));
  EXPECT_FALSE(client.receiveFrom(100ms)) << "the ignored copy got an answer of its own";
  // After the answer: the upstream server's octets again, from the cache.
  client.sendTo(port, text(sent.encoded()));
  auto again = client.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE(upstream.receiveFrom(100ms));
  EXPECT_EQ(verifications.load(), 1);
  // The same identifier and authenticator from another client port is another request.
  UdpClient other;
  other.sendTo(port, text(sent.encoded()));
  EXPECT_TRUE(upstream.receiveFrom());
  EXPECT_EQ(verifications.load(), 2);
}

TEST_F(PassThroughTest, ARejectIsRepeatedAndANoAnswerIsHandledAnew) {
  start();
  const RadiusAttribute name(RadiusAttributeType::USER_NAME, std::string_view("hank"));
  {
    SCOPED_TRACE("rejected by the proxy service");
    scriptStatus(5);
    const RadiusPacket sent = request(31, {name, hidden("wrong")});
    UdpClient client;
    client.sendTo(port, text(sent.encoded()));
    auto first = client.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(RadiusPacket(BH::octets(*first)).code(), RadiusCode::ACCESS_REJECT);
    client.sendTo(port, text(sent.encoded()));
    auto again = client.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(verifications.load(), 1);
  }
  {
    SCOPED_TRACE("silent upstream server");
    scriptStatus(0);
    const RadiusPacket sent = request(32, {name, hidden("pw")});
    UdpClient client;
    client.sendTo(port, text(sent.encoded()));
    ASSERT_TRUE(upstream.receiveFrom());
    EXPECT_TRUE(rec->waitFor(1, "Receive timeout"));
    // The first copy got no answer: the next one is a logon of its own.
    for (int i = 0; i < 100 && workers->running() != 0; ++i) std::this_thread::sleep_for(10ms);
    client.sendTo(port, text(sent.encoded()));
    auto got = upstream.receiveFrom();
    ASSERT_TRUE(got);
    upstream.sendTo(got->second, upstreamAccept(32));
    auto back = client.receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, upstreamAccept(32));
    EXPECT_EQ(verifications.load(), 3);
  }
}

}  // namespace
}  // namespace asx
