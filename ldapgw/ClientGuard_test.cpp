// The rules every client is held to, in the relaying back ends (pass-through
// and direct pass-through) in front of a real slapd: the deadlines of the
// first and of every later message, the size limit before a bind, the
// budget of partial messages and the delay after a failed bind. The same
// rules of the standalone and LDIF connection are in LDAPServerConnection_test.
#include "ldapgw/ClientGuard.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "common/ber/BEREncoder.h"
#include "common/ber/LdapCaptures.h"
#include "common/tls/TlsStream.h"
#include "ldapgw/LDAPListener.h"
#include "ldapgw/ServerPassthrough.h"
#include "tests/support/LdapTestClient.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using test::LdapTestClient;
using test::Slapd;
using ldapcapture::bytes;

// Anonymous bind (ID 1) and a BASE search of the empty DN (ID 2), as ldapsearch sends them.
const Bytes kAnonymousBind = bytes("300C020101600702010304008000");
const Bytes kRootSearch = bytes("3025020102632004000A01000A0100020100020100010100870B6F626A656374436C6173733000");
// StartTLS (ID 1).
const Bytes kStartTls = bytes("301D02010177188016312E332E362E312E342E312E313436362E3230303337");

Bytes bindRequest(const std::string& dn, const std::string& password) { return test::ldapSimpleBind(1, dn, password); }

// A search (ID 3) of slapd's base for a description of `value`, which matches nothing.
Bytes searchFor(const std::string& value) {
  auto filter = BEREncoder::createSequence(true);
  filter->setTagByte(0xA3);
  filter->AddChild(BEREncoder::createOctetString("description"));
  filter->AddChild(BEREncoder::createOctetString(value));
  return test::ldapSubtreeSearch(3, Slapd::kBase, std::move(filter));
}

// Such a search of exactly size bytes.
Bytes searchOfSize(size_t size) {
  size_t value = size;
  Bytes m = searchFor(std::string(value, 'x'));
  for (int i = 0; i < 50 && m.size() != size; ++i) {
    value -= m.size() > size ? std::min(value, m.size() - size) : 0;
    if (m.size() < size) ++value;
    m = searchFor(std::string(value, 'x'));
  }
  return m;
}

class RelayClientRules : public ::testing::TestWithParam<uint32_t> {
 protected:
  RelayClientRules() {
    auto r = std::make_unique<test::SharedRecorder>();
    rec_ = r.get();
    log_->addTarget(std::move(r));
    config_.mode = GetParam();
    config_.listenerPortLDAP = static_cast<uint32_t>(test::freeTcpPort());
    config_.modeLDAPHost = "127.0.0.1";
    config_.modeLDAPPort = static_cast<uint32_t>(Slapd::shared().port());
    config_.ldapTimeout = 2;
    config_.listenerFirstMessageTimeout = 1;
    config_.listenerTimeout = 2;
    ServerPassthrough::resetRetryBudget();
  }
  ~RelayClientRules() override {
    if (listener_) {
      listener_->requestStop();
      listener_->join();
    }
  }
  int start() {
    listener_ = std::make_unique<LDAPListener>(log_, std::make_shared<const NaxLGW::Config>(config_), false);
    if (config_.mode == 1) {
      // The proxy service's verdict: status_; the DN comes back with a success, as the proxy returns it.
      listener_->connectionFactory = [this](UniqueFd fd, const std::string& peer, bool tls,
                                            std::shared_ptr<const NaxLGW::Config> c,
                                            std::shared_ptr<const LogDispatcher> log) -> std::shared_ptr<ServerBase> {
        return std::make_shared<ServerPassthrough>(
            std::move(fd), peer, tls, c, log,
            [this](const SyncClientUserData& q, SyncClientResponse& r, bool, const std::optional<IpEndpoint>&) {
              r = SyncClientResponse{};
              r.status = status_;
              r.userData = SyncClientUserData{};
              r.userData->syncAttributes = std::vector<std::string>{"__DN__=" + Slapd::userDn(q.user.value_or(""))};
              return 0;
            });
      };
    }
    listener_->start();
    for (int i = 0; i < 3000 && !listener_->started(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(listener_->started());
    return static_cast<int>(config_.listenerPortLDAP);
  }

  std::shared_ptr<LogDispatcher> log_ = std::make_shared<LogDispatcher>();
  test::SharedRecorder* rec_ = nullptr;
  NaxLGW::Config config_;
  std::unique_ptr<LDAPListener> listener_;
  uint32_t status_ = 0;
};

// A connection's silence, by which the fullest listener picks the one to
// close, ends when its bytes come, not once they are handled: a connection
// whose request is still being answered is not the silentest.
TEST(ClientGuardSilence, EndsWhenTheClientsBytesComeNotWhenTheyAreHandled) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  {
    ClientGuard guard(fds[0], "127.0.0.1:1", std::make_shared<const NaxLGW::Config>(),
                      std::make_shared<const LogDispatcher>());
    std::this_thread::sleep_for(60ms);
    EXPECT_GE(guard.silentMillis(ClientGuard::Clock::now()).value_or(0), 50);
    const ClientGuard::Mark before = guard.received(0);
    EXPECT_LT(guard.silentMillis(ClientGuard::Clock::now()).value_or(1000), 50) << "bytes came; being handled";
    std::this_thread::sleep_for(60ms);  // the answer takes a while
    guard.afterRead(before, 0);
    EXPECT_LT(guard.silentMillis(ClientGuard::Clock::now()).value_or(1000), 50) << "handled";
    guard.release();
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A message must come whole within its deadline, counted from its first
// byte; the first message has a shorter one; whole messages keep a connection open.
TEST_P(RelayClientRules, EveryMessageHasADeadlineFromItsFirstByte) {
  const int port = start();
  {
    LdapTestClient silent(port);
    const auto took = silent.dripUntilClosed({}, 100ms, 15s);
    ASSERT_TRUE(took) << "a silent client is cut";
    EXPECT_GE(*took, 900ms);
  }
  {
    LdapTestClient first(port);
    const auto took = first.dripUntilClosed(kRootSearch, 200ms, 15s);
    ASSERT_TRUE(took) << "a first message dripped in is cut";
    EXPECT_GE(*took, 900ms);
  }
  {
    LdapTestClient later(port);
    later.send(kAnonymousBind);
    ASSERT_EQ(later.nextCode(), 0) << "slapd answers";
    const auto took = later.dripUntilClosed(kRootSearch, 200ms, 20s);
    ASSERT_TRUE(took) << "a later message dripped in is cut";
    EXPECT_GE(*took, 1900ms);
  }
  EXPECT_TRUE(rec_->waitFor(4, "passed its time-out"));
  {
    LdapTestClient busy(port);
    for (int i = 0; i < 5; ++i) {
      busy.send(kAnonymousBind);
      ASSERT_EQ(busy.nextCode(), 0) << i;
      std::this_thread::sleep_for(500ms);
    }
  }
}

// Before a bind with credentials succeeds, a message may be small; the
// messages still partial of all connections have a cap, past which the one
// holding the most is closed.
TEST_P(RelayClientRules, MessagesBeforeABindAreSmallAndPartialMessagesHaveATotalCap) {
  config_.listenerMaxMessageSizeBeforeBind = 1000;
  config_.listenerMaxPartialMessagesTotal = 1500;
  const int port = start();
  const Bytes big = searchOfSize(2000);
  {
    LdapTestClient tooBig(port);
    tooBig.send(big);
    EXPECT_TRUE(tooBig.closedByServer());
    EXPECT_TRUE(rec_->waitFor(1, "its data cannot be framed"));
  }
  {
    LdapTestClient bound(port);
    bound.send(bindRequest(Slapd::userDn("alice"), Slapd::kUserPassword));
    ASSERT_EQ(bound.nextCode(), 0);
    bound.send(big);
    EXPECT_EQ(bound.nextCode(), 0) << "after the bind the same message goes through";
  }
  // 900 of 1000 bytes, then 700 of 1000 on another connection: 1600 > 1500.
  const Bytes search = searchOfSize(1000);
  LdapTestClient most(port), other(port);
  most.send(Bytes(search.begin(), search.begin() + 900));
  std::this_thread::sleep_for(300ms);
  other.send(Bytes(search.begin(), search.begin() + 700));
  EXPECT_TRUE(most.closedByServer());
  EXPECT_TRUE(rec_->waitFor(3, "this one the most"));
  // The other one completes its message, which slapd answers.
  other.send(Bytes(search.begin() + 700, search.end()));
  EXPECT_GE(other.nextCode(), 0) << "slapd answers (an anonymous search may be told noSuchObject)";
}

// A failed bind costs the client the delay before its next request is answered.
TEST_P(RelayClientRules, AFailedBindCostsTheDelay) {
  config_.bindFailureDelay = 1500;
  status_ = 19;  // mode 1: the proxy refuses; mode 2: slapd knows no such user
  LdapTestClient guesser(start());
  const auto begin = std::chrono::steady_clock::now();
  guesser.send(bindRequest("uid=nobody," + std::string(Slapd::kPeople), "guess-1"));
  EXPECT_EQ(guesser.nextCode(), 49);
  guesser.send(kAnonymousBind);
  EXPECT_EQ(guesser.nextCode(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1400ms);
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayClientRules, ::testing::Values(1u, 2u),
                         [](const auto& info) { return info.param == 1 ? "Passthrough" : "DirectPassthrough"; });

// Direct pass-through: after a StartTLS that slapd accepted, the TLS session
// passes and its records keep the client's deadlines.
TEST(RelayClientRulesTls, TlsRecordsPassedOnHaveTheirDeadlines) {
  auto recorder = std::make_unique<test::SharedRecorder>();
  test::SharedRecorder& rec = *recorder;
  auto log = std::make_shared<LogDispatcher>();
  log->addTarget(std::move(recorder));
  NaxLGW::Config config;
  config.mode = 2;
  config.listenerPortLDAP = static_cast<uint32_t>(test::freeTcpPort());
  config.modeLDAPHost = "127.0.0.1";
  config.modeLDAPPort = static_cast<uint32_t>(Slapd::shared().port());
  config.listenerFirstMessageTimeout = 1;
  config.listenerTimeout = 2;
  LDAPListener listener(log, std::make_shared<const NaxLGW::Config>(config), false);
  listener.start();
  for (int i = 0; i < 3000 && !listener.started(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(listener.started());

  LdapTestClient c(static_cast<int>(config.listenerPortLDAP));
  c.send(kStartTls);
  ASSERT_EQ(c.nextCode(), 0) << "slapd accepts";
  UniqueFd fd = c.release();
  const int raw = fd.get();
  TlsSettings settings;
  settings.requirePeerCertificate = false;
  auto ctx = TlsContext::client(std::move(settings));
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  UniqueFd second(::dup(raw));
  std::unique_ptr<TlsStream> tls = TlsStream::connect(fd.release(), ctx, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(tls) << "the handshake with slapd passes the gateway";
  tls->setDeadline(TlsStream::kNoDeadline);
  tls->write(kAnonymousBind);
  uint8_t answer[64];
  ASSERT_GT(tls->readSome(answer), 0u) << "slapd answers inside the session";
  EXPECT_TRUE(rec.waitFor(7, "without decoding it (StartTLS)"));
  // A record that trickles in is cut like any message, from its first byte.
  const Bytes record = bytes("1703030040");
  const auto begin = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t i = 0; !closed && std::chrono::steady_clock::now() - begin < 20s; ++i) {
    if (i < record.size() || i % 3 == 0) {
      const uint8_t b = i < record.size() ? record[i] : 0x00;
      if (::send(second.get(), &b, 1, MSG_NOSIGNAL) != 1) {
        closed = true;
        break;
      }
    }
    pollfd p{second.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      uint8_t buf[256];
      closed = ::recv(second.get(), buf, sizeof buf, 0) <= 0;
    }
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 1900ms);
  EXPECT_TRUE(rec.waitFor(4, "passed its time-out"));
  listener.requestStop();
  listener.join();
}

}  // namespace
}  // namespace asx
