#include "ldapgw/LDAPRelay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/ber/LdapCaptures.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestPki.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using ldapcapture::bytes;
using Bytes = std::vector<uint8_t>;
using Side = LDAPRelay::Side;

// Anonymous bind (ID 1) and a root search (ID 2) as ldapsearch sends them.
const Bytes kBind = bytes("300C020101600702010304008000");
const Bytes kSearch = bytes("3025020102632004000A01000A0100020100020100010100870B6F626A656374436C6173733000");

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + std::min(to, b.size())); }

TEST(LDAPMessageFramer, CutsWholeMessagesWhateverTheReadsAre) {
  const Bytes both = cat({kBind, kSearch});
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<Bytes> messages;  // in order, whole
    size_t left;                  // bytes still held
  };
  const std::vector<Case> cases = {
      {"one message", {kBind}, {kBind}, 0},
      {"two in one read", {both}, {kBind, kSearch}, 0},
      {"split in the header", {slice(both, 0, 1), slice(both, 1, 100)}, {kBind, kSearch}, 0},
      {"split in the content", {slice(kSearch, 0, 10), slice(kSearch, 10, 100)}, {kSearch}, 0},
      {"byte by byte", [&] {
         std::vector<Bytes> r;
         for (uint8_t b : both) r.push_back({b});
         return r;
       }(),
       {kBind, kSearch}, 0},
      {"whole then partial", {cat({kBind, slice(kSearch, 0, 5)})}, {kBind}, 5},
      {"long-form length", {bytes("30820003020101")}, {bytes("30820003020101")}, 0},
      {"long-form length incomplete", {bytes("308200")}, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LDAPMessageFramer f;
    std::vector<Bytes> got;
    for (const Bytes& r : c.reads) {
      f.append(r);
      Bytes m;
      while (f.next(m)) got.push_back(m);
    }
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(f.buffered(), c.left);
  }
}

TEST(LDAPMessageFramer, RefusesWhatCannotBeAMessage) {
  struct Case {
    const char* name;
    Bytes input;
  };
  for (const Case& c : std::vector<Case>{{"not a SEQUENCE", bytes("0401")},
                                         {"indefinite length", bytes("3080")},
                                         {"five length octets", bytes("30850000000001")},
                                         {"over the size limit", bytes("3084FFFFFFFF")}}) {
    SCOPED_TRACE(c.name);
    LDAPMessageFramer f;
    f.append(c.input);
    Bytes m;
    EXPECT_THROW(f.next(m), std::exception);
    EXPECT_EQ(f.take(), c.input);
    EXPECT_EQ(f.buffered(), 0u);
  }
}

// Socket pairs for both sides; the relay runs on a thread of its own.
struct RelayRig : LDAPRelay::Handler {
  int clientFds[2]{}, remoteFds[2]{};  // [0]: the relay's end, [1]: the peer's end
  std::shared_ptr<LogDispatcher> log = std::make_shared<LogDispatcher>();
  test::SharedRecorder* rec = nullptr;
  std::atomic<bool> stop{false};
  std::unique_ptr<LDAPRelay> relay;
  std::thread thread;
  LDAPRelay::End end{};
  std::mutex mu;
  std::vector<std::pair<Side, Bytes>> seen;
  // With answerBinds the handler answers a client's bind itself.
  bool answerBinds = false;
  bool opaqueOnError = false;

  RelayRig() {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, clientFds);
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, remoteFds);
    auto r = std::make_unique<test::SharedRecorder>();
    rec = r.get();
    log->addTarget(std::move(r));
    relay = std::make_unique<LDAPRelay>(*this, log,
                                        std::make_unique<RelayStream>(std::make_unique<FdByteStream>(clientFds[0]),
                                                                      clientFds[0]),
                                        stop);
    relay->setRemote(
        std::make_unique<RelayStream>(std::make_unique<FdByteStream>(remoteFds[0]), remoteFds[0]));
    for (int fd : {clientFds[1], remoteFds[1]}) TcpSocket::setTimeouts(fd, 2000, 2000);
  }
  void start() {
    thread = std::thread([this] { end = relay->run(0ms); });
  }
  ~RelayRig() override {
    stop = true;
    ::shutdown(clientFds[1], SHUT_RDWR);
    if (thread.joinable()) thread.join();
    for (int fd : {clientFds[0], clientFds[1], remoteFds[0], remoteFds[1]}) ::close(fd);
  }
  LDAPRelay::Verdict onMessage(Side from, std::span<const uint8_t> m) override {
    Bytes b(m.begin(), m.end());
    {
      std::lock_guard<std::mutex> g(mu);
      seen.emplace_back(from, b);
    }
    if (from == Side::Client && answerBinds && b.size() > 5 && b[5] == 0x60) {
      relay->send(Side::Client, bytes("300C02010161070A010004000400"));
      return LDAPRelay::Verdict::Keep;
    }
    return LDAPRelay::Verdict::Forward;
  }
  bool onFramingError(Side, const std::exception&) override { return opaqueOnError; }

  static void put(int fd, const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Exactly n bytes from fd (fewer when it ends or times out).
  static Bytes get(int fd, size_t n) {
    Bytes out;
    while (out.size() < n) {
      uint8_t buf[4096];
      const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  static bool nothingWithin(int fd, std::chrono::milliseconds t) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(t.count())) == 0;
  }
};

TEST(LDAPRelay, PipelinedAndSplitMessagesGoOnWholeAndInOrder) {
  RelayRig rig;
  rig.start();
  const Bytes both = cat({kBind, kSearch});
  // A read that ends inside the second message: only the first goes on.
  RelayRig::put(rig.clientFds[1], slice(both, 0, kBind.size() + 7));
  EXPECT_EQ(RelayRig::get(rig.remoteFds[1], kBind.size()), kBind);
  EXPECT_TRUE(RelayRig::nothingWithin(rig.remoteFds[1], 100ms));
  RelayRig::put(rig.clientFds[1], slice(both, kBind.size() + 7, both.size()));
  EXPECT_EQ(RelayRig::get(rig.remoteFds[1], kSearch.size()), kSearch);
  // The directory's answers come back unchanged.
  const Bytes answers = cat({bytes("300C02010161070A010004000400"), bytes("300C02010265070A010004000400")});
  RelayRig::put(rig.remoteFds[1], answers);
  EXPECT_EQ(RelayRig::get(rig.clientFds[1], answers.size()), answers);
}

TEST(LDAPRelay, LocallyAnsweredMessageIsNotForwardedButTheRestOfTheReadIs) {
  RelayRig rig;
  rig.answerBinds = true;
  rig.start();
  RelayRig::put(rig.clientFds[1], cat({kBind, kSearch}));
  EXPECT_EQ(RelayRig::get(rig.clientFds[1], 14), bytes("300C02010161070A010004000400"));
  EXPECT_EQ(RelayRig::get(rig.remoteFds[1], kSearch.size()), kSearch);
}

TEST(LDAPRelay, WithoutRemoteNothingIsForwardedAndAnswersStillGo) {
  RelayRig rig;
  rig.answerBinds = true;
  rig.relay->setRemote(nullptr);
  rig.start();
  RelayRig::put(rig.clientFds[1], cat({kSearch, kBind}));
  EXPECT_EQ(RelayRig::get(rig.clientFds[1], 14), bytes("300C02010161070A010004000400"));
  EXPECT_TRUE(RelayRig::nothingWithin(rig.remoteFds[1], 50ms));
}

TEST(LDAPRelay, FramedSideThatCannotBeFramedEndsTheConnection) {
  RelayRig rig;
  rig.start();
  RelayRig::put(rig.clientFds[1], cat({kBind, bytes("0401FF")}));
  EXPECT_EQ(RelayRig::get(rig.remoteFds[1], kBind.size()), kBind);
  rig.thread.join();
  EXPECT_EQ(rig.end, LDAPRelay::End::Failed);
  EXPECT_EQ(rig.rec->count(1, "Packet analyse exception"), 1u);
  EXPECT_TRUE(RelayRig::nothingWithin(rig.remoteFds[1], 50ms));
}

TEST(LDAPRelay, ObservedSideForwardsAtOnceAndTurnsOpaqueOnGarbage) {
  RelayRig rig;
  rig.opaqueOnError = true;
  rig.relay->setMode(Side::Client, LDAPRelay::Mode::Observed);
  rig.start();
  // Half a message is passed on at once; the handler sees it when whole.
  RelayRig::put(rig.clientFds[1], slice(kSearch, 0, 10));
  EXPECT_EQ(RelayRig::get(rig.remoteFds[1], 10), slice(kSearch, 0, 10));
  RelayRig::put(rig.clientFds[1], slice(kSearch, 10, kSearch.size()));
  EXPECT_EQ(RelayRig::get(rig.remoteFds[1], kSearch.size() - 10), slice(kSearch, 10, kSearch.size()));
  // Bytes that are no LDAP (a TLS record) still pass; nothing is decoded or held afterwards.
  const Bytes record = bytes("160301002A0100002603");
  RelayRig::put(rig.clientFds[1], record);
  EXPECT_EQ(RelayRig::get(rig.remoteFds[1], record.size()), record);
  RelayRig::put(rig.clientFds[1], kBind);
  EXPECT_EQ(RelayRig::get(rig.remoteFds[1], kBind.size()), kBind);
  rig.stop = true;
  ::shutdown(rig.clientFds[1], SHUT_RDWR);
  rig.thread.join();
  EXPECT_EQ(rig.relay->mode(Side::Client), LDAPRelay::Mode::Opaque);
  EXPECT_EQ(rig.relay->buffered(Side::Client), 0u);
  std::lock_guard<std::mutex> g(rig.mu);
  ASSERT_EQ(rig.seen.size(), 1u);
  EXPECT_EQ(rig.seen[0].second, kSearch);
}

TEST(LDAPRelay, EndOfEitherSideEndsTheRelay) {
  for (Side side : {Side::Client, Side::Remote}) {
    RelayRig rig;
    rig.start();
    ::shutdown(side == Side::Client ? rig.clientFds[1] : rig.remoteFds[1], SHUT_WR);
    rig.thread.join();
    EXPECT_EQ(rig.end, side == Side::Client ? LDAPRelay::End::ClientClosed : LDAPRelay::End::RemoteClosed);
  }
}

TEST(LDAPRelay, IdleClientEndsTheRelay) {
  RelayRig rig;
  rig.thread = std::thread([&] { rig.end = rig.relay->run(150ms); });
  rig.thread.join();
  EXPECT_EQ(rig.end, LDAPRelay::End::ClientIdle);
}

// A TLS side made with a short handshake deadline keeps relaying long after
// it: a write that must wait for a slow reader is bounded by the socket's
// send time-out, not by the handshake's deadline.
TEST(RelayStream, TlsWritesWaitForTheReaderAfterTheHandshakeDeadline) {
  const test::TestPki& pki = test::TestPki::shared();
  const Pkcs12Bundle server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  const Pkcs12Bundle client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  TlsSettings ss;
  ss.certificate = server.certificate();
  ss.privateKey = server.privateKey();
  ss.caList = CertificateTrust::caList(server, "");
  ss.requirePeerCertificate = false;
  TlsSettings cs;
  cs.certificate = client.certificate();
  cs.privateKey = client.privateKey();
  cs.caList = CertificateTrust::caList(client, "");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  for (int fd : fds) TcpSocket::setTimeouts(fd, 5000, 5000);
  auto peer = std::async(std::launch::async,
                         [&] { return TlsStream::connect(fds[1], TlsContext::client(std::move(cs))); });
  std::unique_ptr<TlsStream> tls =
      TlsStream::accept(fds[0], TlsContext::server(std::move(ss)), std::chrono::steady_clock::now() + 300ms);
  std::unique_ptr<TlsStream> reader = peer.get();
  RelayStream side(std::move(tls), fds[0]);
  std::this_thread::sleep_for(400ms);  // past the handshake's deadline
  const Bytes big(4 << 20, 0x5A);
  auto got = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);  // the socket's buffer fills first
    Bytes in(big.size());
    reader->readExactly(in);
    return in;
  });
  EXPECT_NO_THROW(side.write(big));
  EXPECT_EQ(got.get(), big);
}

}  // namespace
}  // namespace asx
