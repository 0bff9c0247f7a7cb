// The LDAP gateway in pass-through mode inside the Quorin program: binds are
// verified by the proxy service against a private slapd and then performed
// at the same slapd, which answers the searches; while slapd is down the bind
// and search cache answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BERDecoder.h"
#include "common/ber/BEREncoder.h"
#include "common/ber/BerStream.h"
#include "common/ber/LdapCaptures.h"
#include "common/tls/TcpSocket.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LdapTestClient.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;

const std::string kAliceDn = Slapd::userDn("alice");
const std::string kBobDn = Slapd::userDn("bob");
const std::string kAliceMail = "mail: alice@example.com";

// The profile is a parameter because one file configures two of them: 501 for the proxy service
// and 121 for the gateway. section("ASXProfile 501", "Log") gives
// [HKLM\SOFTWARE\Pellarin\ASXProfile 501\Log].
std::string section(const std::string& profile, const std::string& path) {
  return "\n[HKLM\\SOFTWARE\\Pellarin\\" + profile + (path.empty() ? "" : "\\" + path) + "]\n\n";
}

struct GatewayOptions {
  // Each test sets this to slapd's plain port, its TLS port or the port of a RecordingRelay; 0 is
  // no usable default.
  int remotePort = 0;
  std::string remoteHost = "127.0.0.1";
  bool remoteTls = false;
  std::string caFile;  // modeLDAPCAFile
  uint32_t cacheMode = 0;
  uint32_t cacheOfflineTTL = 3600;
  // The offline test looks for this number in the log text "cacheLDAPRetryAttempts 2", so a new
  // default must be carried over there.
  uint32_t retryAttempts = 2;
  std::vector<std::string> excludeDNs;
};

// An installation whose proxy service verifies against slapdPort and whose
// gateway (mode 1) relays to the remote of the options, asking the proxy in process.
struct Installation {
  TempDir dir;
  int proxyPort = freeTcpPort();
  int ldapPort = freeTcpPort();
  // slapdPort is where the proxy service verifies passwords, and o.remotePort is where the gateway
  // relays. They are separate so that a test can put a relay or TLS on the gateway's leg while
  // verification still goes straight to slapd's plain port.
  Installation(int slapdPort, const GatewayOptions& o) {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    const std::string p = "ASXProfile 501";
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n" + section(p, "") + section(p, "Log") + "logLevel=0x7\n" +
                       section(p, "AmbrelProxy") + "listenerPort=" + std::to_string(proxyPort) + "\ntlsPkcs12Name=\"" +
                       pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\ntlsCAFile=\"" +
                       pki.caPem() + "\"\nenableLDAPGatewayListener=0x1\n" + section(p, "LogonPolicy") +
                       "enableMFA=0x0\n" + section(p, "LDAP") + section(p, "LDAP\\Servers") +
                       section(p, "LDAP\\Servers\\1_127.0.0.1") + "port=" + std::to_string(slapdPort) +
                       "\nbaseDN=\"" + Slapd::kBase +
                       "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\ntimeout=0x2\n";
    const std::string g = "ASXProfile 121";
    conf += section(g, "") + section(g, "Log") + "logLevel=0x7\n" + section(g, "LDAPGateway") +
            "listenerMode=0x1\nmode=0x1\nlistenerPortLDAP=" + std::to_string(ldapPort) +
            "\nlistenerPkcs12Name=\"" + pki.serverP12() + "\"\nlistenerPkcs12Password=\"" + pki.password() +
            "\"\nsyncProxy1=\"\"\nmodeLDAPHost=\"" + o.remoteHost + "\"\nmodeLDAPPort=" +
            std::to_string(o.remotePort) + "\nmodeLDAPUseSSL=" + (o.remoteTls ? "1" : "0") +
            "\nmodeLDAPCAFile=\"" + o.caFile + "\"\nldapTimeout=0x2\ncacheMode=" + std::to_string(o.cacheMode) +
            "\ncacheOfflineTTL=" + std::to_string(o.cacheOfflineTTL) +
            "\ncacheLDAPRetryAttempts=" + std::to_string(o.retryAttempts) + "\ncachePath=\"" +
            dir.file("db/LGWCache.dat") + "\"\n";
    // Each DN gets a line of its own under the same key; the [] marks the key as a list, so two
    // DNs give two excludeDNs[] lines.
    for (const std::string& dn : o.excludeDNs) conf += "excludeDNs[]=\"" + dn + "\"\n";
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
  }
  std::string gatewayLog() const { return readFile(dir.file("log/NaxLDAPGateway.log")); }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(ldapPort); }
};

struct Program {
  std::unique_ptr<ChildProcess> p;
  explicit Program(const Installation& inst, std::vector<std::string> env = {}) {
    env.push_back("ASX70_ROOT=" + inst.dir.path());
    p = std::make_unique<ChildProcess>(std::vector<std::string>{binaryDir() + "/quorin/Quorin"}, env,
                                       inst.dir.file("out.txt"));
    // Blocks until the gateway reports its start, so a test may connect at once. On failure the
    // message carries the gateway log and the child's output, as the temporary folder does not
    // outlive the test.
    if (!waitForText(inst.dir.file("log/NaxLDAPGateway.log"), "Startup succeeded"))
      throw std::runtime_error("LDAP gateway did not start: " + inst.gatewayLog() + readFile(inst.dir.file("out.txt")));
  }
};

// The exit code is the LDAP result code, such as 49 for a refused bind. The default filter asks
// for alice whoever binds, so dn and filter are independent of each other.
RunResult search(const Installation& inst, const std::string& dn, const std::string& password,
                 const std::string& filter = "(uid=alice)") {
  return run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", dn, "-w", password, "-b",
              Slapd::kBase, filter});
}

// A TCP relay in front of slapd that keeps what clients send.
class RecordingRelay {
 public:
  explicit RecordingRelay(int target) : target_(target) {
    listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    // sin_port stays 0 from the initialiser, so the kernel picks a free port at bind; getsockname
    // below reads back which one it chose.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_.get(), 8) != 0)
      throw std::runtime_error("relay listen");
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens and port_ is set. Clients may connect as soon
    // as the constructor returns, since the backlog holds them until the loop accepts.
    thread_ = std::thread([this] { loop(); });
  }
  ~RecordingRelay() {
    // The loop looks at stop_ at least after each poll, which waits 50 ms at most. The join must
    // come before the members go: the thread uses them, and destroying a joinable std::thread ends
    // the process.
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy under the lock, because the relay thread may be appending. LDAP carries DNs,
  // simple bind passwords and OIDs as plain bytes, so a test can look for them as substrings of
  // the raw traffic.
  std::string sent() {
    std::lock_guard<std::mutex> g(mu_);
    return std::string(sent_.begin(), sent_.end());
  }

 private:
  void loop() {
    std::vector<std::pair<UniqueFd, UniqueFd>> pairs;
    while (!stop_) {
      // Rebuilt each round with the listener at index 0 and pair i at 1 + 2i for the client and 2
      // + 2i for slapd. The second pair (i = 1) therefore sits at 3 and 4, which is what 1 + 2 * i
      // + side computes below.
      std::vector<pollfd> fds{{listen_.get(), POLLIN, 0}};
      for (auto& [c, s] : pairs) {
        fds.push_back({c.get(), POLLIN, 0});
        fds.push_back({s.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        UniqueFd c(::accept(listen_.get(), nullptr, nullptr));
        UniqueFd s(TcpSocket::connect("127.0.0.1", target_, 2000));
        pairs.emplace_back(std::move(c), std::move(s));
        // The new pair has no slot in fds yet, so going on would read past its end. Data waiting
        // on older pairs is not lost: poll reports it again in the next round.
        continue;
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          // Tests for any event and not just POLLIN, so that a hang-up or an error also reaches
          // recv and is handled as the end of that direction.
          if (!fds[1 + 2 * i + side].revents) continue;
          const int from = side == 0 ? pairs[i].first.get() : pairs[i].second.get();
          const int to = side == 0 ? pairs[i].second.get() : pairs[i].first.get();
          uint8_t buf[65536];
          const ssize_t n = ::recv(from, buf, sizeof buf, 0);
          if (n <= 0) {
            ::shutdown(to, SHUT_WR);
            continue;
          }
          // Only the client's side is kept, and before it is forwarded. Once a test has seen
          // slapd's answer, the request that caused it is already in sent_.
          if (side == 0) {
            std::lock_guard<std::mutex> g(mu_);
            sent_.insert(sent_.end(), buf, buf + n);
          }
          ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
      }
    }
  }
  int target_;
  int port_ = 0;
  UniqueFd listen_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Bytes sent_;
  std::thread thread_;
};

// A raw LDAP client: sends bytes as given and reads whole messages.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(TcpSocket::connect("127.0.0.1", port, 2000)) {
    TcpSocket::setTimeouts(fd_.get(), 8000, 8000);
  }
  // ASSERT_EQ returns from this function alone, so after a short write the test goes on and fails
  // at the missing answer as well.
  void send(const Bytes& b) { ASSERT_EQ(::send(fd_.get(), b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // The next message as (operation, message ID, result code or -1), or none when the connection ended.
  struct Answer {
    // The LDAP application tag: 1 is a bind response, 4 a search entry and 5 the end of a search.
    // An entry has a dn and leaves code at -1; the other answers have a code and leave dn empty.
    int op = -1;
    uint32_t id = 0;
    int64_t code = -1;
    std::string dn;
  };
  // in_ and pos_ last from call to call, and the buffer is tried before the socket is read. So
  // when a bind response and search answers arrive in one recv, successive calls hand them out one
  // by one. A closed connection and a failed recv both give nullopt.
  std::optional<Answer> next() {
    Bytes m;
    while (!BerStream::fullPacketAvailable(in_, pos_, m)) {
      uint8_t b[4096];
      const ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      in_.insert(in_.end(), b, b + n);
    }
    Asn1Parser p;
    p.LoadData(m);
    const BERDecoder d(p.RootNode());
    Answer a;
    // An LDAPMessage is a sequence of message ID (child 0) and operation (child 1). The
    // operation's first field, "/1/0", is the DN in a search entry but the result code in the bind
    // and search results, hence the branch on op 4.
    a.op = p.RootNode().GetChildNode(1)->TagValue();
    a.id = d.getInt("/0");
    if (a.op == 4) a.dn = d.getString("/1/0");
    else a.code = d.getInt("/1/0");
    return a;
  }
  // Answers up to and including the SearchResultDone of a search.
  std::vector<Answer> searchAnswers() {
    // If the connection ends early, the list simply has no op 5 at its end, which doneCode turns
    // into -1.
    std::vector<Answer> out;
    while (auto a = next()) {
      out.push_back(*a);
      if (a->op == 5) break;
    }
    return out;
  }

 private:
  UniqueFd fd_;
  Bytes in_;
  size_t pos_ = 0;
};

Bytes bindRequest(uint32_t id, const std::string& dn, const std::string& password) {
  return ldapSimpleBind(id, dn, password);
}

// The captured search for alice under ou=people, with the message ID id (1 to 127).
Bytes aliceSearch(uint8_t id) {
  Bytes b = ldapcapture::bytes(ldapcapture::kSearchRequest);
  // The ID is replaced in place by another one-byte value, so the length fields before it stay
  // right. From 128 on, a single byte would read as a negative BER integer.
  b[5] = id;  // 30 81 b9 02 01 <id>
  return b;
}

// Compares the DN as exact text, so it expects the spelling that slapd returns.
bool hasEntry(const std::vector<RawClient::Answer>& answers, const std::string& dn) {
  for (const auto& a : answers)
    if (a.op == 4 && a.dn == dn) return true;
  return false;
}

// -1 means that no SearchResultDone came last, so an empty or cut-off answer cannot pass for
// success (0).
int64_t doneCode(const std::vector<RawClient::Answer>& answers) {
  return !answers.empty() && answers.back().op == 5 ? answers.back().code : -1;
}

TEST(LdapPassthrough, BindsVerifiedByTheProxyThenPerformedAtTheDirectory) {
  Slapd d;
  // The relay sits only between gateway and slapd. The proxy service verifies at d.port()
  // directly, so what the relay records is the gateway's own traffic.
  RecordingRelay recorder(d.port());
  GatewayOptions o;
  o.remotePort = recorder.port();
  Installation inst(d.port(), o);
  Program q(inst);

  // slapd lets only bound users read entries: the entry proves the bind happened there.
  const RunResult ok = search(inst, kAliceDn, Slapd::kUserPassword);
  EXPECT_EQ(ok.exitCode, 0) << ok.out << inst.gatewayLog();
  EXPECT_THAT(ok.out, HasSubstr("dn: " + kAliceDn)) << ok.out;
  EXPECT_THAT(ok.out, HasSubstr(kAliceMail)) << ok.out;
  EXPECT_THAT(recorder.sent(), HasSubstr(kAliceDn));

  const RunResult bad = search(inst, kAliceDn, "Wrong-Passw0rd");
  EXPECT_EQ(bad.exitCode, 49) << bad.out;
  EXPECT_THAT(bad.out, HasSubstr("Ambrel Proxy authentication failure: "));
  // sent() holds everything since the start. The wrong password is missing from it because the
  // proxy's refusal ends the bind before the gateway performs it at slapd.
  EXPECT_THAT(recorder.sent(), Not(HasSubstr("Wrong-Passw0rd")));

  // The extended operations are the gateway's to refuse; slapd never sees them.
  const RunResult who = run({"ldapwhoami", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w",
                             Slapd::kUserPassword});
  EXPECT_THAT(who.out, HasSubstr("Protocol error (2)")) << who.out;
  EXPECT_THAT(who.out, HasSubstr("unsupported extended operation")) << who.out;
  EXPECT_THAT(recorder.sent(), Not(HasSubstr("1.3.6.1.4.1.4203.1.11.3")));
  EXPECT_THAT(inst.gatewayLog(), Not(HasSubstr(Slapd::kUserPassword)));
}

TEST(LdapPassthrough, ExcludedDnBindsWithoutTheProxy) {
  Slapd d;
  GatewayOptions o;
  o.remotePort = d.port();
  // The proxy does not know the administrator: only the directory itself can accept it.
  for (bool excluded : {true, false}) {
    SCOPED_TRACE(excluded ? "excluded" : "not excluded");
    if (excluded) o.excludeDNs = {"CN=admin, dc=example,dc=com"};
    else o.excludeDNs.clear();
    Installation inst(d.port(), o);
    Program q(inst);
    const RunResult r = search(inst, Slapd::kAdminDn, Slapd::kAdminPassword);
    if (excluded) {
      EXPECT_EQ(r.exitCode, 0) << r.out << inst.gatewayLog();
      EXPECT_THAT(r.out, HasSubstr("dn: " + kAliceDn));
      EXPECT_THAT(inst.gatewayLog(), Not(HasSubstr("Ambrel Proxy")));
      // Exclusion skips the proxy but not the password check: the directory itself refuses the
      // wrong one.
      EXPECT_THAT(search(inst, Slapd::kAdminDn, "wrong").exitCode, 49);
    } else {
      EXPECT_EQ(r.exitCode, 49) << r.out;
      EXPECT_THAT(r.out, HasSubstr("Ambrel Proxy"));
    }
  }
  o.excludeDNs = {"*"};
  Installation inst(d.port(), o);
  Program q(inst);
  EXPECT_THAT(inst.gatewayLog(), HasSubstr("excludeDNs holds \"*\""));
}

TEST(LdapPassthrough, PipelinedBindAndSearchAndAFailedBindResetsTheSession) {
  Slapd d;
  GatewayOptions o;
  o.remotePort = d.port();
  Installation inst(d.port(), o);
  Program q(inst);
  RawClient c(inst.ldapPort);
  // Bind and search go out in one send, so the search can reach the gateway while the bind is
  // still being verified. It has to wait for the bind: run earlier, it would be anonymous and
  // alice's entry would be missing.
  Bytes both = bindRequest(1, kAliceDn, Slapd::kUserPassword);
  const Bytes s = aliceSearch(2);
  both.insert(both.end(), s.begin(), s.end());
  c.send(both);
  auto bind = c.next();
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->op, 1);
  EXPECT_EQ(bind->code, 0);
  auto answers = c.searchAnswers();
  EXPECT_TRUE(hasEntry(answers, kAliceDn)) << inst.gatewayLog();
  EXPECT_EQ(doneCode(answers), 0);

  // A refused bind and a search in one segment: the search runs anonymously at slapd.
  Bytes again = bindRequest(3, kAliceDn, "Wrong-Passw0rd");
  const Bytes s4 = aliceSearch(4);
  again.insert(again.end(), s4.begin(), s4.end());
  c.send(again);
  bind = c.next();
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->id, 3u);
  EXPECT_EQ(bind->code, 49);
  answers = c.searchAnswers();
  // Guards the back() below, which is undefined on an empty vector. The test does not fix the
  // result code of the anonymous search, only that it is answered under ID 4 and without alice's
  // entry.
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().id, 4u);
  EXPECT_FALSE(hasEntry(answers, kAliceDn)) << inst.gatewayLog();
}

TEST(LdapPassthrough, OfflineAnswersComeFromTheCache) {
  auto d = std::make_unique<Slapd>();
  GatewayOptions o;
  o.remotePort = d->port();
  o.cacheMode = 2;
  // Short enough to wait out at the end, yet the offline checks before that wait must finish
  // within these 8 seconds or their cached answers expire.
  o.cacheOfflineTTL = 8;
  Installation inst(d->port(), o);
  Program q(inst);
  const RunResult online = search(inst, kAliceDn, Slapd::kUserPassword);
  ASSERT_EQ(online.exitCode, 0) << online.out << inst.gatewayLog();
  const auto stored = std::chrono::steady_clock::now();
  {
    // Runs the captured search online once, so that its answer is cached too. The offline
    // RawClient below repeats the same bind and search; ldapsearch above sends a different search,
    // with another base.
    RawClient raw(inst.ldapPort);
    Bytes both = bindRequest(1, kAliceDn, Slapd::kUserPassword);
    const Bytes s = aliceSearch(2);
    both.insert(both.end(), s.begin(), s.end());
    raw.send(both);
    ASSERT_TRUE(raw.next());
    ASSERT_TRUE(hasEntry(raw.searchAnswers(), kAliceDn));
  }
  EXPECT_TRUE(std::filesystem::exists(inst.dir.file("db/LGWCache.dat")));
  // With cacheMode 2 the cache file is expected to exist but stay empty, although answers have
  // been stored by now.
  EXPECT_EQ(std::filesystem::file_size(inst.dir.file("db/LGWCache.dat")), 0u);
  d->stop();

  const RunResult cached = search(inst, kAliceDn, Slapd::kUserPassword);
  EXPECT_EQ(cached.exitCode, 0) << cached.out << inst.gatewayLog();
  EXPECT_THAT(cached.out, HasSubstr("dn: " + kAliceDn));
  EXPECT_THAT(cached.out, HasSubstr(kAliceMail)) << cached.out;

  // Two failed attempts so far: later connections do not try; a DN the cache lacks forces one try.
  const RunResult wrong = search(inst, kAliceDn, "Wrong-Passw0rd");
  EXPECT_EQ(wrong.exitCode, 49) << wrong.out;
  const RunResult unknown = search(inst, kBobDn, Slapd::kUserPassword);
  EXPECT_EQ(unknown.exitCode, 49) << unknown.out;  // as any offline failure
  const std::string log = inst.gatewayLog();
  EXPECT_THAT(log, HasSubstr("Delaying connect beacsue of cacheLDAPRetryAttempts 2"));
  // Cuts the log at the first delayed connect, so the match must come after it: the unknown DN
  // forced a new attempt. If the text were absent, find would give npos and substr would throw.
  EXPECT_THAT(log.substr(log.find("cacheLDAPRetryAttempts 2")), HasSubstr("Connecting to remote LDAP server"));

  // On one connection: the cached answer, then a refused bind leaves nothing of alice reachable.
  RawClient raw(inst.ldapPort);
  raw.send(bindRequest(1, kAliceDn, Slapd::kUserPassword));
  auto b = raw.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->code, 0) << inst.gatewayLog();
  raw.send(aliceSearch(2));
  auto answers = raw.searchAnswers();
  EXPECT_TRUE(hasEntry(answers, kAliceDn)) << inst.gatewayLog();
  EXPECT_EQ(doneCode(answers), 0);
  raw.send(bindRequest(3, kAliceDn, "Wrong-Passw0rd"));
  b = raw.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->code, 49);
  raw.send(aliceSearch(4));
  answers = raw.searchAnswers();
  EXPECT_FALSE(hasEntry(answers, kAliceDn));
  // Code 32 is noSuchObject. After the refused bind the same connection no longer gets the answer
  // that it got for alice under ID 2, even though that answer is in the cache.
  EXPECT_EQ(doneCode(answers), 32);

  // Waits until 9 seconds after the noted time, 8 for the TTL and 1 as a margin. Sleeping until a
  // fixed point means that time already spent in the checks above is not waited for again.
  std::this_thread::sleep_until(stored + std::chrono::seconds(o.cacheOfflineTTL) + 1s);
  const RunResult expired = search(inst, kAliceDn, Slapd::kUserPassword);
  EXPECT_EQ(expired.exitCode, 49) << expired.out;
  EXPECT_THAT(inst.gatewayLog(), HasSubstr("Cache DN: " + kAliceDn + " expired."));
  EXPECT_THAT(inst.gatewayLog(), Not(HasSubstr(Slapd::kUserPassword)));
}

TEST(LdapPassthrough, TlsRemoteNeedsATrustedCertificateThatNamesTheHost) {
  Slapd d;  // its certificate names localhost and 127.0.0.1
  GatewayOptions o;
  o.remotePort = d.tlsPort();
  o.remoteTls = true;
  struct Case {
    const char* name;
    std::string host, caFile;
    std::vector<std::string> env;
    int exitCode;
  };
  // The first two cases reach the CA by different routes, the environment and modeLDAPCAFile, and
  // also use both names in the certificate. The third trusts a CA that did not issue it.
  const std::vector<Case> cases = {
      {"system store holds the CA", "127.0.0.1", "", {"SSL_CERT_FILE=" + d.caFile()}, 0},
      {"configured CA", "localhost", d.caFile(), {}, 0},
      {"CA not trusted", "127.0.0.1", TestPki::shared().caPem(), {}, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    o.remoteHost = c.host;
    o.caFile = c.caFile;
    // The proxy still verifies over slapd's plain port, so in the failing case the password is
    // accepted and the TLS leg alone causes the 49.
    Installation inst(d.port(), o);
    Program q(inst, c.env);
    const RunResult r = search(inst, kAliceDn, Slapd::kUserPassword);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << inst.gatewayLog();
    if (c.exitCode == 0) EXPECT_THAT(r.out, HasSubstr(kAliceMail));
    else EXPECT_THAT(inst.gatewayLog(), HasSubstr("Connection to remote LDAP server failed."));
  }
}

TEST(LdapPassthrough, TlsRemoteWhoseCertificateNamesAnotherHostFails) {
  TempDir certs;
  const RunResult made =
      run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", certs.file("k.pem"), "-out",
           certs.file("c.pem"), "-days", "2", "-subj", "/CN=elsewhere.test", "-addext",
           "subjectAltName=DNS:elsewhere.test"});
  // The certificate is self-signed and is also given to the gateway as its CA file. Trust is thus
  // settled, and the host name is the one thing left to fail: it names elsewhere.test while the
  // gateway connects to 127.0.0.1.
  ASSERT_EQ(made.exitCode, 0) << made.out;
  SlapdOptions so;
  so.certFile = certs.file("c.pem");
  so.keyFile = certs.file("k.pem");
  Slapd d(so);
  GatewayOptions o;
  o.remotePort = d.tlsPort();
  o.remoteTls = true;
  o.caFile = certs.file("c.pem");
  Installation inst(d.port(), o);
  Program q(inst);
  const RunResult r = search(inst, kAliceDn, Slapd::kUserPassword);
  EXPECT_EQ(r.exitCode, 49) << r.out;
  EXPECT_THAT(inst.gatewayLog(), HasSubstr("does not name 127.0.0.1"));
}

}  // namespace
}  // namespace asx::test
