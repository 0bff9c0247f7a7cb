/*
 * Runs real TLS connections over loopback TCP inside one process and checks what each end reports.
 * Most tests start serveOnce on its own thread, which accepts one connection and trades five bytes
 * each way, then drive the client on the test's thread and read the server's view from the future.
 * The two ends must run side by side, because a handshake blocks until the other end answers.
 * pingOnce wraps one such exchange for the resumption tests, where the sessions held by the two
 * contexts are the state carried from one connection to the next. The remaining tests build their
 * own peers to check time-outs, deadlines, a shutdown from another thread, names and trust stores.
 */
#include "common/tls/TlsStream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "common/util/Error.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "tests/support/TestPki.h"

namespace asx {
namespace {

using test::TestPki;

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and the kernel picks the port at bind; getsockname below reads back
    // which one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 10);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // Blocks until a client connects. The kernel completes connections into the backlog of 10 by
  // itself, so a client may connect before this is called. The caller owns the returned
  // descriptor.
  int acceptOne() { return ::accept(fd, nullptr, nullptr); }
};

// The settings hold the certificate and key as plain pointers without owning them, so each test
// keeps its bundle alive for as long as it uses the context. Clients must present a certificate,
// since requirePeerCertificate stays at its default of true.
std::shared_ptr<TlsContext> serverContext(const Pkcs12Bundle& b, uint32_t versions = 0, bool resume = false) {
  TlsSettings s;
  s.certificate = b.certificate();
  s.privateKey = b.privateKey();
  s.caList = CertificateTrust::caList(b, "");
  s.versions = versions;
  s.peerUsage = CertificateTrust::Usage::TlsClient;
  s.resumeSessions = resume;
  return TlsContext::server(std::move(s));
}

// peerName stays empty, so the server's name is not checked here; only its chain is. peerUsage
// likewise keeps its default, Any.
std::shared_ptr<TlsContext> clientContext(const Pkcs12Bundle& b, uint32_t versions = 0, bool resume = false) {
  TlsSettings s;
  s.certificate = b.certificate();
  s.privateKey = b.privateKey();
  s.caList = CertificateTrust::caList(b, "");
  s.versions = versions;
  s.resumeSessions = resume;
  return TlsContext::client(std::move(s));
}

// The server's account of one exchange. ok is set last, so an exception at an earlier step leaves
// it false with the reason in error. protocol, resumed and peer are filled in only after the
// answer is written and stay at their defaults when the exchange fails.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string received;
  std::string protocol;
  bool resumed = false;
  std::string peer;  // subject of the client's certificate as the server sees it
};

// Server side of one connection: handshake, read 5 bytes, answer "pong!".
std::future<Outcome> serveOnce(Listener& l, std::shared_ptr<TlsContext> ctx) {
  // The listener is captured by reference and must outlive the task. Tests declare the future
  // after the listener, so on an early return the future's destructor waits for the task before
  // the listening socket is closed. ctx is copied and so lives as long as the task.
  return std::async(std::launch::async, [&l, ctx] {
    Outcome o;
    const int fd = l.acceptOne();
    // Set before accept(), because the stream takes over the socket's own time-outs when it
    // starts. With 5000 ms each way, a client that falls silent ends in an error instead of
    // blocking the test.
    TcpSocket::setTimeouts(fd, 5000, 5000);
    try {
      // The stream owns fd from here on, also when the handshake throws, so the handler below has
      // nothing to close.
      auto s = TlsStream::accept(fd, ctx);
      uint8_t buf[5];
      s->readExactly(std::span<uint8_t>(buf, 5));
      o.received.assign(reinterpret_cast<char*>(buf), 5);
      s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pong!"), 5));
      o.protocol = s->protocol();
      o.resumed = s->resumed();
      if (auto peer = s->peerCertificate()) o.peer = subjectText(peer.get());
      // Reached only when the whole exchange went through.
      o.ok = true;
    } catch (const std::exception& e) {
      o.error = e.what();
    }
    return o;
  });
}

TEST(TlsStream, MutualTlsRoundTrip) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  auto client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  Listener l;
  auto f = serveOnce(l, serverContext(server));
  // The connected descriptor passes straight to the stream, which closes it. The handshake runs on
  // this thread while serveOnce answers on the other.
  auto s = TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000), clientContext(client));
  s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping!"), 5));
  uint8_t buf[5];
  s->readExactly(std::span<uint8_t>(buf, 5));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "pong!");
  auto peer = s->peerCertificate();
  ASSERT_TRUE(peer);
  EXPECT_THAT(subjectText(peer.get()), ::testing::HasSubstr("CN = localhost"));
  Outcome o = f.get();
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.received, "ping!");
  s->close();
  // A repeated close must do no harm; the test passes if it neither throws nor crashes.
  s->close();
}

// The same exchange with a client identity taken from another PKCS#12 file: its certificate and
// key must load and also satisfy the server's chain check. The greeting is five bytes long because
// serveOnce reads exactly five.
TEST(TlsStream, LegacyPkcs12ClientWorks) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  auto client = Pkcs12Bundle::load(pki.clientLegacyP12(), pki.password());
  Listener l;
  auto f = serveOnce(l, serverContext(server));
  auto s = TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000), clientContext(client));
  s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5));
  uint8_t buf[5];
  s->readExactly(std::span<uint8_t>(buf, 5));
  EXPECT_TRUE(f.get().ok);
}

TEST(TlsStream, ServerRefusesClientsOutsideItsCaList) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  struct Case {
    const char* name;
    std::string p12;
    // Text that the server's error must contain. The refusal is judged at the server, since what
    // the client sees of it depends on the TLS version.
    std::string expected;
  } cases[] = {
      {"foreign CA", pki.foreignClientP12(), "chain is not valid"},
      {"no client certificate", "", "certificate"},
  };
  for (const auto& c : cases) {
    Listener l;
    auto f = serveOnce(l, serverContext(server));
    TlsSettings cs;
    // Declared outside the if so that the bundle outlives the plain certificate and key pointers
    // stored in cs.
    std::optional<Pkcs12Bundle> b;
    if (!c.p12.empty()) {
      b = Pkcs12Bundle::load(c.p12, pki.password());
      cs.certificate = b->certificate();
      cs.privateKey = b->privateKey();
    }
    // The client trusts the server's CA, so the server is the only end with a reason to refuse.
    cs.caList.push_back(CertificateTrust::readCertificateFile(pki.caPem()));
    try {
      auto s = TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000), TlsContext::client(std::move(cs)));
      // With TLS 1.3 the client learns of the refusal only when it reads.
      s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping!"), 5));
      uint8_t buf[5];
      s->readExactly(std::span<uint8_t>(buf, 5));
      ADD_FAILURE() << c.name << ": the exchange should fail";
    } catch (const Error&) {
    }
    Outcome o = f.get();
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_THAT(o.error, ::testing::HasSubstr(c.expected)) << c.name;
  }
}

TEST(TlsStream, ClientRefusesServerOfForeignCa) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.foreignClientP12(), pki.password());  // any foreign certificate
  auto client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  Listener l;
  TlsSettings ss;
  ss.certificate = server.certificate();
  ss.privateKey = server.privateKey();
  ss.caList = CertificateTrust::caList(client, "");
  // The server does not insist on a client certificate, and the client has one that this server's
  // list covers, so the refusal has to come from the client.
  ss.requirePeerCertificate = false;
  auto f = serveOnce(l, TlsContext::server(std::move(ss)));
  try {
    TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000), clientContext(client));
    ADD_FAILURE() << "handshake should fail";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("refused"));
  }
  EXPECT_FALSE(f.get().ok);
}

TEST(TlsStream, VersionBits) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  auto client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  {
    // The client's version bits are 0, which leaves the library's defaults, while the server
    // allows TLS 1.2 alone (0x0C00). The handshake must settle on the one version both accept.
    Listener l;
    auto f = serveOnce(l, serverContext(server, TlsVersions::kTls12));
    auto s = TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000), clientContext(client));
    s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping!"), 5));
    EXPECT_EQ(s->protocol(), "TLSv1.2");
    EXPECT_TRUE(f.get().ok);
  }
  {
    // 0x0C00 and 0x3000 have no bit in common, so there is no version to agree on and both ends
    // must fail.
    Listener l;
    auto f = serveOnce(l, serverContext(server, TlsVersions::kTls12));
    EXPECT_THROW(TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000),
                                    clientContext(client, TlsVersions::kTls13)),
                 Error);
    EXPECT_FALSE(f.get().ok);
  }
}

// One ping over a new connection; the server's view of it.
Outcome pingOnce(const std::shared_ptr<TlsContext>& server, const std::shared_ptr<TlsContext>& client,
                 const std::string& sessionKey, bool* clientResumed = nullptr) {
  // Every call opens a new listener, usually on another port, so a session can be found again only
  // by sessionKey and not by the address. A client error is dropped, as the server's outcome tells
  // the result; *clientResumed then keeps the value the caller gave it.
  Listener l;
  auto f = serveOnce(l, server);
  try {
    auto s = TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000), client, TlsStream::kNoDeadline,
                                sessionKey);
    s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping!"), 5));
    uint8_t buf[5];
    s->readExactly(std::span<uint8_t>(buf, 5));  // a TLS 1.3 ticket arrives before the answer
    if (clientResumed) *clientResumed = s->resumed();
  } catch (const Error&) {
  }
  // Waits for the server's thread. By now the client stream is gone, so a server still waiting for
  // bytes sees the connection end.
  return f.get();
}

TEST(TlsStream, ResumesTheSessionKeptUnderItsKey) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  auto client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  for (uint32_t versions : {TlsVersions::kTls12, TlsVersions::kTls13}) {
    SCOPED_TRACE(versions);
    // Both contexts allow a single version, so each pass tests one way of resuming: session IDs
    // with TLS 1.2, tickets with TLS 1.3.
    auto sctx = serverContext(server, versions, true);
    auto cctx = clientContext(client, versions, true);
    struct Step {
      const char* name;
      std::shared_ptr<TlsContext> server;
      std::string key;
      bool resumed;
    };
    // The steps share one client context and depend on their order: the first leaves a session
    // under "a" that the next two resume. In the sixth step the client offers the session of "a"
    // to a server context that never made it, so a full handshake follows. The last two share key
    // "c", and the second still starts anew because its server keeps no sessions.
    const Step steps[] = {
        {"first connection", sctx, "a", false},
        {"second connection", sctx, "a", true},
        {"third connection (renewed ticket)", sctx, "a", true},
        {"another key", sctx, "b", false},
        {"no key: no offer", sctx, "", false},
        {"server context of other ticket keys", serverContext(server, versions, true), "a", false},
        {"server without resumption", serverContext(server, versions, false), "c", false},
        {"second time there", serverContext(server, versions, false), "c", false},
    };
    for (const Step& step : steps) {
      // Starts as the opposite of what is expected. If the client fails before pingOnce sets it,
      // the comparison below fails instead of passing by chance.
      bool clientResumed = !step.resumed;
      Outcome o = pingOnce(step.server, cctx, step.key, &clientResumed);
      ASSERT_TRUE(o.ok) << step.name << ": " << o.error;
      EXPECT_EQ(o.resumed, step.resumed) << step.name;
      EXPECT_EQ(clientResumed, step.resumed) << step.name;
      // A resumed session still names the client's certificate.
      EXPECT_THAT(o.peer, ::testing::HasSubstr("CN = client1")) << step.name;
    }
  }
}

TEST(TlsStream, ServerRefusesAResumedSessionWhosePeerItNoLongerTrusts) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  auto client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  // Atomic because the check reads it on the server's thread while the test changes it here. It is
  // declared before the context whose callback refers to it, so it outlives that context.
  std::atomic<bool> trusted{true};
  TlsSettings ss;
  ss.certificate = server.certificate();
  ss.privateKey = server.privateKey();
  ss.caList = CertificateTrust::caList(server, "");
  ss.peerUsage = CertificateTrust::Usage::TlsClient;
  ss.resumeSessions = true;
  ss.afterChainCheck = [&trusted](SSL*, X509*) { return trusted.load(); };
  auto sctx = TlsContext::server(std::move(ss));
  auto cctx = clientContext(client, TlsVersions::kTls12, true);
  // A full handshake that leaves a session under "k"; the next call shows that the session does
  // resume while the check passes.
  ASSERT_TRUE(pingOnce(sctx, cctx, "k").ok);
  ASSERT_TRUE(pingOnce(sctx, cctx, "k").resumed);
  // Same context, same ticket keys: only the check made again refuses the session.
  trusted = false;
  // The client must still have something to offer, or the next connection would test only a full
  // handshake.
  ASSERT_TRUE(cctx->session("k"));
  Outcome o = pingOnce(sctx, cctx, "k");
  // The session fails the repeated check and the full handshake that replaces it meets the same
  // check, which still says no, so the connection fails altogether.
  EXPECT_FALSE(o.ok);
  EXPECT_THAT(o.error, ::testing::HasSubstr("refused"));
  EXPECT_FALSE(cctx->session("k")) << "a refused session is not offered again";
  trusted = true;
  // With the check passing again the connection works, but as a full handshake: the client dropped
  // its session after the refusal and has nothing to offer.
  o = pingOnce(sctx, cctx, "k");
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_FALSE(o.resumed);
}

TEST(TlsStream, ResumptionEndsWhenAnyCertificateOfThePeersChainExpires) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  const auto brief = std::chrono::seconds(3), lasting = std::chrono::seconds(86400);
  // Taken before the certificates are made, so the brief ones end at this moment or slightly
  // later. The first round of pings has to finish within these three seconds.
  const auto expiry = std::chrono::steady_clock::now() + brief;
  struct Chain {
    const char* name = "";
    // intermediate.cert stays empty in the chains where the root signs the leaf; the loop below
    // tests for that.
    test::MadeCertificate root, intermediate, leaf;  // no intermediate: the root signs the leaf
  };
  Chain chains[3];
  chains[0].name = "the CA of the server's list";
  chains[1].name = "an intermediate CA the client sends";
  chains[2].name = "the client's own";
  // Each chain has exactly one certificate that lasts three seconds, and the others last a day. A
  // refusal after the wait can therefore be put down to that one link.
  chains[0].root = test::makeCertificate("Brief Root", nullptr, true, brief);
  chains[0].leaf = test::makeCertificate("client-a", &chains[0].root, false, lasting);
  chains[1].root = test::makeCertificate("Lasting Root", nullptr, true, lasting);
  chains[1].intermediate = test::makeCertificate("Brief Intermediate", &chains[1].root, true, brief);
  chains[1].leaf = test::makeCertificate("client-b", &chains[1].intermediate, false, lasting);
  chains[2].root = test::makeCertificate("Another Root", nullptr, true, lasting);
  chains[2].leaf = test::makeCertificate("client-c", &chains[2].root, false, brief);
  struct Pair {
    std::string name;
    std::shared_ptr<TlsContext> server, client;
  };
  // Three chains with two versions each give six pairs. They are all built and pinged before the
  // wait, so a single sleep serves them all.
  std::vector<Pair> pairs;
  for (const Chain& c : chains)
    for (const uint32_t versions : {TlsVersions::kTls12, TlsVersions::kTls13}) {
      TlsSettings ss;
      ss.certificate = server.certificate();
      ss.privateKey = server.privateKey();
      // caList owns its entries and chains keeps its own, hence the extra reference. Only the root
      // goes in, so the server has to learn of an intermediate from the client.
      ss.caList.push_back(upRef(c.root.cert.get()));
      ss.versions = versions;
      ss.peerUsage = CertificateTrust::Usage::TlsClient;
      ss.resumeSessions = true;
      TlsSettings cs;
      // Plain pointers into chains, which is declared before pairs and so outlives every context.
      cs.certificate = c.leaf.cert.get();
      cs.privateKey = c.leaf.key.get();
      cs.caList = CertificateTrust::caList(server, "");
      cs.versions = versions;
      cs.resumeSessions = true;
      Pair p{std::string(c.name) + (versions == TlsVersions::kTls12 ? ", TLS 1.2" : ", TLS 1.3"),
             TlsContext::server(std::move(ss)), TlsContext::client(std::move(cs))};
      if (c.intermediate.cert) {
        // Makes the client send the intermediate along with its leaf; without it the server could
        // not link "client-b" to "Lasting Root". The add1 form takes a reference of its own, so
        // chains keeps its certificate.
        ASSERT_EQ(SSL_CTX_add1_chain_cert(p.client->get(), c.intermediate.cert.get()), 1);
      }
      pairs.push_back(std::move(p));
    }
  for (const Pair& p : pairs) {
    Outcome o = pingOnce(p.server, p.client, "k");
    ASSERT_TRUE(o.ok) << p.name << ": " << o.error;
    // The second ping offers the session of the first. It must resume, or the refusal after the
    // wait would say nothing about resumption.
    o = pingOnce(p.server, p.client, "k");
    ASSERT_TRUE(o.ok) << p.name << ": " << o.error;
    EXPECT_TRUE(o.resumed) << p.name << ": resumed while every certificate is valid";
  }
  // Certificate times count whole seconds and the certificates were made a little after expiry was
  // computed; the extra 1.5 s covers both.
  std::this_thread::sleep_until(expiry + std::chrono::milliseconds(1500));
  for (const Pair& p : pairs) {
    // The session is only some seconds old against a kSessionLifetime of 300, so age is not what
    // stops it: the client still offers it, and the server has to notice the expired certificate.
    ASSERT_TRUE(p.client->session("k")) << p.name << ": the session is young, the client offers it";
    const Outcome o = pingOnce(p.server, p.client, "k");
    EXPECT_FALSE(o.ok) << p.name << ": resumed or accepted after the certificate expired";
    EXPECT_THAT(o.error, ::testing::HasSubstr("expired")) << p.name << ": refused as a full handshake refuses it";
  }
}

TEST(TlsStream, ClientKeepsABoundedNumberOfSessions) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  auto client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  auto sctx = serverContext(server, TlsVersions::kTls12, true);
  auto cctx = clientContext(client, TlsVersions::kTls12, true);
  ASSERT_TRUE(pingOnce(sctx, cctx, "first").ok);
  // A copy of the kept session, so it stays usable as the model for the others even after "first"
  // has been dropped from the store.
  SslSessionPtr session = cctx->session("first");
  ASSERT_TRUE(session);
  // With "first" this makes 1024 + 1 = 1025 sessions, one more than the store holds. Just one has
  // to go, so "first" is missing while k0 and k1023 are both still there.
  for (size_t i = 0; i < TlsContext::kMaxSessions; ++i) cctx->keepSession("k" + std::to_string(i), session.get());
  EXPECT_FALSE(cctx->session("first")) << "the oldest went first";
  EXPECT_TRUE(cctx->session("k0"));
  EXPECT_TRUE(cctx->session("k" + std::to_string(TlsContext::kMaxSessions - 1)));
  cctx->forgetSession("k0");
  EXPECT_FALSE(cctx->session("k0"));
}

TEST(TlsStream, ConcurrentConnectionsShareTheKeptSessions) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  auto client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  for (uint32_t versions : {TlsVersions::kTls12, TlsVersions::kTls13}) {
    SCOPED_TRACE(versions);
    auto sctx = serverContext(server, versions, true);
    auto cctx = clientContext(client, versions, true);
    // 8 clients with 6 connections each make 48. A client opens its next connection only after the
    // last one is done, so at most 8 wait at once, within the listener's backlog of 10.
    constexpr int kClients = 8, kEach = 6;
    Listener l;
    std::atomic<int> served{0}, resumed{0};
    std::thread acceptor([&] {
      std::vector<std::thread> workers;
      // Accepts exactly as many connections as the clients open; the join at the end relies on
      // every client attempt reaching the listener.
      for (int i = 0; i < kClients * kEach; ++i) {
        const int fd = l.acceptOne();
        // fd is captured by value because each worker needs its own; the contexts, counters and
        // listener are shared by reference and outlive the joins.
        workers.emplace_back([&, fd] {
          TcpSocket::setTimeouts(fd, 5000, 5000);
          try {
            auto s = TlsStream::accept(fd, sctx);
            uint8_t b = 0;
            s->readExactly(std::span<uint8_t>(&b, 1));
            s->write(std::span<const uint8_t>(&b, 1));
            ++served;
            if (s->resumed()) ++resumed;
          } catch (const Error&) {
          }
        });
      }
      for (auto& w : workers) w.join();
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          try {
            // Half the clients share one key, the others have one each.
            const std::string key = c % 2 == 0 ? "shared" : "own" + std::to_string(c);
            // Clients 0, 2, 4 and 6 read and replace the session of "shared" at the same time, so
            // the store is used by several connections at once, on one key as well as on different
            // ones.
            auto s = TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000), cctx, TlsStream::kNoDeadline,
                                        key);
            uint8_t b = 7;
            s->write(std::span<const uint8_t>(&b, 1));
            s->readExactly(std::span<uint8_t>(&b, 1));
          } catch (const Error&) {
          }
        }
      });
    }
    for (auto& c : clients) c.join();
    acceptor.join();
    // Contention may cost a resumption but never an exchange, so all 48 must be served.
    EXPECT_EQ(served.load(), kClients * kEach);
    // Five of each client's six connections follow an earlier one, 40 in all. The bound is 8 * 5 /
    // 2 = 20, half of them, which leaves room for connections that end in a full handshake.
    EXPECT_GE(resumed.load(), kClients * (kEach - 1) / 2) << "later connections of each client resume";
  }
}

TEST(TlsStream, ReadTimesOut) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  auto client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  Listener l;
  // Keeps the server's stream open until the client has timed out. If the server's task ended
  // earlier, the client would see the end of the stream instead of a wait that runs out.
  std::promise<void> done;
  auto f = std::async(std::launch::async, [&] {
    const int fd = l.acceptOne();
    auto s = TlsStream::accept(fd, serverContext(server));
    done.get_future().wait();  // never writes
  });
  const int fd = TcpSocket::connect("127.0.0.1", l.port, 5000);
  // Must come before TlsStream::connect, which takes over the socket's time-outs; the 300 ms then
  // bound the handshake's waits as well as the read below.
  TcpSocket::setTimeouts(fd, 300, 300);
  auto s = TlsStream::connect(fd, clientContext(client));
  uint8_t b;
  try {
    s->readSome(std::span<uint8_t>(&b, 1));
    ADD_FAILURE() << "read should time out";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("timed out"));
  }
  // Has to precede f.get(): the server's task waits for this signal and would otherwise never
  // finish.
  done.set_value();
  f.get();
}

// A peer that sends a little now and then, each piece well within the
// socket's idle time-out: only the deadline can end the wait.
TEST(TlsStream, DeadlineEndsADrippingPeer) {
  using Clock = std::chrono::steady_clock;
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  auto client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  // The client sends something every 100 ms, so the idle time-out of 1500 ms never runs out. Only
  // the 400 ms deadline can end the wait, and the two are far enough apart to tell which one did.
  constexpr auto kDeadline = std::chrono::milliseconds(400);
  constexpr int kIdleMs = 1500;
  // The first pass drips during the handshake, with the deadline given to accept(); the second
  // drips after it, with the deadline given to setDeadline().
  for (bool afterHandshake : {false, true}) {
    SCOPED_TRACE(afterHandshake ? "request read" : "handshake");
    Listener l;
    std::atomic<bool> stop{false};
    auto served = std::async(std::launch::async, [&] {
      Outcome o;
      const int fd = l.acceptOne();
      TcpSocket::setTimeouts(fd, kIdleMs, kIdleMs);
      const auto t0 = Clock::now();
      try {
        auto s = TlsStream::accept(fd, serverContext(server), afterHandshake ? TlsStream::kNoDeadline : t0 + kDeadline);
        const auto t1 = Clock::now();
        s->setDeadline(t1 + kDeadline);
        uint8_t buf[100];
        // Asks for 100 bytes while the client sends at most 40, so this read cannot complete.
        s->readExactly(std::span<uint8_t>(buf, sizeof buf));
        o.ok = true;
        o.received = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count());
      } catch (const std::exception& e) {
        o.error = e.what();
        // received carries the elapsed milliseconds here, not data. They count from before the
        // handshake, so in the second pass they include the handshake's time on top of the 400.
        o.received = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - t0).count());
      }
      // Tells the client's loop to stop sending once the server has given up.
      stop = true;
      return o;
    });
    const int fd = TcpSocket::connect("127.0.0.1", l.port, 5000);
    // Stays null in the handshake pass, where the client writes raw bytes and never speaks TLS.
    std::unique_ptr<TlsStream> tls;
    if (afterHandshake) {
      tls = TlsStream::connect(fd, clientContext(client));
    } else {
      // A record header that announces 512 bytes of handshake, then a byte at a time.
      const uint8_t header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
      ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), 5);
    }
    // At most 40 bytes over about 4 s: too few to complete the announced 512-byte record, yet long
    // enough to outlast the 1500 ms idle time-out if the deadline had no effect. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would kill the
    // test.
    for (int i = 0; i < 40 && !stop; ++i) {
      const uint8_t byte = 1;
      try {
        if (tls) tls->write(std::span<const uint8_t>(&byte, 1));  // one record each
        else if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      } catch (const Error&) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const Outcome o = served.get();
    // In the TLS pass the stream owns fd; only the raw pass has to close it here.
    if (!tls) ::close(fd);
    EXPECT_FALSE(o.ok);
    EXPECT_THAT(o.error, ::testing::HasSubstr("timed out"));
    const int ms = std::stoi(o.received);
    // 50 ms of slack below the 400 ms deadline, for rounding and timer precision.
    EXPECT_GE(ms, 350);
    EXPECT_LT(ms, kIdleMs) << "ended by the deadline, not by an idle wait";
  }
}

// The listener cuts a waiting client off by shutting its socket down from its
// own thread: the wait ends at once, and a borrowed descriptor stays open.
TEST(TlsStream, ShutdownFromAnotherThreadEndsTheWait) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  Listener l;
  const int client = TcpSocket::connect("127.0.0.1", l.port, 5000);  // sends nothing
  const int fd = l.acceptOne();
  // The pause lets acceptBorrowed start waiting on this thread before the socket is shut down
  // under it.
  auto cut = std::async(std::launch::async, [fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::shutdown(fd, SHUT_RDWR);
    return std::chrono::steady_clock::now();
  });
  std::string error;
  try {
    TlsStream::acceptBorrowed(fd, serverContext(server));  // no deadline, no idle time-out
  } catch (const Error& e) {
    error = e.what();
  }
  const auto ended = std::chrono::steady_clock::now();
  // The cut is timed after shutdown() returns, so the waiting thread may finish first and the
  // difference be slightly negative; only the upper bound matters.
  EXPECT_LT(ended - cut.get(), std::chrono::milliseconds(500));
  EXPECT_THAT(error, ::testing::HasSubstr("TLS handshake failed"));
  // fcntl returns -1 for a closed descriptor. The descriptor is still the test's own and is closed
  // below.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the stream did not close the borrowed descriptor";
  ::close(fd);
  ::close(client);
}

TEST(TcpSocket, ConnectErrors) {
  Listener l;
  // Remembered before the socket is closed, so the first connect goes to a port that was just
  // given up. The listener then gets a new descriptor, which its destructor can close as usual.
  const int port = l.port;
  ::close(l.fd);
  l.fd = ::socket(AF_INET, SOCK_STREAM, 0);  // nobody listens on port any more
  EXPECT_THROW(TcpSocket::connect("127.0.0.1", port, 2000), Error);
  // The .invalid domain is reserved and has no hosts, so this fails at name lookup, before any
  // connect.
  EXPECT_THROW(TcpSocket::connect("no-such-host.invalid", 1, 2000), Error);
  // A black-hole address: the connect cannot finish, so the time-out decides.
  try {
    TcpSocket::connect("10.255.255.1", 9, 200);
    SUCCEED();  // a network that answers at once is fine too
  } catch (const ConnectTimeout& e) {
    // Which of the endings occurs depends on the network the test runs in, so only the text of a
    // time-out is checked; a plain Error, such as an unreachable network, passes too.
    EXPECT_STREQ(e.what(), "Connect timeout");
  } catch (const Error&) {
  }
}

// A real peer: the openssl command-line client presents our test client certificate.
TEST(TlsStream, OpensslClientAgainstOurServer) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  // Both passes use the same server; only the client's identity changes. One signed by the foreign
  // CA must be refused although the client itself accepts the server.
  for (bool foreign : {false, true}) {
    Listener l;
    auto f = serveOnce(l, serverContext(server));
    const std::string cert = foreign ? pki.foreignClientPem() : pki.clientPem();
    const std::string key = foreign ? pki.file("foreign-client.key") : pki.clientKey();
    // -quiet keeps session details out of the output and also keeps the client connected after
    // printf's input ends, so it can still read the answer. The timeout command bounds a hang to
    // 10 s, and 2>&1 puts the client's errors into r.out for the failure message.
    test::RunResult r = test::run({"sh", "-c",
                                   "printf 'ping!' | timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
                                       std::to_string(l.port) + " -cert " + cert + " -key " + key + " -CAfile " +
                                       pki.caPem() + " -verify_return_error 2>&1"});
    Outcome o = f.get();
    EXPECT_EQ(o.ok, !foreign) << o.error << "\n" << r.out;
    if (!foreign) {
      EXPECT_EQ(o.received, "ping!");
      EXPECT_THAT(r.out, ::testing::HasSubstr("pong!"));
    }
  }
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

// A server that asks for no client certificate, as a directory does.
std::shared_ptr<TlsContext> anonymousClientServer(const Pkcs12Bundle& b) {
  TlsSettings s;
  s.certificate = b.certificate();
  s.privateKey = b.privateKey();
  s.requirePeerCertificate = false;
  auto ctx = TlsContext::server(std::move(s));
  // With SSL_VERIFY_NONE an OpenSSL server sends no certificate request. A connection copies this
  // mode from the context when it is created, so it is set before the context is handed out.
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// The server's certificate names localhost, 127.0.0.1 and ::1.
TEST(TlsStream, ClientChecksTheNameAndTheTrustStoreOfItsChoice) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  // Each refused case has one thing wrong: either the chain is good and the name does not match,
  // or the name matches and the store lacks the CA.
  struct Case {
    const char* name;
    std::string peerName;
    bool systemTrust;
    std::string trusted;  // the CA list, or SSL_CERT_FILE with systemTrust
    bool ok;
  };
  const std::vector<Case> cases = {
      {"DNS name", "localhost", false, pki.caPem(), true},
      {"DNS name in other case", "LOCALHOST", false, pki.caPem(), true},
      {"IP address", "127.0.0.1", false, pki.caPem(), true},
      {"other DNS name", "elsewhere.test", false, pki.caPem(), false},
      {"other IP address", "127.0.0.2", false, pki.caPem(), false},
      {"no name asked", "", false, pki.caPem(), true},
      {"system store holds the CA", "localhost", true, pki.caPem(), true},
      {"system store lacks the CA", "localhost", true, pki.foreignCaPem(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    auto f = serveOnce(l, anonymousClientServer(server));
    TlsSettings cs;
    cs.peerName = c.peerName;
    cs.systemTrust = c.systemTrust;
    cs.peerUsage = CertificateTrust::Usage::TlsServer;
    // OpenSSL reads SSL_CERT_FILE to find its default CA file, so this stands in for the system's
    // store. It is set before the client context is made and removed after the exchange, so that
    // it does not reach the next case.
    if (c.systemTrust) ::setenv("SSL_CERT_FILE", c.trusted.c_str(), 1);
    else cs.caList.push_back(CertificateTrust::readCertificateFile(c.trusted));
    std::string error;
    try {
      auto s = TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000), TlsContext::client(std::move(cs)));
      s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping!"), 5));
      uint8_t buf[5];
      s->readExactly(std::span<uint8_t>(buf, 5));
    } catch (const Error& e) {
      error = e.what();
    }
    ::unsetenv("SSL_CERT_FILE");
    // The server's outcome is not checked, because the decision under test is the client's; the
    // wait only lets its thread finish.
    f.wait();
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (!c.ok) {
      // The two texts tell the checks apart, so a name mismatch cannot pass for a chain failure or
      // the other way round.
      EXPECT_THAT(error, ::testing::HasSubstr(c.systemTrust ? "chain is not valid" : "does not name " + c.peerName));
    }
  }
}

TEST(TlsStream, ReadAvailableNeverWaits) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  Listener l;
  // serveOnce writes only after it has read five bytes, so until the ping below no application
  // data can reach the client.
  auto f = serveOnce(l, anonymousClientServer(server));
  TlsSettings cs;
  cs.caList.push_back(CertificateTrust::readCertificateFile(pki.caPem()));
  auto s = TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000), TlsContext::client(std::move(cs)));
  uint8_t buf[16];
  // Nothing sent yet by the server (session tickets at most): no bytes, no wait.
  const auto before = std::chrono::steady_clock::now();
  // None, not 0: a count of 0 would mean that the stream has ended.
  EXPECT_FALSE(s->readAvailable(buf).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping!"), 5));
  std::string got;
  // Polls for up to 200 * 10 ms = 2 s, since the answer may come late or in pieces. A count of 0
  // at the end of the stream adds nothing, and the loop then runs out by itself.
  for (int i = 0; i < 200 && got.size() < 5; ++i) {
    if (auto n = s->readAvailable(buf)) got.append(reinterpret_cast<char*>(buf), *n);
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, "pong!");
  EXPECT_TRUE(f.get().ok);
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

// Guards sniSeen, which the callback fills on the server's thread and the test reads on its own.
std::mutex sniLock;
std::vector<std::string> sniSeen;

// SSL_get_servername gives null when the client sent no name. That is recorded as an empty string,
// so such a handshake still leaves an entry. Returning OK lets the handshake go on whatever the
// name was.
int noteServerName(SSL* ssl, int*, void*) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::lock_guard<std::mutex> g(sniLock);
  sniSeen.push_back(name ? name : "");
  return SSL_TLSEXT_ERR_OK;
}

TEST(TlsStream, ClientSendsTheDnsNameAsServerNameButNoAddress) {
  const TestPki& pki = TestPki::shared();
  auto server = Pkcs12Bundle::load(pki.serverP12(), pki.password());
  for (const std::string name : {"localhost", "127.0.0.1"}) {
    Listener l;
    auto ctx = anonymousClientServer(server);
    // Installed before serveOnce starts, so it is in place when the handshake arrives.
    SSL_CTX_set_tlsext_servername_callback(ctx->get(), noteServerName);
    auto f = serveOnce(l, ctx);
    TlsSettings cs;
    cs.peerName = name;
    cs.caList.push_back(CertificateTrust::readCertificateFile(pki.caPem()));
    auto s = TlsStream::connect(TcpSocket::connect("127.0.0.1", l.port, 5000), TlsContext::client(std::move(cs)));
    s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping!"), 5));
    // Waits for the server to finish, so its callback has recorded the name before the next round
    // starts and the entries keep the loop's order.
    EXPECT_TRUE(f.get().ok);
  }
  std::lock_guard<std::mutex> g(sniLock);
  // One entry per connection: the DNS name as sent, then an empty one, because an IP address is
  // checked against the certificate but not sent as a server name.
  EXPECT_EQ(sniSeen, (std::vector<std::string>{"localhost", ""}));
}

}  // namespace
}  // namespace asx
