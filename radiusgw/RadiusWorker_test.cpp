#include "radiusgw/RadiusWorker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "radiusgw/BH.h"
#include "radiusgw/RadiusTestSupport.h"
#include "radiusgw/RadiusWorkerAcct.h"
#include "radiusgw/TtlsServerEngine.h"
#include "radiusgw/TtlsTestClient.h"
#include "radiusgw/Utils.h"
#include "radiusgw/VendorSpecificAttribute.h"
#include "tests/support/TestPki.h"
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

const std::string kSecret = "s3cret-of-the-nas";
const Authenticator kAuth = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};


// A listener in mode 0 whose workers verify with a scripted proxy reply.
class WorkerTest : public ListenerTest {
 protected:
  WorkerTest() {
    cfg.sharedSecret = kSecret;
    cfg.authEnabled = Config::PAP | Config::EAP_MD5 | Config::EAP_MSCHAP2;
    cfg.authEAPMD5Password = "md5-secret";
    reply.status = 0;
  }
  ~WorkerTest() override { stopListener(); }
  void start(bool auth = true) {
    startListener(auth, [this, auth](RadiusRequest req) -> std::function<void()> {
      auto sp = std::make_shared<RadiusRequest>(std::move(req));
      if (!auth) return [sp] { RadiusWorkerAcct(std::move(*sp)).run(); };
      return [this, sp] {
        RadiusWorker w(std::move(*sp), [this](const RadiusRequest&, const SyncClientUserData& u, SyncClientResponse& r,
                                              bool, const std::optional<IpEndpoint>& client) {
          ++verifications;
          {
            std::lock_guard<std::mutex> g(seenLock);
            seenUser = u.user.value_or("");
            seenPassword = u.password.value_or("");
            seenClient = client ? client->address : "";
          }
          std::this_thread::sleep_for(verifyDelay);
          for (int i = 0; i < 20000 && holdVerification; ++i) std::this_thread::sleep_for(1ms);
          std::lock_guard<std::mutex> g(seenLock);
          r = reply;
          return rc;
        });
        w.rejectDelay = rejectDelay;
        w.run();
      };
    }, stateLimits);
  }
  // A request signed with the secret; withMac adds a Message-Authenticator.
  static RadiusPacket request(uint8_t id, const std::vector<RadiusAttribute>& attrs, bool withMac = true,
                              RadiusCode code = RadiusCode::ACCESS_REQUEST, Authenticator auth = kAuth) {
    RadiusPacket p(code, id);
    if (code == RadiusCode::ACCOUNTING_REQUEST) {
      for (const auto& a : attrs) p.SetAttribute(a);
      p.SetAuthenticator(kSecret, std::nullopt);
      return p;
    }
    p.SetAuthenticator(kSecret, auth);
    for (const auto& a : attrs) p.SetAttribute(a);
    if (withMac) p.SetMessageAuthenticator(kSecret, std::nullopt);
    return p;
  }
  static std::vector<RadiusAttribute> pap(const std::string& user, const std::string& password) {
    return {RadiusAttribute(RadiusAttributeType::USER_NAME, user),
            RadiusAttribute(RadiusAttributeType::USER_PASSWORD,
                            Utils::EncodePapPassword(BH::octets(password), kAuth, kSecret))};
  }
  static RadiusAttribute eap(uint8_t code, uint8_t id, uint8_t type, std::vector<uint8_t> data) {
    std::vector<uint8_t> b{code, id, 0, static_cast<uint8_t>(5 + data.size()), type};
    b.insert(b.end(), data.begin(), data.end());
    return RadiusAttribute(RadiusAttributeType::EAP_MESSAGE, b);
  }
  // An EAP-TTLS Response (flags, then data) in as many EAP-Message attributes as it takes.
  static std::vector<RadiusAttribute> ttls(uint8_t id, uint8_t flags, const std::vector<uint8_t>& data = {}) {
    EAPMessage m;
    m.code = 2;
    m.identifier = id;
    m.type = 21;
    m.flags = flags;
    m.data = data;
    return EAPMessage::toRadiusAttributes(m.toBytesWithData());
  }
  void enableTtls() {
    cfg.authEnabled |= Config::EAP_TTLS_PAP;
    cfg.preferedEAPAuth = Config::EAP_TTLS_PAP;
    cfg.authEAPTTLSKeyP12 = test::TestPki::shared().serverP12();
    cfg.authEAPTTLSKeyP12Password = test::TestPki::shared().password();
  }
  std::optional<std::string> ask(UdpClient& c, const RadiusPacket& p) {
    c.sendTo(port, text(p.encoded()));
    return c.receive();
  }
  // The answer parsed and checked: both authenticators, Message-Authenticator first.
  RadiusPacket answer(const std::string& bytes, const Authenticator& requestAuth = kAuth) {
    RadiusPacket a(BH::octets(bytes));
    EXPECT_TRUE(a.Valid());
    EXPECT_TRUE(a.verifyResponseAuthenticator(requestAuth, kSecret));
    EXPECT_TRUE(a.verifyMessageAuthenticator(kSecret, requestAuth));
    EXPECT_FALSE(a.attributes().empty());
    if (!a.attributes().empty()) {
      EXPECT_EQ(a.attributes()[0].type(), RadiusAttributeType::MESSAGE_AUTHENTICATOR);
    }
    return a;
  }

  NaxRadiusGateway::StateCache::Limits stateLimits;
  std::atomic<int> verifications{0};
  std::chrono::milliseconds verifyDelay{0};
  std::chrono::milliseconds rejectDelay{10};
  std::atomic<bool> holdVerification{false};  // the verifier waits while it is set (20 s at most)
  std::mutex seenLock;  // guards the scripted reply and what the verifier saw
  SyncClientResponse reply;
  int32_t rc = 0;
  std::string seenUser, seenPassword, seenClient;
};

// The answer octet by octet, from OpenSSL's one-shot digests: code,
// identifier, Length, the Response Authenticator, the Message-Authenticator
// first (its HMAC over the answer with the value zero and the Request
// Authenticator in place), the attributes, the request's Proxy-States.
std::vector<uint8_t> expectedAnswer(const RadiusPacket& request, RadiusCode code,
                                    const std::vector<std::vector<uint8_t>>& attributes, const std::string& secret) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(code), request.identifier(), 0, 0};
  p.insert(p.end(), request.authenticator().begin(), request.authenticator().end());
  p.insert(p.end(), {80, 18});
  const size_t mac = p.size();
  p.insert(p.end(), 16, 0);
  for (const auto& a : attributes) p.insert(p.end(), a.begin(), a.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  unsigned int n = 0;
  HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()), p.data(), p.size(), p.data() + mac, &n);
  std::vector<uint8_t> withSecret = p;
  withSecret.insert(withSecret.end(), secret.begin(), secret.end());
  EVP_Digest(withSecret.data(), withSecret.size(), p.data() + 4, &n, EVP_md5(), nullptr);
  return p;
}

TEST(WorkerAnswer, AnswersCarryTheMessageAuthenticatorFirstAndBothAuthenticatorsOverTheRightOctets) {
  const std::vector<uint8_t> proxyState = {33, 6, 'p', 's', '-', '1'};
  const std::vector<uint8_t> second = {33, 4, 'z', 'z'};
  struct Case {
    const char* name;
    RadiusCode code;
    std::vector<std::vector<uint8_t>> attributes;  // as encoded
    std::vector<std::vector<uint8_t>> requestExtra;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"reject", RadiusCode::ACCESS_REJECT, {}, {}, kSecret},
      {"accept with attributes", RadiusCode::ACCESS_ACCEPT, {{18, 7, 'H', 'e', 'l', 'l', 'o'}, {25, 4, 1, 2}}, {},
       kSecret},
      {"every Proxy-State copied, in order", RadiusCode::ACCESS_CHALLENGE, {{24, 6, 9, 8, 7, 6}},
       {proxyState, second}, kSecret},
      {"Proxy-States around other attributes", RadiusCode::ACCESS_REJECT, {}, {second, {18, 3, 'x'}, proxyState},
       kSecret},
      {"another secret", RadiusCode::ACCESS_ACCEPT, {}, {}, "other-secret"},
      {"the first secret again", RadiusCode::ACCESS_REJECT, {}, {}, kSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RadiusPacket request(RadiusCode::ACCESS_REQUEST, 0x5A);
    request.SetAuthenticator(c.secret, kAuth);
    request.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("alice")));
    for (const auto& a : c.requestExtra)
      request.SetAttribute(RadiusAttribute(static_cast<RadiusAttributeType>(a[0]), std::span(a).subspan(2)));
    std::vector<RadiusAttribute> attrs;
    for (const auto& a : c.attributes)
      attrs.emplace_back(static_cast<RadiusAttributeType>(a[0]), std::span(a).subspan(2));
    std::vector<std::vector<uint8_t>> encoded = c.attributes;
    for (const auto& a : c.requestExtra)
      if (a[0] == 33) encoded.push_back(a);
    const std::vector<uint8_t> expected = expectedAnswer(request, c.code, encoded, c.secret);
    for (int twice = 0; twice < 2; ++twice) {
      const RadiusPacket answer = RadiusWorker::answerTo(request, c.code, attrs, c.secret);
      ASSERT_EQ(BH::hexPlain(answer.encoded()), BH::hexPlain(expected));
      // The list shows what is sent: the signed value, not the zeros it was computed over.
      ASSERT_EQ(answer.attributes().size(), encoded.size() + 1);
      EXPECT_EQ(answer.attributes()[0].type(), RadiusAttributeType::MESSAGE_AUTHENTICATOR);
      EXPECT_EQ(BH::hexPlain(answer.attributes()[0].value()),
                BH::hexPlain(std::span(expected).subspan(22, 16)));
      for (size_t i = 0; i < encoded.size(); ++i)
        EXPECT_EQ(BH::hexPlain(answer.attributes()[i + 1].encoded()), BH::hexPlain(encoded[i]));
      EXPECT_TRUE(answer.Valid());
      EXPECT_TRUE(answer.verifyMessageAuthenticator(c.secret, kAuth));
      EXPECT_TRUE(answer.verifyResponseAuthenticator(kAuth, c.secret));
    }
  }
}

TEST_F(WorkerTest, PapAcceptCarriesTheConfiguredAttributesAfterTheMessageAuthenticator) {
  cfg.vsa = {{9, 1, 0, "group=%group%"}, {0, 25, 0, "%none%"}, {9, 2, 1, " -7 "}, {0, 27, 1, "600"},
             {9, 3, 1, "x12"}, {9, 4, 0, "%empty%"}};
  reply.userData = SyncClientUserData{};
  reply.userData->syncAttributes = std::vector<std::string>{"group=admins", "empty="};
  start();
  UdpClient c;
  const std::string password = "twenty-chars-passwd!";  // 20 characters: two hidden blocks
  // Latin-1 from an older NAS: read as such, never as "?".
  std::vector<RadiusAttribute> attrs = pap("al\xE9" "ce", password);
  attrs.emplace_back(RadiusAttributeType::PROXY_STATE, std::string_view("first"));
  attrs.emplace_back(RadiusAttributeType::PROXY_STATE, std::string_view("second"));
  auto got = ask(c, request(7, attrs));
  ASSERT_TRUE(got);
  RadiusPacket a = answer(*got);
  EXPECT_EQ(a.code(), RadiusCode::ACCESS_ACCEPT);
  EXPECT_EQ(a.identifier(), 7);
  {
    std::lock_guard<std::mutex> g(seenLock);
    EXPECT_EQ(seenUser, "al\xC3\xA9" "ce");
    EXPECT_EQ(seenPassword, password);
    EXPECT_EQ(seenClient, "127.0.0.1");
  }
  std::vector<std::pair<RadiusAttributeType, std::vector<uint8_t>>> want = {
      {RadiusAttributeType::VENDOR_SPECIFIC, VendorSpecificAttribute::getBytes(9, 1, std::string_view("group=admins"))},
      {RadiusAttributeType::CLASS, std::vector<uint8_t>{'%', 'n', 'o', 'n', 'e', '%'}},
      {RadiusAttributeType::VENDOR_SPECIFIC, VendorSpecificAttribute::getBytes(9, 2, int32_t{-7})},
      {RadiusAttributeType::SESSION_TIMEOUT, VendorSpecificAttribute::getBytesDataOnly(600)},
      {RadiusAttributeType::PROXY_STATE, std::vector<uint8_t>{'f', 'i', 'r', 's', 't'}},
      {RadiusAttributeType::PROXY_STATE, std::vector<uint8_t>{'s', 'e', 'c', 'o', 'n', 'd'}}};
  ASSERT_EQ(a.attributes().size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(a.attributes()[i + 1].type(), want[i].first) << i;
    EXPECT_EQ(std::vector<uint8_t>(a.attributes()[i + 1].value().begin(), a.attributes()[i + 1].value().end()),
              want[i].second)
        << i;
  }
  EXPECT_TRUE(rec->waitFor(1, "VSA data needs to be numeric for data type Integer!"));
  EXPECT_TRUE(rec->waitFor(7, "Skipping VSA entry vendorCode 9 attributeNr4 dataType 0 because data is empty"));
  EXPECT_EQ(rec->count(password), 0u) << "the password is never logged";
}

TEST_F(WorkerTest, VerdictsOtherThanSuccessAreRejected) {
  struct Case {
    int32_t rc;
    uint32_t status, authStatus;
    const char* line;
  };
  const Case cases[] = {{1, 20, 0, "Ambrel Proxy communication failed, rc: 1"},
                        {0, 5, 0, "Ambrel Proxy failure, rc: 5"},
                        {0, 19, 2, "Ambrel Proxy authentication failure: bad (2)"},
                        {0, 0, 24, "Ambrel Proxy authentication failure: bad (24)"}};  // second factor required
  start();
  uint8_t id = 0;
  for (const Case& k : cases) {
    {
      // The UDP answer orders this after the last worker, but no sanitizer sees that.
      std::lock_guard<std::mutex> g(seenLock);
      rc = k.rc;
      reply.status = k.status;
      reply.authStatus = k.authStatus;
      reply.authMessage = "bad";
    }
    UdpClient c;
    auto got = ask(c, request(++id, pap("alice", "wrong")));
    ASSERT_TRUE(got) << k.line;
    EXPECT_EQ(answer(*got).code(), RadiusCode::ACCESS_REJECT) << k.line;
    EXPECT_TRUE(rec->waitFor(7, k.line)) << k.line;
  }
}

TEST_F(WorkerTest, RequestsThatCannotBeTrustedGetNoAnswerAndNoVerification) {
  start();
  struct Case {
    const char* name;
    std::string bytes;
  };
  RadiusPacket good = request(1, pap("alice", "pw"));
  std::string corrupted = text(good.encoded());
  corrupted[corrupted.size() - 1] ^= 0x01;  // the Message-Authenticator is the last attribute
  std::vector<RadiusAttribute> eapNoMac = {eap(2, 1, 1, {'a'})};
  const Case cases[] = {
      {"corrupted Message-Authenticator", corrupted},
      {"EAP-Message without Message-Authenticator", text(request(2, eapNoMac, false).encoded())},
      {"Accounting-Request on the authentication port",
       text(request(3, {}, false, RadiusCode::ACCOUNTING_REQUEST).encoded())},
      {"Status-Server", text(request(4, {}, true, RadiusCode::SERVER_STATUS).encoded())},
      {"garbage", "not a radius packet at all"},
  };
  for (const Case& k : cases) {
    UdpClient c;
    c.sendTo(port, k.bytes);
    EXPECT_EQ(c.receive(), std::nullopt) << k.name;
  }
  EXPECT_EQ(verifications, 0);
  // The same request with a correct one, or with none, is handled.
  UdpClient c;
  EXPECT_TRUE(ask(c, good));
  EXPECT_TRUE(ask(c, request(5, pap("alice", "pw"), false)));
}

TEST_F(WorkerTest, TheSettingRequiresAMessageAuthenticatorOnEveryRequest) {
  cfg.requireMessageAuthenticator = 1;
  start();
  UdpClient c;
  EXPECT_EQ(ask(c, request(1, pap("alice", "pw"), false)), std::nullopt);
  EXPECT_TRUE(ask(c, request(2, pap("alice", "pw"), true)));
  EXPECT_EQ(verifications, 1);
}

TEST_F(WorkerTest, ARetransmissionIsAnsweredFromTheDuplicateCache) {
  holdVerification = true;
  start();
  UdpClient c;
  const RadiusPacket p = request(9, pap("alice", "pw"));
  c.sendTo(port, text(p.encoded()));
  for (int i = 0; i < 5000 && verifications == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(verifications, 1);
  c.sendTo(port, text(p.encoded()));  // while the first is still verified: ignored
  EXPECT_TRUE(rec->waitFor(7, "while the first copy is handled: not answered"));
  holdVerification = false;
  auto first = c.receive();
  ASSERT_TRUE(first);
  EXPECT_FALSE(c.receiveFrom(300ms)) << "one answer for both copies";
  auto again = ask(c, p);  // after the answer: the same octets again
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(verifications, 1);
  // A new Request Authenticator is a new request.
  Authenticator other = kAuth;
  other[0] ^= 0xFF;
  RadiusPacket fresh(RadiusCode::ACCESS_REQUEST, 9);
  fresh.SetAuthenticator(kSecret, other);
  fresh.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("alice")));
  fresh.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_PASSWORD,
                                     Utils::EncodePapPassword(BH::octets(std::string_view("pw")), other, kSecret)));
  fresh.SetMessageAuthenticator(kSecret, std::nullopt);
  EXPECT_TRUE(ask(c, fresh));
  EXPECT_EQ(verifications, 2);
}

TEST_F(WorkerTest, AHeldBackRejectHoldsNoWorkerAndIsSentByTheTimer) {
  // Long enough that the worker's end is seen well before the reject leaves.
  rejectDelay = 3000ms;
  reply.status = 19;
  start();
  UdpClient c;
  const RadiusPacket p = request(12, pap("alice", "wrong"));
  const auto sent = std::chrono::steady_clock::now();
  c.sendTo(port, text(p.encoded()));
  ASSERT_TRUE(rec->waitFor(7, "RadiusWorker done for client 127.0.0.1:" + std::to_string(c.localPort())));
  for (int i = 0; i < 1000 && workers->running() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(workers->running(), 0u) << "no thread waits for the reject";
  EXPECT_EQ(listener->replyTimerPending(), 1u);
  c.sendTo(port, text(p.encoded()));  // meanwhile: not answered, not verified again
  EXPECT_TRUE(rec->waitFor(7, "while the first copy is handled: not answered"));
  auto reject = c.receiveFrom(10000ms);
  ASSERT_TRUE(reject);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2900ms) << "held back";
  EXPECT_EQ(answer(reject->first).code(), RadiusCode::ACCESS_REJECT);
  EXPECT_FALSE(c.receiveFrom(200ms)) << "one answer for both copies";
  auto again = ask(c, p);  // after it: the same reject again, at once
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, reject->first);
  EXPECT_EQ(verifications, 1);
}

TEST_F(WorkerTest, EapMd5ConversationReachesAcceptOrReject) {
  start();
  for (bool right : {true, false}) {
    UdpClient c;
    auto ch = ask(c, request(1, {eap(2, 5, 1, {'b', 'o', 'b'})}));
    ASSERT_TRUE(ch);
    RadiusPacket a = answer(*ch);
    ASSERT_EQ(a.code(), RadiusCode::ACCESS_CHALLENGE);
    auto req = EAPMessage::fromRadiusPacket(a);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->code, 1);
    EXPECT_EQ(req->identifier, 6);
    EXPECT_EQ(req->type, 4);
    ASSERT_EQ(req->data.size(), 17u);
    auto state = a.getState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->size(), 16u);
    const std::vector<uint8_t> challenge(req->data.begin() + 1, req->data.end());
    const Authenticator r = Utils::chapMD5(6, BH::octets(right ? "md5-secret" : "other"), challenge);
    std::vector<uint8_t> data{16};
    data.insert(data.end(), r.begin(), r.end());
    auto fin = ask(c, request(2, {eap(2, 6, 4, data), RadiusAttribute(RadiusAttributeType::STATE, *state)}));
    ASSERT_TRUE(fin);
    RadiusPacket f = answer(*fin);
    EXPECT_EQ(f.code(), right ? RadiusCode::ACCESS_ACCEPT : RadiusCode::ACCESS_REJECT);
    EXPECT_EQ(f.getAttribute(RadiusAttributeType::EAP_MESSAGE), nullptr);
    EXPECT_EQ(f.getState(), std::nullopt);
  }
  EXPECT_EQ(rec->count("md5-secret"), 0u);
}

TEST_F(WorkerTest, EapMd5IsRefusedWithoutItsPassword) {
  cfg.authEAPMD5Password.clear();
  start();
  UdpClient c;
  auto got = ask(c, request(1, {eap(2, 5, 1, {'b'})}));
  ASSERT_TRUE(got);
  EXPECT_EQ(answer(*got).code(), RadiusCode::ACCESS_REJECT);
}

TEST_F(WorkerTest, MsChapV2IsChallengedThenRejected) {
  cfg.preferedEAPAuth = Config::EAP_MSCHAP2;
  start();
  UdpClient c;
  auto ch = ask(c, request(1, {eap(2, 1, 1, {'b'})}));
  ASSERT_TRUE(ch);
  RadiusPacket a = answer(*ch);
  ASSERT_EQ(a.code(), RadiusCode::ACCESS_CHALLENGE);
  auto req = EAPMessage::fromRadiusPacket(a);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->type, 26);
  ASSERT_EQ(req->data.size(), 42u);
  EXPECT_EQ(req->data[0], 1);
  EXPECT_EQ(req->data[1], req->identifier);
  EXPECT_EQ(BH::getUInt(req->data, 2, 2), 42u);
  EXPECT_EQ(std::string(req->data.begin() + 21, req->data.begin() + 37), "NaxRadiusGateway");
  auto fin = ask(c, request(2, {eap(2, 2, 26, {2, 0}), RadiusAttribute(RadiusAttributeType::STATE, *a.getState())}));
  ASSERT_TRUE(fin);
  EXPECT_EQ(answer(*fin).code(), RadiusCode::ACCESS_REJECT);
}

TEST_F(WorkerTest, NakNamesTheNextMethodAndMustBeOneOctet) {
  cfg.preferedEAPAuth = Config::EAP_MSCHAP2;
  start();
  UdpClient c;
  EXPECT_EQ(ask(c, request(1, {eap(2, 1, 3, {4, 26})})), std::nullopt);
  EXPECT_TRUE(rec->waitFor(1, "NAK data.length != 1"));
  auto got = ask(c, request(2, {eap(2, 1, 3, {4})}));
  ASSERT_TRUE(got);
  auto req = EAPMessage::fromRadiusPacket(answer(*got));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->type, 4);
  // A Request sent by the client is refused.
  auto bad = ask(c, request(3, {eap(1, 1, 1, {'x'})}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(answer(*bad).code(), RadiusCode::ACCESS_REJECT);
}

TEST_F(WorkerTest, WorkersBeyondTheBoundAreDroppedWithOneWarning) {
  cfg.maxWorkers = 2;
  verifyDelay = 500ms;
  start();
  UdpClient c;
  for (uint8_t id = 0; id < 10; ++id) c.sendTo(port, text(request(id, pap("alice", "pw")).encoded()));
  int answers = 0;
  while (c.receive()) ++answers;
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(verifications, 2);
  EXPECT_EQ(rec->count("request threads are running"), 1u);
}

TEST_F(WorkerTest, AccountingRequestsWithAValidAuthenticatorAreAcknowledged) {
  start(false);
  UdpClient c;
  RadiusPacket acct = request(4,
                              {RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("alice")),
                               RadiusAttribute(RadiusAttributeType::PROXY_STATE, std::string_view("one")),
                               RadiusAttribute(RadiusAttributeType::PROXY_STATE, std::string_view("two"))},
                              false, RadiusCode::ACCOUNTING_REQUEST);
  auto got = ask(c, acct);
  ASSERT_TRUE(got);
  RadiusPacket a(BH::octets(*got));
  EXPECT_EQ(a.code(), RadiusCode::ACCOUNTING_RESPONSE);
  EXPECT_EQ(a.identifier(), 4);
  EXPECT_TRUE(a.verifyResponseAuthenticator(acct.authenticator(), kSecret));
  // The Proxy-States come back as they came, and nothing else.
  ASSERT_EQ(a.attributes().size(), 2u);
  EXPECT_EQ(text(a.attributes()[0].encoded()), text(acct.attributes()[1].encoded()));
  EXPECT_EQ(text(a.attributes()[1].encoded()), text(acct.attributes()[2].encoded()));
  std::string forged = text(acct.encoded());
  forged[5] ^= 1;
  c.sendTo(port, forged);
  EXPECT_EQ(c.receive(), std::nullopt);
}

int processThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(WorkerTest, EapTtlsIsRefusedWithoutItsCertificateSettings) {
  enableTtls();
  for (int unset : {0, 1}) {
    if (unset == 0) cfg.authEAPTTLSKeyP12.clear();
    if (unset == 1) cfg.authEAPTTLSKeyP12Password.clear();
    start();
    UdpClient c;
    auto got = ask(c, request(1, {eap(2, 5, 1, {'b'})}));
    ASSERT_TRUE(got);
    EXPECT_EQ(answer(*got).code(), RadiusCode::ACCESS_REJECT);
    EXPECT_TRUE(rec->waitFor(3, "EAP-TTLS refused: authEAPTTLSKeyP12 or authEAPTTLSKeyP12Password is not set"));
    stopListener();  // the next case binds the same port
    enableTtls();
  }
}

TEST_F(WorkerTest, EapTtlsStartsWithTheStartChallengeThenTheFirstFragment) {
  enableTtls();
  start();
  UdpClient c;
  const RadiusPacket identity = request(42, {eap(2, 5, 1, {'b', 'o', 'b'})});
  auto got = ask(c, identity);
  ASSERT_TRUE(got);
  RadiusPacket a = answer(*got);
  ASSERT_EQ(a.code(), RadiusCode::ACCESS_CHALLENGE);
  EXPECT_EQ(a.identifier(), 42);
  const RadiusAttribute* e = a.getAttribute(RadiusAttributeType::EAP_MESSAGE);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(e->value().begin(), e->value().end()),
            (std::vector<uint8_t>{0x01, 0x06, 0x00, 0x06, 0x15, 0x20}));
  const auto state = a.getState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 16u);

  radiustest::TtlsTestClient client(test::TestPki::shared().caPem());
  Authenticator auth = kAuth;
  auth[0] ^= 0x55;
  std::vector<RadiusAttribute> attrs = ttls(6, 0, client.step());
  attrs.emplace_back(RadiusAttributeType::STATE, *state);
  got = ask(c, request(43, attrs, true, RadiusCode::ACCESS_REQUEST, auth));
  ASSERT_TRUE(got);
  RadiusPacket f = answer(*got, auth);
  ASSERT_EQ(f.code(), RadiusCode::ACCESS_CHALLENGE);
  EXPECT_EQ(f.identifier(), 43);
  auto fragment = EAPMessage::fromRadiusPacket(f);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->identifier, 7);
  EXPECT_EQ(fragment->flags, 0xC0);
  EXPECT_EQ(fragment->data.size(), 994u);
  ASSERT_TRUE(f.getState());
  EXPECT_NE(*f.getState(), *state);
  EXPECT_TRUE(rec->waitFor(7, "Sending TLS handshake packages: ServerHello ("));
  EXPECT_TRUE(rec->waitFor(7, "StateCache FOUND, type EntryTTLS, created "));
}

// No thread waits with a conversation, and the engines go with the expired entries.
TEST_F(WorkerTest, AbandonedTtlsConversationsLeaveNoEnginesOrThreadsAfterTheirExpiry) {
  enableTtls();
  stateLimits.maxAge = 1s;
  start();
  // Threads of earlier tests' pools that are still ending would move the count below.
  for (int i = 0; i < 1000 && KeptThreads::threadsInProcess() != workers->threadCount(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(KeptThreads::threadsInProcess(), workers->threadCount());
  const int64_t engines = NaxRadius::TtlsServerEngine::live();
  const int threads = processThreads();
  radiustest::TtlsTestClient client(test::TestPki::shared().caPem());
  const std::vector<uint8_t> hello = client.step();
  UdpClient c;
  int fragments = 0;
  for (uint32_t i = 0; i < 1000; ++i) {
    Authenticator auth = kAuth;
    std::memcpy(auth.data(), &i, sizeof i);
    auto start = ask(c, request(static_cast<uint8_t>(i), {eap(2, 1, 1, {'u'})}, true, RadiusCode::ACCESS_REQUEST, auth));
    ASSERT_TRUE(start) << i;
    const auto state = RadiusPacket(BH::octets(*start)).getState();
    ASSERT_TRUE(state) << i;
    auth[15] ^= 0xFF;
    std::vector<RadiusAttribute> attrs = ttls(2, 0, hello);
    attrs.emplace_back(RadiusAttributeType::STATE, *state);
    auto first = ask(c, request(static_cast<uint8_t>(i), attrs, true, RadiusCode::ACCESS_REQUEST, auth));
    ASSERT_TRUE(first) << i;
    auto eap = EAPMessage::fromRadiusPacket(RadiusPacket(BH::octets(*first)));
    fragments += eap && eap->flags == 0xC0;
  }
  EXPECT_EQ(fragments, 1000);
  EXPECT_GT(NaxRadius::TtlsServerEngine::live(), engines) << "the latest conversations still hold their engines";
  for (int i = 0; i < 1000 && (NaxRadius::TtlsServerEngine::live() != engines || workers->running() != 0 ||
                               processThreads() != threads);
       ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(NaxRadius::TtlsServerEngine::live(), engines);
  EXPECT_EQ(listener->stateCache()->size(), 0u);
  EXPECT_EQ(workers->running(), 0u);
  EXPECT_EQ(processThreads(), threads);
}

}  // namespace
}  // namespace asx
