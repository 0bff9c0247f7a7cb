#include "ldapgw/LDAPServerConnection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BERDecoder.h"
#include "common/ber/BerStream.h"
#include "common/ber/LdapCaptures.h"
#include "ldapgw/LDAPListener.h"
#include "ldapgw/RootDseBackEnd.h"
#include "ldapgw/ServerLDIF.h"
#include "common/ber/BEREncoder.h"
#include <poll.h>
#include <optional>
#include "ldapgw/TcpConnectionTable.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TlsStream.h"
#include "tests/support/LdapTestClient.h"
#include "tests/support/TestPki.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using ldapcapture::bytes;

// Anonymous bind (ID 1) and a BASE search of the empty DN for (objectClass=*) (ID 2), as ldapsearch sends them.
const std::vector<uint8_t> kBind = bytes("300C020101600702010304008000");
const std::vector<uint8_t> kRootSearch =
    bytes("3025020102632004000A01000A0100020100020100010100870B6F626A656374436C6173733000");

using test::SharedRecorder;

using Client = test::LdapTestClient;

// op tag number and message ID of an answer.
std::pair<int, uint32_t> shape(const Asn1Parser& p) {
  return {p.RootNode().GetChildNode(1)->TagValue(), BERDecoder(p.RootNode()).getInt("/0")};
}

class LDAPServerConnectionTest : public ::testing::Test {
 protected:
  LDAPServerConnectionTest() {
    auto r = std::make_unique<SharedRecorder>();
    rec_ = r.get();
    auto log = std::make_shared<LogDispatcher>();
    log->addTarget(std::move(r));
    log_ = log;
    config_.listenerPortLDAP = static_cast<uint32_t>(test::freeTcpPort());
    config_.listenerPortLDAPS = static_cast<uint32_t>(test::freeTcpPort());
    config_.listenerPkcs12Name = test::TestPki::shared().serverP12();
    config_.listenerPkcs12Password = test::TestPki::shared().password();
  }
  ~LDAPServerConnectionTest() override {
    if (listener_) {
      listener_->requestStop();
      listener_->join();
    }
  }
  int start(bool tls = false) {
    listener_ = std::make_unique<LDAPListener>(log_, std::make_shared<const NaxLGW::Config>(config_), tls);
    listener_->start();
    for (int i = 0; i < 3000 && !listener_->started() && !listener_->startError(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(listener_->started());
    return static_cast<int>(tls ? config_.listenerPortLDAPS : config_.listenerPortLDAP);
  }

  SharedRecorder* rec_;
  std::shared_ptr<const LogDispatcher> log_;
  NaxLGW::Config config_;
  std::unique_ptr<LDAPListener> listener_;
};

TEST_F(LDAPServerConnectionTest, TwoMessagesInOneSegmentAreAnsweredInOrder) {
  Client c(start());
  std::vector<uint8_t> both = kBind;
  both.insert(both.end(), kRootSearch.begin(), kRootSearch.end());
  c.send(both);
  auto bind = c.next();
  ASSERT_TRUE(bind);
  EXPECT_EQ(shape(*bind), (std::pair<int, uint32_t>{1, 1}));
  EXPECT_EQ(BERDecoder(bind->RootNode()).getInt("/1/0"), 0u);
  auto entry = c.next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(shape(*entry), (std::pair<int, uint32_t>{4, 2}));
  EXPECT_EQ(BERDecoder(entry->RootNode()).getString("/1/0"), "") << "the root entry";
  auto done = c.next();
  ASSERT_TRUE(done);
  EXPECT_EQ(shape(*done), (std::pair<int, uint32_t>{5, 2}));
  EXPECT_TRUE(rec_->waitFor(7, fmt::format("Received {} bytes [", both.size())));
  EXPECT_TRUE(rec_->waitFor(7, "Accepted client: 127.0.0.1:"));
  EXPECT_TRUE(rec_->waitFor(7, "SearchReqFilter  BASE  filter: (objectClass=*) attrs: 0"));
}

TEST_F(LDAPServerConnectionTest, AMessageSplitByteByByteIsHandledOnceComplete) {
  Client c(start());
  for (size_t i = 0; i < kRootSearch.size(); ++i) {
    c.send({kRootSearch[i]});
    std::this_thread::sleep_for(2ms);
  }
  auto entry = c.next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(shape(*entry), (std::pair<int, uint32_t>{4, 2}));
  auto done = c.next();
  ASSERT_TRUE(done);
  EXPECT_EQ(shape(*done), (std::pair<int, uint32_t>{5, 2}));
  // A message that holds no request gets no answer; the connection goes on.
  c.send(bytes("3000"));
  c.send(kBind);
  auto bind = c.next();
  ASSERT_TRUE(bind);
  EXPECT_EQ(shape(*bind), (std::pair<int, uint32_t>{1, 1}));
}

TEST_F(LDAPServerConnectionTest, DataThatCannotBeFramedClosesTheConnection) {
  const std::vector<std::vector<uint8_t>> cases = {
      bytes("474554202F20485454502F312E310D0A0D0A"),  // not BER at all
      bytes("3084FFFFFFFF"),                          // a declared length above the maximum
      bytes("3080"),                                  // indefinite length
  };
  const int port = start();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Client c(port);
    c.send(cases[i]);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedByServer());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_TRUE(rec_->waitFor(1, "its data cannot be framed"));
  }
  EXPECT_EQ(rec_->count(1, "Connection of 127.0.0.1:"), cases.size());
}

TEST_F(LDAPServerConnectionTest, DumpsNeverShowABindPassword) {
  config_.debugDumpPackets = NaxLGW::Config::kDumpPacketsMagic;
  config_.log.logMask = NaxLGW::Config::URGENCY_EXT_LDAP;
  Client c(start());
  const auto bind = bytes(ldapcapture::kBindRequest);  // password "Passw0rd!"
  // Split inside the password: the dump of the message still masks it.
  c.send({bind.begin(), bind.end() - 4});
  std::this_thread::sleep_for(20ms);
  c.send({bind.end() - 4, bind.end()});
  auto answer = c.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(BERDecoder(answer->RootNode()).getInt("/1/0"), 49u) << "no proxy service answers here";
  EXPECT_TRUE(rec_->waitFor(7, "Dump: to Client"));
  // The received message's tree, dumped once, with the name and without the password.
  EXPECT_EQ(rec_->count(7, "/1/1: OCTET STRING (Tag 4 TagOnly 0 TagValue 4) 37:'uid=alice,"), 1u);
  EXPECT_EQ(rec_->count(7, "/1/2: CONTEXT SPECIFIC (0) (Tag 80 TagOnly 80 TagValue 0) 9:''"), 1u);
  EXPECT_EQ(rec_->count(-1, "Passw0rd"), 0u);
  EXPECT_GT(rec_->count(7, "30 3A 02 01 01"), 0u) << "the received message is hex-dumped";
  EXPECT_EQ(rec_->count(-1, "50 61 73 73 77 30"), 0u);
}

TEST_F(LDAPServerConnectionTest, APeerThatClosesEndsTheThread) {
  const int port = start();
  {
    Client c(port);
    c.send(kBind);
    ASSERT_TRUE(c.next());
  }
  EXPECT_TRUE(rec_->waitFor(7, "Client disconnected."));
}

// The connection object alone over a socket pair: its thread body closes the
// socket before it returns, on the normal end and on a failed handshake, and
// a stop or deadline after that never reaches a descriptor opened later
// (which the kernel gives the freed number).
TEST_F(LDAPServerConnectionTest, TheThreadClosesItsSocketAsItEndsAndLeavesLaterDescriptorsAlone) {
  config_.listenerHandshakeTimeout = 5;
  const auto cfg = std::make_shared<const NaxLGW::Config>(config_);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd peer(fds[1]);
    const int served = fds[0];
    // In the clear: an anonymous bind, then the end of input. Over TLS: bytes
    // that are no handshake, so the handshake fails and the body returns early.
    const std::vector<uint8_t> input = tls ? std::vector<uint8_t>(64, 0x55) : kBind;
    ASSERT_EQ(::send(peer.get(), input.data(), input.size(), MSG_NOSIGNAL), ssize_t(input.size()));
    ::shutdown(peer.get(), SHUT_WR);
    auto connection = std::make_shared<LDAPServerConnection>(UniqueFd(served), "127.0.0.1:1", tls, cfg, log_,
                                                             std::make_unique<RootDseBackEnd>(cfg, log_));
    connection->wThreadProc();
    // Still alive, the object holds no socket: the peer reads the end at once.
    TcpSocket::setTimeouts(peer.get(), 2000, 2000);
    std::vector<uint8_t> answers;
    uint8_t b[4096];
    ssize_t n;
    while ((n = ::recv(peer.get(), b, sizeof b, 0)) > 0) answers.insert(answers.end(), b, b + n);
    // The end of input, or a reset when the server left bytes unread (the failed handshake).
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    if (!tls) {
      EXPECT_FALSE(answers.empty());
    }

    int later[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, later), 0);
    UniqueFd a(later[0]), z(later[1]);
    connection->checkDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
    connection->requestStop();
    EXPECT_EQ(::send(a.get(), "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(::send(z.get(), "y", 1, MSG_NOSIGNAL), 1);
  }
}

// When every place is taken, of all connections or of one client address,
// a newcomer takes the place of the one silent the longest.
TEST_F(LDAPServerConnectionTest, ANewClientTakesThePlaceOfTheSilentestWhenThePlacesAreTaken) {
  for (const bool byAddress : {false, true}) {
    SCOPED_TRACE(byAddress);
    config_.listenerMaxConnections = byAddress ? 100 : 2;
    config_.listenerMaxConnectionsPerAddress = byAddress ? 2 : 0;
    const int port = start();
    Client a(port), b(port);
    a.send(kBind);
    ASSERT_TRUE(a.next());
    b.send(kBind);
    ASSERT_TRUE(b.next());
    std::this_thread::sleep_for(50ms);
    b.send(kRootSearch);  // b carried data last: a is the silentest
    ASSERT_TRUE(b.next());
    ASSERT_TRUE(b.next());
    Client c(port);
    c.send(kBind);
    ASSERT_TRUE(c.next()) << "the newcomer is served";
    EXPECT_TRUE(a.closedByServer());
    b.send(kRootSearch);
    ASSERT_TRUE(b.next()) << "the others go on";
    EXPECT_TRUE(rec_->waitFor(3, "silent connection(s) closed to make room"));
    listener_->requestStop();
    listener_->join();
    std::lock_guard<std::mutex> g(rec_->m);
    rec_->got.clear();
  }
}

TEST_F(LDAPServerConnectionTest, IdleClientsAndSlowHandshakesMeetTheirDeadlines) {
  config_.listenerTimeout = 1;
  config_.listenerFirstMessageTimeout = 1;
  config_.listenerHandshakeTimeout = 1;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    Client c(start(tls));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedByServer());
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s) << "generous: sanitizer builds under load";
    listener_->requestStop();
    listener_->join();
  }
  // The idle plain client meets the deadline check; the TLS handshake may end
  // first by the socket's own time-out of the same length, or by the check.
  EXPECT_TRUE(rec_->waitFor(4, "passed its time-out"));
  EXPECT_GE(rec_->count(4, "passed its time-out"), 1u);
  EXPECT_TRUE(rec_->waitFor(3, "SSL handshake failed: "));
}

TEST_F(LDAPServerConnectionTest, KeptThreadsServeLaterClientsWithinTheLimitAndIdleOnesAreStillCut) {
  config_.listenerMaxConnections = 2;
  config_.listenerTimeout = 1;
  // A first thread makes the runtime start its own (a sanitizer's) before the count.
  std::thread([] {}).join();
  const std::vector<int> threadsBefore = test::processThreadIds();
  const int port = start();
  // A bound client. One may come while both threads still finish the last
  // clients: it is refused, not queued, and tries again.
  auto boundClient = [&]() -> std::unique_ptr<Client> {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto c = std::make_unique<Client>(port);
      c->send(kBind);
      if (c->next()) return c;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  };
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(boundClient()) << i;
    EXPECT_LE(listener_->connectionThreads(), LDAPListener::threadLimit(2));
  }
  // A client that stays silent on a kept thread is cut at its time-out, twice in a row.
  for (int i = 0; i < 2; ++i) {
    auto idle = boundClient();
    ASSERT_TRUE(idle);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle->closedByServer());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
  }
  EXPECT_LE(listener_->connectionThreads(), LDAPListener::threadLimit(2));
  EXPECT_GE(listener_->connectionThreads(), 1u);
  auto open = boundClient();
  ASSERT_TRUE(open);
  // The stop ends the open connection and every kept thread, and comes back at once.
  const auto begin = std::chrono::steady_clock::now();
  listener_->requestStop();
  listener_->join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1800ms) << "less than the grace for connections that do not end";
  EXPECT_TRUE(open->closedByServer());
  EXPECT_EQ(listener_->connectionThreads(), 0u);
  EXPECT_TRUE(test::threadsGoneSince(threadsBefore, 2s)) << "no thread is left";
}

TEST_F(LDAPServerConnectionTest, AStopWakesAListenerWithoutClientsAtOnce) {
  start();
  // With no connection the listener sleeps without a period: only the stop can wake it.
  std::this_thread::sleep_for(300ms);
  const auto begin = std::chrono::steady_clock::now();
  listener_->requestStop();
  listener_->join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << "generous: sanitizer builds under load";
  EXPECT_TRUE(rec_->waitFor(7, "Thread LDAPListener terminated on request."));
}

TEST_F(LDAPServerConnectionTest, AStopWakesConnectionsBlockedInARead) {
  const int port = start();
  Client c(port);
  c.send(kBind);
  ASSERT_TRUE(c.next());
  listener_->requestStop();
  listener_->join();
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(LDAPServerConnectionTest, AMissingCertificateFileIsToldAtStart) {
  config_.listenerPkcs12Name = "/nonexistent/proxy.p12";
  config_.listenerPkcs12Password = "s3cr3t-value";
  Client c(start(true));
  EXPECT_TRUE(rec_->waitFor(3, "certificate file of the LDAPS listener cannot be used"));
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(rec_->count(-1, "s3cr3t-value"), 0u);
}

TEST(TcpConnectionTable, FindsTheStateOfAConnection) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:0185 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
      "   1: 0100007F:0185 0100007F:D2A4 08 00000000:00000000 00:00000000 00000000     0        0 2\n";
  EXPECT_EQ(TcpConnectionTable::stateIn(table, 0x0100007F, 389, 0x0100007F, 0xD2A4), 8);
  EXPECT_EQ(TcpConnectionTable::stateIn(table, 0x0100007F, 389, 0x0100007F, 0xD2A5), std::nullopt);
  EXPECT_EQ(TcpConnectionTable::stateName(8), "CloseWait");
  EXPECT_EQ(TcpConnectionTable::stateName(1), "Established");

  // A live connection of this process is established.
  UniqueFd server(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(server.get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&a), &len);
  UniqueFd client(TcpSocket::connect("127.0.0.1", ntohs(a.sin_port), 2000));
  UniqueFd accepted(::accept(server.get(), nullptr, nullptr));
  EXPECT_EQ(TcpConnectionTable::stateOf(accepted.get()), TcpConnectionTable::kEstablished);
  EXPECT_FALSE(LDAPListener::isSocketDisconnected(accepted.get()));
  // The peer closes: the handler ends the connection.
  client = UniqueFd();
  LogDispatcher quiet;
  std::atomic<bool> running{true};
  for (int i = 0; i < 100 && !LDAPListener::isSocketDisconnected(accepted.get()); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(LDAPListener::exHandler(Error("boom"), accepted.get(), quiet, running));
  EXPECT_FALSE(running);
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

TEST_F(LDAPServerConnectionTest, LdapsServesOverTlsAndSurvivesTheClientsClose) {
  const test::TestPki& pki = test::TestPki::shared();
  Pkcs12Bundle::load(pki.serverP12(), pki.password());  // providers loaded before threads race for them
  const int port = start(true);
  for (int round = 0; round < 2; ++round) {
    TlsSettings s;
    s.requirePeerCertificate = false;
    s.afterChainCheck = [](SSL*, X509*) { return true; };
    auto ctx = TlsContext::client(std::move(s));
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
    auto tls = TlsStream::connect(TcpSocket::connect("127.0.0.1", port, 2000), ctx);
    tls->write(kBind);
    uint8_t b[64];
    const size_t n = tls->readSome(b);
    ASSERT_GE(n, 14u);
    EXPECT_EQ(b[5], 0x61);
  }
  EXPECT_TRUE(rec_->waitFor(7, "Client disconnected."));
}

// Sends one byte of data every interval until the server closes the
// connection; how long that took, or none when it stayed open for limit.
// A message must come whole within its deadline, counted from its first
// byte: bytes that trickle in renew nothing. The first message has a shorter one.
TEST_F(LDAPServerConnectionTest, EveryMessageHasADeadlineFromItsFirstByte) {
  config_.listenerFirstMessageTimeout = 1;
  config_.listenerTimeout = 2;
  const int port = start();
  std::vector<uint8_t> longSearch = kRootSearch;  // never completes at this pace
  {
    Client silent(port);
    const auto took = silent.dripUntilClosed({}, 100ms, 15s);
    ASSERT_TRUE(took);
    EXPECT_GE(*took, 900ms);
  }
  {
    Client first(port);
    const auto took = first.dripUntilClosed(longSearch, 200ms, 15s);
    ASSERT_TRUE(took) << "a first message dripped in is cut";
    EXPECT_GE(*took, 900ms);
    EXPECT_LT(*took, 1900ms + 5s) << "generous: loaded machines";
  }
  {
    Client later(port);
    later.send(kBind);
    ASSERT_TRUE(later.next());
    const auto took = later.dripUntilClosed(longSearch, 200ms, 20s);
    ASSERT_TRUE(took) << "a later message dripped in is cut";
    EXPECT_GE(*took, 1900ms);
  }
  {
    // Whole messages within their deadlines keep a connection open past any one deadline.
    Client busy(port);
    for (int i = 0; i < 5; ++i) {
      busy.send(kBind);
      ASSERT_TRUE(busy.next()) << i;
      std::this_thread::sleep_for(500ms);
    }
  }
}

// Before a bind with credentials succeeds, a message may be small; the
// messages still partial of all connections have a cap, past which the one
// holding the most is closed.
TEST_F(LDAPServerConnectionTest, MessagesBeforeABindAreSmallAndPartialMessagesHaveATotalCap) {
  config_.listenerMaxMessageSizeBeforeBind = 1000;
  config_.listenerMaxPartialMessagesTotal = 1500;
  const int port = start();
  {
    Client big(port);
    big.send(bytes("3082 07d0"));  // announces 2000 bytes
    EXPECT_TRUE(big.closedByServer());
    EXPECT_TRUE(rec_->waitFor(1, "its data cannot be framed"));
  }
  // 900 of 1000 bytes, then 700 of 1000 on another connection: 1600 > 1500.
  auto partial = [](size_t sent) {
    std::vector<uint8_t> m = bytes("3082 03e4");  // 996 bytes of content
    m.resize(4 + sent - 4, 0x04);
    return m;
  };
  Client most(port), other(port);
  most.send(partial(900));
  std::this_thread::sleep_for(200ms);
  other.send(partial(700));
  EXPECT_TRUE(most.closedByServer());
  EXPECT_TRUE(rec_->waitFor(3, "this one the most"));
  // The other one completes its message and goes on (its content is no request: no answer).
  std::vector<uint8_t> rest(300, 0x04);
  other.send(rest);
  other.send(kBind);
  auto answer = other.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(shape(*answer).first, 1);
}

// A bind whose credentials come under another tag than [0] is refused with
// protocolError, and its credentials never show in the dumps.
TEST_F(LDAPServerConnectionTest, CredentialsUnderAnotherTagAreRefusedAndMaskedInDumps) {
  config_.debugDumpPackets = NaxLGW::Config::kDumpPacketsMagic;
  config_.log.logMask = NaxLGW::Config::URGENCY_EXT_LDAP;
  Client c(start());
  auto bind = bytes(ldapcapture::kBindRequest);  // password "Passw0rd!"
  ASSERT_EQ(bind[bind.size() - 11], 0x80);
  bind[bind.size() - 11] = 0x04;
  c.send(bind);
  auto answer = c.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(BERDecoder(answer->RootNode()).getInt("/1/0"), 2u);
  EXPECT_TRUE(rec_->waitFor(7, "Dump: to Client"));
  EXPECT_EQ(rec_->count(-1, "Passw0rd"), 0u);
  EXPECT_EQ(rec_->count(-1, "50 61 73 73 77 30"), 0u);
}

// A failed bind is answered after the delay; other connections are served meanwhile.
TEST_F(LDAPServerConnectionTest, AFailedBindIsAnsweredAfterTheDelayWithoutHoldingUpOthers) {
  config_.bindFailureDelay = 1500;
  config_.mode = 3;
  test::TempDir dir;
  std::filesystem::create_directories(dir.file("db"));
  test::writeFile(dir.file("db/u.ldif"), "dn: uid=u,o=lgw\nuserPassword: right-pw\n");
  auto cfg = std::make_shared<const NaxLGW::Config>(config_);
  std::shared_ptr<const ServerLDIF::Directory> directory = ServerLDIF::load(*cfg, *log_, dir.file("db"));
  listener_ = std::make_unique<LDAPListener>(log_, cfg, false);
  listener_->connectionFactory = [directory](UniqueFd fd, const std::string& peer, bool tls,
                                             std::shared_ptr<const NaxLGW::Config> config,
                                             std::shared_ptr<const LogDispatcher> log) {
    return std::make_shared<LDAPServerConnection>(std::move(fd), peer, tls, config, log,
                                                  std::make_unique<ServerLDIF>(config, log, directory));
  };
  listener_->start();
  for (int i = 0; i < 3000 && !listener_->started(); ++i) std::this_thread::sleep_for(1ms);
  const int port = static_cast<int>(config_.listenerPortLDAP);
  auto bindOf = [](const std::string& password) {
    auto m = BEREncoder::createSequence(true);
    m->AddChild(BEREncoder::createInt(1));
    auto& op = m->AddChild(BEREncoder::createApplication(0));
    op.AddChild(BEREncoder::createInt(3));
    op.AddChild(BEREncoder::createOctetString("uid=u,o=lgw"));
    op.AddChild(BEREncoder::createContextSpecific(password, 0));
    MemoryByteStream out;
    m->writeToStream(out, nullptr);
    return std::vector<uint8_t>(out.written().begin(), out.written().end());
  };
  Client guesser(port), other(port);
  const auto begin = std::chrono::steady_clock::now();
  guesser.send(bindOf("wrong-pw"));
  std::this_thread::sleep_for(100ms);
  other.send(bindOf("right-pw"));
  auto good = other.next();
  ASSERT_TRUE(good);
  EXPECT_EQ(BERDecoder(good->RootNode()).getInt("/1/0"), 0u);
  const auto goodAfter = std::chrono::steady_clock::now() - begin;
  auto bad = guesser.next();
  ASSERT_TRUE(bad);
  EXPECT_EQ(BERDecoder(bad->RootNode()).getInt("/1/0"), 49u);
  const auto badAfter = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(badAfter, 1400ms);
  EXPECT_LT(goodAfter, badAfter) << "the other connection did not wait for the delay";
}

// The TLS context is made once and again only when the certificate file changes.
TEST_F(LDAPServerConnectionTest, TheTlsContextIsMadeOnceAndAgainWhenTheFileChanges) {
  test::TempDir dir;
  const std::string p12 = dir.file("server.p12");
  std::filesystem::copy_file(config_.listenerPkcs12Name, p12);
  config_.listenerPkcs12Name = p12;
  const auto first = LDAPListener::serverContext(config_);
  EXPECT_EQ(LDAPListener::serverContext(config_), first);
  std::this_thread::sleep_for(20ms);
  std::filesystem::remove(p12);
  std::filesystem::copy_file(test::TestPki::shared().serverP12(), p12);
  const auto second = LDAPListener::serverContext(config_);
  EXPECT_NE(second, first);
  EXPECT_EQ(LDAPListener::serverContext(config_), second);
  // Handshakes on both ports use it.
  const int port = start(true);
  TlsSettings ts;
  ts.requirePeerCertificate = false;
  auto ctx = TlsContext::client(std::move(ts));
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd(TcpSocket::connect("127.0.0.1", port, 2000));
    auto stream = TlsStream::connect(fd.release(), ctx, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(stream) << i;
  }
  EXPECT_EQ(LDAPListener::serverContext(config_), second);
}

}  // namespace
}  // namespace asx
