#include "proxy/APXListener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/util/Error.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "tests/support/TestPki.h"

namespace asx {
namespace {

using test::TestPki;
using ::testing::HasSubstr;

// Collects log lines, safe for many threads.
struct Lines : Log {
  std::mutex m;
  std::vector<std::string> lines;
  Lines() { level = 7; }
  void send(int32_t, const std::string& msg, int32_t, std::string_view, std::string_view, int32_t) override {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(msg);
  }
  bool has(const std::string& needle) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // The server side may log a moment after the client has its answer.
  bool waitFor(const std::string& needle) {
    for (int i = 0; i < 500; ++i) {
      if (has(needle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  int count(const std::string& needle) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

struct Fixture {
  LogDispatcher log;
  Lines* lines;
  Fixture() {
    auto l = std::make_unique<Lines>();
    lines = l.get();
    log.addTarget(std::move(l));
  }
};

// Worker that handshakes and echoes one 4-byte message.
struct EchoWorker : ListenerWorker {
  const APXListenerSettings& settings;
  const LogDispatcher& log;
  int fd;
  EchoWorker(const APXListenerSettings& s, const LogDispatcher& l, int f) : settings(s), log(l), fd(f) {}
  void run() override {
    auto stream = APXListener::performHandshake(settings, log, fd);
    if (!stream) return;
    uint8_t buf[4];
    try {
      stream->readExactly(std::span<uint8_t>(buf, 4));
      stream->write(std::span<const uint8_t>(buf, 4));
    } catch (const std::exception&) {
    }
  }
};

APXListenerSettings settingsFor(const TestPki& pki, int port) {
  APXListenerSettings s;
  s.listenerPort = port;
  s.tlsPkcs12Name = pki.serverP12();
  s.tlsPkcs12Password = pki.password();
  s.tlsCAFile = pki.file("no-such-ca.cer");
  return s;
}

struct Running {
  APXListenerSettings settings;
  APXListener listener;
  Running(Fixture& f, APXListenerSettings s)
      : settings(std::move(s)), listener(f.log, settings, [this, &f](int fd, const std::string&) {
          return std::make_shared<EchoWorker>(settings, f.log, fd);
        }) {
    listener.start();
    for (int i = 0; i < 500 && !listener.started() && !listener.startError(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

// Connects with a client PKCS#12 file and echoes "ping"; true when it came back.
bool ping(int port, const std::string& p12, const std::string& password, const std::string& caPem) {
  auto b = Pkcs12Bundle::load(p12, password);
  TlsSettings cs;
  cs.certificate = b.certificate();
  cs.privateKey = b.privateKey();
  cs.caList.push_back(CertificateTrust::readCertificateFile(caPem));
  try {
    const int fd = TcpSocket::connect("127.0.0.1", port, 5000);
    TcpSocket::setTimeouts(fd, 5000, 5000);
    auto s = TlsStream::connect(fd, TlsContext::client(std::move(cs)));
    s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4));
    uint8_t buf[4];
    s->readExactly(std::span<uint8_t>(buf, 4));
    return std::string(reinterpret_cast<char*>(buf), 4) == "ping";
  } catch (const Error&) {
    return false;
  }
}

TEST(APXListener, AcceptsHandshakesAndCountsConnections) {
  const TestPki& pki = TestPki::shared();
  Fixture f;
  Running r(f, settingsFor(pki, test::freeTcpPort()));
  ASSERT_TRUE(r.listener.started());
  EXPECT_TRUE(f.lines->has("TCP Listener started on port " + std::to_string(r.settings.listenerPort) + "."));
  EXPECT_TRUE(ping(r.settings.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
  EXPECT_TRUE(f.lines->has(", (Connection Nr: 0)"));
  EXPECT_TRUE(f.lines->has("Accepted client: 127.0.0.1:"));
  EXPECT_TRUE(f.lines->has("Found CA cert in p12: "));
  EXPECT_TRUE(f.lines->has("Total CA certs: 1"));
  EXPECT_TRUE(f.lines->has("TLS handshake done."));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ping(r.settings.listenerPort, pki.clientLegacyP12(), pki.password(), pki.caPem()));
  EXPECT_TRUE(f.lines->has(", (Connection Nr: 5)"));
  EXPECT_FALSE(ping(r.settings.listenerPort, pki.foreignClientP12(), pki.password(), pki.caPem()));
  EXPECT_TRUE(f.lines->waitFor("Certificate chain is not valid"));
  EXPECT_TRUE(f.lines->waitFor("TLS handshake failed: "));

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.listener.requestStop();
  const auto t0 = std::chrono::steady_clock::now();
  r.listener.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(f.lines->has("Thread Listener terminated on request."));
  EXPECT_EQ(r.listener.activeWorkers(), 0u) << "finished workers leave the list";
}

TEST(APXListener, PortInUseFailsTheStart) {
  const TestPki& pki = TestPki::shared();
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(busy, 1);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  Fixture f;
  Running r(f, settingsFor(pki, ntohs(a.sin_port)));
  r.listener.join();
  EXPECT_FALSE(r.listener.started());
  ASSERT_TRUE(r.listener.startError());
  EXPECT_TRUE(f.lines->has("Listener Start: "));
  EXPECT_FALSE(f.lines->has("Thread Listener terminated on request."));
  ::close(busy);
}

TEST(APXListener, CaListComesFromPkcs12AndCaFile) {
  const TestPki& pki = TestPki::shared();
  test::TempDir t;
  // only the service's certificate and key, no CA
  auto mk = [&](const std::string& out, const std::string& extra) {
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-in", pki.serverPem(), "-inkey", pki.serverKey(),
                                     "-passout", "pass:pw", "-out", out};
    if (!extra.empty()) {
      argv.push_back("-certfile");
      argv.push_back(extra);
    }
    ASSERT_EQ(test::run(argv).exitCode, 0);
  };
  mk(t.file("bare.p12"), "");
  test::writeFile(t.file("two-cas.pem"), test::readFile(pki.caPem()) + test::readFile(pki.foreignCaPem()));
  mk(t.file("two.p12"), t.file("two-cas.pem"));

  {
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    s.tlsPkcs12Name = t.file("bare.p12");
    s.tlsPkcs12Password = "pw";
    Running r(f, s);
    EXPECT_FALSE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
    EXPECT_TRUE(f.lines->has("Total CA certs: 0"));
    EXPECT_TRUE(f.lines->waitFor("No CA certificates available"));
  }
  {
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    s.tlsPkcs12Name = t.file("two.p12");
    s.tlsPkcs12Password = "pw";
    s.tlsCAFile = pki.caPem();
    Running r(f, s);
    EXPECT_TRUE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
    EXPECT_TRUE(ping(s.listenerPort, pki.foreignClientP12(), pki.password(), pki.caPem()));
    EXPECT_EQ(f.lines->count("Total CA certs: 3"), 2) << "built afresh for every handshake";
  }
  {
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    s.tlsPkcs12Password = "wrong";
    Running r(f, s);
    EXPECT_FALSE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
    EXPECT_TRUE(f.lines->waitFor("TLS handshake failed: "));
  }
}

TEST(APXListener, ReplacedCertificateFileTakesEffectAtTheNextHandshake) {
  const TestPki& pki = TestPki::shared();
  test::TempDir t;
  auto mk = [&](const std::string& out, const std::string& extra) {
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-in", pki.serverPem(), "-inkey", pki.serverKey(),
                                     "-passout", "pass:pw", "-out", out};
    if (!extra.empty()) argv.insert(argv.end(), {"-certfile", extra});
    ASSERT_EQ(test::run(argv).exitCode, 0);
  };
  mk(t.file("with-ca.p12"), pki.caPem());
  mk(t.file("bare.p12"), "");
  std::filesystem::copy_file(t.file("with-ca.p12"), t.file("live.p12"));
  Fixture f;
  auto s = settingsFor(pki, test::freeTcpPort());
  s.tlsPkcs12Name = t.file("live.p12");
  s.tlsPkcs12Password = "pw";
  s.tlsCAFile = "";
  Running r(f, s);
  EXPECT_TRUE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
  EXPECT_TRUE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem())) << "the kept context serves again";
  // Without a CA the same path no longer trusts the client.
  std::filesystem::copy_file(t.file("bare.p12"), t.file("live.p12"), std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
  EXPECT_TRUE(f.lines->waitFor("No CA certificates available"));
}

TEST(APXListener, FqdnCheckComparesReverseLookupWithCommonName) {
  const TestPki& pki = TestPki::shared();
  Fixture f;
  auto s = settingsFor(pki, test::freeTcpPort());
  s.trustOptionsClient = CERT_FQDN;
  Running r(f, s);
  // 127.0.0.1 resolves to "localhost"; the server certificate's CN is localhost.
  EXPECT_TRUE(ping(s.listenerPort, pki.serverP12(), pki.password(), pki.caPem()));
  EXPECT_FALSE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem())) << "CN client1";
}

TEST(APXListener, GetCommonName) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"CN=client1, O=Test", "client1"},
      {"O=Test, cn=HOST.example.com", "HOST.example.com"},
      {"O=Test,  Cn =x", std::nullopt},
      {"O=Test, OU=none", std::nullopt},
      {"CN=", ""},
      {"", std::nullopt},
      {"C=DE, CN= spaced ", "spaced"},
  };
  for (const auto& [subject, cn] : cases) EXPECT_EQ(APXListener::GetCommonName(subject), cn) << subject;
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

// A TCP connection to 127.0.0.1:port from the given local loopback address.
int connectFrom(const std::string& localAddress, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    throw Error("cannot connect from " + localAddress);
  }
  TcpSocket::setTimeouts(fd, 5000, 5000);
  return fd;
}

// Handshake and echo of "ping" from localAddress; without p12 the client
// offers no certificate. True when the echo came back.
bool echoFrom(const std::string& localAddress, int port, const std::string& p12, const std::string& password,
              const std::string& caPem) {
  TlsSettings cs;
  Pkcs12Bundle b;
  if (!p12.empty()) {
    b = Pkcs12Bundle::load(p12, password);
    cs.certificate = b.certificate();
    cs.privateKey = b.privateKey();
  }
  cs.caList.push_back(CertificateTrust::readCertificateFile(caPem));
  try {
    auto s = TlsStream::connect(connectFrom(localAddress, port), TlsContext::client(std::move(cs)));
    s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4));
    uint8_t buf[4];
    s->readExactly(std::span<uint8_t>(buf, 4));
    return std::string(reinterpret_cast<char*>(buf), 4) == "ping";
  } catch (const Error&) {
    return false;
  }
}

// Waits until the listener's workers have logged n lines holding needle.
bool waitForCount(Lines& lines, const std::string& needle, int n) {
  for (int i = 0; i < 500; ++i) {
    if (lines.count(needle) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  return false;
}

TEST(APXListener, RefusesClientsWithoutCertificateOrOutsideItsValidity) {
  const TestPki& pki = TestPki::shared();
  Fixture f;
  Running r(f, settingsFor(pki, test::freeTcpPort()));
  const int port = r.settings.listenerPort;
  ASSERT_TRUE(echoFrom("127.0.0.1", port, pki.clientP12(), pki.password(), pki.caPem())) << "the control client";
  ASSERT_TRUE(waitForCount(*f.lines, "TLS handshake done.", 1));
  struct Case {
    const char* name;
    std::string p12;
    const char* reason;  // in the handshake's failure line
  } cases[] = {
      {"no certificate", "", "peer did not return a certificate"},
      {"expired certificate of our CA", pki.expiredClientP12(), "Certificate chain is not valid: certificate has expired"},
      {"certificate of our CA not valid yet", pki.futureClientP12(),
       "Certificate chain is not valid: certificate is not yet valid"},
  };
  int refused = 0;
  for (const auto& c : cases) {
    EXPECT_FALSE(echoFrom("127.0.0.1", port, c.p12, pki.password(), pki.caPem())) << c.name;
    EXPECT_TRUE(waitForCount(*f.lines, "TLS handshake failed: ", ++refused)) << c.name;
    EXPECT_EQ(f.lines->count(c.reason), 1) << c.name;
  }
  EXPECT_EQ(f.lines->count("TLS handshake done."), 1) << "only the control client got through";
}

TEST(APXListener, FqdnCheckRefusesAPeerWithoutReverseName) {
  // 127.0.0.7 is a loopback address that the resolver cannot name.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.7", &a.sin_addr);
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
    GTEST_SKIP() << "127.0.0.7 has the name " << host << " here";
  const TestPki& pki = TestPki::shared();
  // The server certificate (CN localhost) serves as the client: 127.0.0.1 is named localhost.
  {
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    s.trustOptionsClient = CERT_FQDN;
    Running r(f, s);
    EXPECT_TRUE(echoFrom("127.0.0.1", s.listenerPort, pki.serverP12(), pki.password(), pki.caPem()));
    EXPECT_FALSE(echoFrom("127.0.0.7", s.listenerPort, pki.serverP12(), pki.password(), pki.caPem()))
        << "no name, no match";
    EXPECT_TRUE(waitForCount(*f.lines, "TLS handshake failed: ", 1));
    EXPECT_EQ(f.lines->count("TLS handshake done."), 1);
  }
  {
    // Without the check the same peer address is let in.
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    Running r(f, s);
    EXPECT_TRUE(echoFrom("127.0.0.7", s.listenerPort, pki.serverP12(), pki.password(), pki.caPem()));
  }
}

}  // namespace
}  // namespace asx
