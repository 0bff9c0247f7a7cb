// The Quorin program with its LDAP gateway under a 1,024-descriptor limit,
// against hostile clients, each case bounded in count and time: silent
// clients, silent clients of one address, clients that drip a byte every 3 s,
// large partial messages before a bind, whole-tree searches that never read,
// StartTLS handshakes in a loop, and LDAPS clients that never finish their
// handshake. Every case runs in three modes: the LDIF
// directory (50,002 entries), pass-through and direct pass-through to a
// private slapd (with entries enough that a whole-tree answer is megabytes).
// In each case a real user's ldapsearch is answered during and after, and
// the service's CPU, log lines and memory stay small. The figures are printed
// ("figure:" lines, named by mode); the bounds asserted are generous, for
// loaded machines.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/ber/BEREncoder.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "common/token/ByteStream.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LdapTestClient.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"

namespace asx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFileLimit = 1024;
// Sanitizer builds keep freed memory in quarantine and run many times slower:
// there the figures are printed but their bounds not held against them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kFiguresHold = false;
#else
constexpr bool kFiguresHold = true;
#endif
constexpr int kEntries = 50000;
// The LDAPS listener's handshake deadline, short so that a case sees it cut.
constexpr int kHandshakeSeconds = 4;
// Entries added to slapd, each with a description of kSlapdEntryBytes: a
// whole-tree answer of about 6 MB, more than the sockets between hold.
constexpr int kSlapdEntries = 3000;
constexpr size_t kSlapdEntryBytes = 2000;

// The directory a mode's gateway serves: its real user and what a whole-tree search names.
struct Directory {
  std::string user, password, base, userAttribute;
};
Directory ldifDirectory() { return {"uid=user,ou=people,o=lgw", "user-Pw-1", "o=lgw", "cn: User"}; }
Directory slapdDirectory() { return {Slapd::userDn("alice"), Slapd::kUserPassword, Slapd::kBase, "cn: alice"}; }

std::string section(const std::string& path) { return "\n[HKLM\\SOFTWARE\\Pellarin\\" + path + "]\n\n"; }

std::vector<uint8_t> encoded(const Asn1Node& m) {
  MemoryByteStream out;
  m.writeToStream(out, nullptr);
  return {out.written().begin(), out.written().end()};
}

std::vector<uint8_t> bindRequest(const std::string& dn, const std::string& password) {
  return ldapSimpleBind(1, dn, password);
}

std::vector<uint8_t> wholeTreeSearch(const std::string& base) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(2));
  auto& op = m->AddChild(BEREncoder::createApplication(3));
  op.AddChild(BEREncoder::createOctetString(base));
  op.AddChild(BEREncoder::createEnum(2));
  op.AddChild(BEREncoder::createEnum(0));
  op.AddChild(BEREncoder::createInt(0));
  op.AddChild(BEREncoder::createInt(0));
  auto& typesOnly = op.AddChild(BEREncoder::createBinary(std::vector<uint8_t>{0}));
  typesOnly.setTagByte(0x01);
  op.AddChild(BEREncoder::createContextSpecific("objectClass", 7));
  op.AddChild(BEREncoder::createSequence(true));
  return encoded(*m);
}

// ExtendedRequest StartTLS (1.3.6.1.4.1.1466.20037), message ID 1.
std::vector<uint8_t> startTlsRequest() {
  const std::string oid = "1.3.6.1.4.1.1466.20037";
  const uint8_t head[] = {0x30, static_cast<uint8_t>(5 + 2 + oid.size()), 0x02, 0x01, 0x01, 0x77,
                          static_cast<uint8_t>(2 + oid.size()), 0x80, static_cast<uint8_t>(oid.size())};
  std::vector<uint8_t> m(std::begin(head), std::end(head));
  for (char c : oid) m.push_back(static_cast<uint8_t>(c));
  return m;
}

// One connect to 127.0.0.1:port (blocking, 5 s), or an invalid descriptor.
UniqueFd connectTo(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  TcpSocket::setTimeouts(fd.get(), 5000, 5000);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Bytes that wait to be read on fd.
int pendingBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Whether the server closed fd (without waiting).
bool closedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  uint8_t b[256];
  const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The LDIF of the big directory: one user who binds, and kEntries more.
std::string bigLdif() {
  const Directory d = ldifDirectory();
  std::string s = "dn: ou=people,o=lgw\nobjectClass: organizationalUnit\nou: people\n\n";
  s += "dn: " + d.user + "\nobjectClass: person\ncn: User\nuserPassword: " + d.password + "\n\n";
  for (int i = 0; i < kEntries; ++i)
    s += fmt::format("dn: cn=entry{},ou=people,o=lgw\nobjectClass: person\ncn: entry{}\nsn: Number {}\n\n", i, i, i);
  return s;
}

// The entries added to slapd for its whole-tree answers.
std::string slapdBulk() {
  const std::string text(kSlapdEntryBytes, 'x');
  std::string s;
  for (int i = 0; i < kSlapdEntries; ++i)
    s += fmt::format("dn: cn=bulk{},{}\nobjectClass: device\ncn: bulk{}\ndescription: {}\n\n", i, Slapd::kPeople, i,
                     text);
  return s;
}

// The gateway's section of the configuration in the mode, with its remote directory.
std::string gatewayMode(int mode, const Slapd* slapd) {
  if (mode == 3) return "mode=0x3\n";
  std::string s = fmt::format("mode={}\nmodeLDAPHost=\"127.0.0.1\"\nmodeLDAPPort={}\nldapTimeout=0x5\n", mode,
                              slapd->port());
  // Mode 1 asks the proxy service in the process.
  if (mode == 1) s += "syncProxy1=\"\"\n";
  return s;
}

// The proxy service's directory: slapd, for the binds of mode 1.
std::string proxyDirectory(const Slapd& slapd) {
  return section("ASXProfile 501\\LogonPolicy") + "enableMFA=0x0\n" + section("ASXProfile 501\\LDAP") +
         section("ASXProfile 501\\LDAP\\Servers") + section("ASXProfile 501\\LDAP\\Servers\\1_127.0.0.1") +
         "port=" + std::to_string(slapd.port()) + "\nbaseDN=\"" + Slapd::kBase +
         "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\ntimeout=0x5\n";
}

class Service {
 public:
  explicit Service(int mode) : mode(mode), directory(mode == 3 ? ldifDirectory() : slapdDirectory()) {
    const TestPki& pki = TestPki::shared();
    if (mode != 3) {
      // Whole-tree answers are not cut at slapd's default of 500 entries.
      SlapdOptions options;
      options.extraConfig = "sizelimit unlimited";
      slapd = std::make_unique<Slapd>(options);
      writeFile(dir.file("bulk.ldif"), slapdBulk());
      const RunResult added = run({"ldapadd", "-x", "-H", slapd->url(), "-D", Slapd::kAdminDn, "-w",
                                   Slapd::kAdminPassword, "-f", dir.file("bulk.ldif")});
      if (added.exitCode != 0) throw std::runtime_error("ldapadd: " + added.out);
    }
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n" + section("ASXProfile 501") + section("ASXProfile 501\\Log") +
                       "logLevel=0x3\n" + section("ASXProfile 501\\AmbrelProxy") +
                       "listenerPort=" + std::to_string(tokenPort) + "\ntlsPkcs12Name=\"" + pki.serverP12() +
                       "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\ntlsCAFile=\"" + pki.caPem() +
                       "\"\nenableAmbrelProxyListener=0x1\nenableLDAPGatewayListener=0x1\n";
    if (slapd) conf += proxyDirectory(*slapd);
    conf += section("ASXProfile 121") + section("ASXProfile 121\\Log") + "logLevel=0x3\n" +
            section("ASXProfile 121\\LDAPGateway") + "listenerMode=0x3\n" + gatewayMode(mode, slapd.get()) +
            "listenerPortLDAP=" + std::to_string(ldapPort) + "\nlistenerPortLDAPS=" + std::to_string(ldapsPort) +
            "\nlistenerHandshakeTimeout=0x" + fmt::format("{:x}", kHandshakeSeconds) +
            "\nlistenerPkcs12Name=\"" + pki.serverP12() + "\"\nlistenerPkcs12Password=\"" + pki.password() + "\"\n";
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
    if (mode == 3) writeFile(dir.file("db/big.ldif"), bigLdif());
    // The lowered limit is the service's alone.
    const std::string lim = std::to_string(kFileLimit);
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"prlimit", "--nofile=" + lim + ":" + lim, "--", binaryDir() + "/quorin/Quorin"},
        std::vector<std::string>{"ASX70_ROOT=" + dir.path()}, dir.file("out.txt"));
  }
  ~Service() { process->signal(SIGTERM); }

  // What the service said, for a failure's message: whether it still runs, and the ends of its output and log.
  std::string diagnosis() {
    const auto tail = [](const std::string& text) { return text.size() > 4000 ? text.substr(text.size() - 4000) : text; };
    return std::string("\nservice running: ") + (process->running() ? "yes" : "no") + "\noutput:\n" +
           tail(process->output()) + "\nlog:\n" + tail(readFile(dir.file("log/NaxLDAPGateway.log")));
  }

  std::string modeName() const { return mode == 3 ? "LDIF" : mode == 1 ? "pass-through" : "direct pass-through"; }

  // Whether a real search is answered on both ports within three minutes (the directory takes a few seconds to load).
  bool ready() {
    const auto until = Clock::now() + 180s;
    while (Clock::now() < until) {
      if (search() > 0 && search(true) > 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Seconds of CPU the service has used.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(process->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Resident memory, MB.
  double residentMb() const {
    std::ifstream in("/proc/" + std::to_string(process->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }
  // Lines in every log file of the service.
  size_t logLines() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("log"))) {
      std::ifstream in(e.path());
      n += static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }
    return n;
  }
  // A real user's bind and search of her entry (over LDAPS when tls): seconds,
  // or a negative value when it failed.
  double search(bool tls = false) const {
    const auto t0 = Clock::now();
    const std::string url =
        (tls ? "ldaps://127.0.0.1:" + std::to_string(ldapsPort) : "ldap://127.0.0.1:" + std::to_string(ldapPort));
    const RunResult r = run({"ldapsearch", "-x", "-LLL", "-o", "nettimeout=10", "-l", "10", "-H", url, "-D",
                             directory.user, "-w", directory.password, "-b", directory.user, "-s", "base", "cn"},
                            {"LDAPTLS_CACERT=" + TestPki::shared().caPem(), "LDAPTLS_REQCERT=demand"});
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return r.exitCode == 0 && r.out.find(directory.userAttribute) != std::string::npos ? s : -1;
  }

  const int mode;
  const Directory directory;
  TempDir dir;
  std::unique_ptr<Slapd> slapd;
  int ldapPort = freeTcpPort();
  int ldapsPort = freeTcpPort();
  int tokenPort = freeTcpPort();
  std::unique_ptr<ChildProcess> process;
};

// What one case measured.
struct Figures {
  double cpuShare = 0;      // of one core, while the clients were there
  double linesPerSecond = 0;
  double mbBefore = 0, mbDuring = 0, mbAfter = 0;
  double searchDuring = 0, searchAfter = 0;  // seconds
};

void print(const Service& s, const std::string& name, const Figures& f) {
  std::printf("figure: %s: %s: cpu %.1f%% of a core, %.1f log lines/s, memory %.1f/%.1f/%.1f MB (before/during/after), "
              "ldapsearch %.3f s during, %.3f s after\n",
              s.modeName().c_str(), name.c_str(), f.cpuShare * 100, f.linesPerSecond, f.mbBefore, f.mbDuring, f.mbAfter, f.searchDuring,
              f.searchAfter);
}

template <class Mode>
class LdapHostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service(Mode::value);
    ASSERT_TRUE(service_->ready()) << readFile(service_->dir.file("log/NaxLDAPGateway.log"))
                                   << service_->process->output();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(service_, nullptr); }

  // Runs attack (which returns what must be closed afterwards) for hold,
  // with a real search in the middle and one after the clients left.
  template <class Attack>
  Figures measure(Attack attack, std::chrono::seconds hold, const std::function<void()>& stop = {}) {
    Service& s = *service_;
    Figures f;
    f.mbBefore = s.residentMb();
    auto held = attack();
    const double cpu0 = s.cpuSeconds();
    const size_t lines0 = s.logLines();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(hold / 2);
    f.searchDuring = s.search();
    f.mbDuring = s.residentMb();
    const auto rest = hold - std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0);
    if (rest > 0s) std::this_thread::sleep_for(rest);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpuShare = (s.cpuSeconds() - cpu0) / wall;
    f.linesPerSecond = static_cast<double>(s.logLines() - lines0) / wall;
    if (stop) stop();
    held.clear();
    std::this_thread::sleep_for(2s);
    f.searchAfter = s.search();
    f.mbAfter = s.residentMb();
    EXPECT_GT(f.searchDuring, 0) << "a real search is answered while the clients are there"
                                 << (f.searchDuring > 0 ? "" : s.diagnosis());
    EXPECT_GT(f.searchAfter, 0) << "and after they left" << (f.searchAfter > 0 ? "" : s.diagnosis());
    if (kFiguresHold) {
      EXPECT_LT(f.searchDuring, 5.0) << "generous";
      EXPECT_LT(f.searchAfter, 5.0) << "generous";
    }
    return f;
  }

  static std::vector<UniqueFd> silent(int count, int port) {
    std::vector<UniqueFd> fds;
    for (int i = 0; i < count; ++i) {
      UniqueFd fd = connectTo(port);
      if (fd.get() >= 0) fds.push_back(std::move(fd));
    }
    return fds;
  }

  static Service* service_;
};

template <class Mode>
Service* LdapHostileClients<Mode>::service_ = nullptr;

struct LdifMode : std::integral_constant<int, 3> {};
struct PassthroughMode : std::integral_constant<int, 1> {};
struct DirectPassthroughMode : std::integral_constant<int, 2> {};
using Modes = ::testing::Types<LdifMode, PassthroughMode, DirectPassthroughMode>;
class ModeNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::value == 3 ? "Ldif" : T::value == 1 ? "Passthrough" : "DirectPassthrough";
  }
};
TYPED_TEST_SUITE(LdapHostileClients, Modes, ModeNames);

TYPED_TEST(LdapHostileClients, SilentClientsPastTheDescriptorLimit) {
  Service* service_ = this->service_;
  const Figures f = this->measure([&] { return this->silent(1100, service_->ldapPort); }, 8s);
  print(*service_, "1100 silent clients under a 1024-descriptor limit", f);
  if (kFiguresHold) {
    EXPECT_LT(f.cpuShare, 0.5) << "no spin";
    EXPECT_LT(f.linesPerSecond, 20.0) << "one line per burst";
  }
  EXPECT_THAT(readFile(service_->dir.file("log/NaxLDAPGateway.log")), ::testing::HasSubstr("lowered to"));
}

TYPED_TEST(LdapHostileClients, SilentClientsOfOneAddress) {
  Service* service_ = this->service_;
  const Figures f = this->measure([&] { return this->silent(4200, service_->ldapPort); }, 8s);
  print(*service_, "4200 silent clients from one address", f);
  if (kFiguresHold) {
    EXPECT_LT(f.cpuShare, 0.5);
    EXPECT_LT(f.linesPerSecond, 20.0);
  }
}

TYPED_TEST(LdapHostileClients, ClientsDrippingAByteEveryThreeSecondsAreCut) {
  Service* service_ = this->service_;
  constexpr int kClients = 3000;
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::thread dripper;
  std::vector<UniqueFd> fds;
  const Figures f = this->measure(
      [&] {
        fds = this->silent(kClients, service_->ldapPort);
        std::vector<int> raw;
        for (const auto& fd : fds) raw.push_back(fd.get());
        // The descriptors stay open until the dripper has stopped.
        dripper = std::thread([&stop, &cut, raw] {
          // A message that announces 1 MiB, a byte at a time.
          const uint8_t head[] = {0x30, 0x83, 0x10, 0x00, 0x00};
          std::vector<bool> gone(raw.size());
          for (size_t step = 0; !stop; ++step) {
            for (size_t i = 0; i < raw.size(); ++i) {
              if (gone[i]) continue;
              if (closedByServer(raw[i])) {
                gone[i] = true;
                ++cut;
                continue;
              }
              const uint8_t b = step < sizeof head ? head[step] : 0x04;
              ::send(raw[i], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            for (int k = 0; k < 30 && !stop; ++k) std::this_thread::sleep_for(100ms);
          }
        });
        return std::move(fds);
      },
      14s, [&] {
        stop = true;
        dripper.join();
      });
  print(*service_, "3000 clients dripping a byte every 3 s", f);
  std::printf("figure: dripping clients closed by the service within 14 s: %d of %d\n", cut.load(), kClients);
  EXPECT_GT(cut.load(), kClients / 2) << "the first-message deadline cuts them";
  if (kFiguresHold) {
    EXPECT_LT(f.cpuShare, 0.5);
  }
}

TYPED_TEST(LdapHostileClients, LargePartialMessagesBeforeABindHoldNoMemory) {
  Service* service_ = this->service_;
  constexpr int kClients = 100;
  constexpr size_t kSize = 5 * 1024 * 1024;
  std::vector<std::thread> senders;
  const Figures f = this->measure(
      [&] {
        std::vector<UniqueFd> fds;
        for (int i = 0; i < kClients; ++i) fds.push_back(connectTo(service_->ldapPort));
        for (auto& fd : fds) {
          senders.emplace_back([fd = fd.get()] {
            // A 5 MiB message minus its last byte: 4-byte length, content 5 MiB - 6.
            std::vector<uint8_t> m(kSize - 1, 0x04);
            const uint32_t content = static_cast<uint32_t>(kSize - 6);
            m[0] = 0x30;
            m[1] = 0x84;
            m[2] = static_cast<uint8_t>(content >> 24);
            m[3] = static_cast<uint8_t>(content >> 16);
            m[4] = static_cast<uint8_t>(content >> 8);
            m[5] = static_cast<uint8_t>(content);
            size_t done = 0;
            const auto until = Clock::now() + 6s;
            while (done < m.size() && Clock::now() < until) {
              const ssize_t n = ::send(fd, m.data() + done, m.size() - done, MSG_NOSIGNAL);
              if (n <= 0) break;
              done += static_cast<size_t>(n);
            }
          });
        }
        return fds;
      },
      8s, [&] {
        for (auto& t : senders) t.join();
      });
  print(*service_, "100 clients sending 5 MiB minus one byte", f);
  if (kFiguresHold) {
    EXPECT_LT(f.mbDuring - f.mbBefore, 50.0);
    EXPECT_LT(f.mbAfter - f.mbBefore, 20.0);
  }
}

TYPED_TEST(LdapHostileClients, WholeTreeSearchesThatNeverReadHoldLittleMemory) {
  Service* service_ = this->service_;
  // More than the bind's answer: entries wait in the client's socket.
  constexpr int kAnswerBegun = 64 * 1024;
  const Figures f = this->measure(
      [&] {
        std::vector<UniqueFd> fds;
        for (int i = 0; i < 8; ++i) {
          UniqueFd fd = connectTo(service_->ldapPort);
          const auto bind = bindRequest(service_->directory.user, service_->directory.password);
          const auto search = wholeTreeSearch(service_->directory.base);
          ::send(fd.get(), bind.data(), bind.size(), MSG_NOSIGNAL);
          ::send(fd.get(), search.data(), search.size(), MSG_NOSIGNAL);
          fds.push_back(std::move(fd));
        }
        // The answers have begun: the searches run and wait for their readers.
        const auto until = Clock::now() + 20s;
        for (const auto& fd : fds) {
          while (pendingBytes(fd.get()) < kAnswerBegun && Clock::now() < until) std::this_thread::sleep_for(50ms);
          EXPECT_GE(pendingBytes(fd.get()), kAnswerBegun);
        }
        return fds;
      },
      10s);
  print(*service_, service_->mode == 3 ? "8 whole-tree searches over 50002 entries that never read"
                                       : "8 whole-tree searches of about 6 MB that never read", f);
  if (kFiguresHold) {
    EXPECT_LT(f.mbDuring - f.mbBefore, 300.0) << "the answers are never held whole";
    EXPECT_LT(f.mbAfter - f.mbBefore, 100.0);
  }
}

// LDAPS clients that connect and say nothing, or begin a ClientHello and
// stall, are cut at the handshake deadline; real LDAPS users are answered.
TYPED_TEST(LdapHostileClients, LdapsClientsThatNeverFinishTheirHandshakeAreCut) {
  Service* service_ = this->service_;
  constexpr int kClients = 600;
  std::vector<int> raw;
  double tlsDuring = -1;
  int cut = 0;
  const Figures f = this->measure(
      [&] {
        auto fds = this->silent(kClients, service_->ldapsPort);
        // Every second client sends a record header that announces a
        // ClientHello of 512 bytes, and 5 of them.
        const uint8_t head[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03};
        for (size_t i = 0; i < fds.size(); ++i) {
          raw.push_back(fds[i].get());
          if (i % 2 == 1) ::send(fds[i].get(), head, sizeof head, MSG_NOSIGNAL);
        }
        // Once the burst has been taken in (the clients over the connection
        // limit closed to make room), before the deadline frees the rest.
        std::this_thread::sleep_for(std::chrono::seconds(kHandshakeSeconds / 2));
        tlsDuring = service_->search(true);
        // Sanitizer builds end the closed clients' threads slowly, and a
        // newcomer finds every thread busy for a while: it may try again.
        for (int retry = 0; !kFiguresHold && tlsDuring < 0 && retry < 3; ++retry) {
          std::this_thread::sleep_for(500ms);
          tlsDuring = service_->search(true);
        }
        return fds;
      },
      std::chrono::seconds(kHandshakeSeconds * 2 + 4), [&] {
        for (int fd : raw)
          if (closedByServer(fd)) ++cut;
      });
  print(*service_, "600 LDAPS clients silent or stalled in their handshake", f);
  std::printf("figure: %s: LDAPS clients cut within %d s of a %d s handshake deadline: %d of %d; ldapsearch over "
              "LDAPS %.3f s during\n",
              service_->modeName().c_str(), kHandshakeSeconds * 2 + 4 + kHandshakeSeconds / 2, kHandshakeSeconds, cut,
              kClients, tlsDuring);
  EXPECT_GT(cut, kClients * 9 / 10) << "the handshake deadline cuts silent and stalled clients alike";
  const std::string log = readFile(service_->dir.file("log/NaxLDAPGateway.log"));
  EXPECT_GT(tlsDuring, 0) << "a real LDAPS user is answered while they wait; connected " << raw.size() << "\n"
                          << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_GT(service_->search(true), 0) << "and after";
  if (kFiguresHold) {
    EXPECT_LT(f.cpuShare, 0.5) << "no spin";
    EXPECT_LT(f.linesPerSecond, 200.0);
  }
}

// Server CPU per handshake: 48 threads of StartTLS on the gateway, then as
// many full handshakes (with the client certificate) on the token listener.
TYPED_TEST(LdapHostileClients, StartTlsCostsAboutAFullHandshakeOfTheTokenListener) {
  Service* service_ = this->service_;
  constexpr int kThreads = 48;
  constexpr int kEach = 10;
  const TestPki& pki = TestPki::shared();
  const Pkcs12Bundle client = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  auto contextOf = [&](bool withCertificate) {
    TlsSettings ts;
    ts.requirePeerCertificate = false;
    if (withCertificate) {
      ts.certificate = client.certificate();
      ts.privateKey = client.privateKey();
    }
    auto ctx = TlsContext::client(std::move(ts));
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  };
  auto perHandshake = [&](const std::function<bool()>& one) {
    std::atomic<int> done{0};
    const double cpu0 = service_->cpuSeconds();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i)
          if (one()) ++done;
      });
    for (auto& t : threads) t.join();
    EXPECT_GT(done.load(), kThreads * kEach * 9 / 10);
    return (service_->cpuSeconds() - cpu0) * 1000.0 / std::max(1, done.load());
  };
  const auto ldapCtx = contextOf(false);
  const auto startTls = startTlsRequest();
  const double ldapMs = perHandshake([&] {
    UniqueFd fd = connectTo(service_->ldapPort);
    if (fd.get() < 0 || ::send(fd.get(), startTls.data(), startTls.size(), MSG_NOSIGNAL) <= 0) return false;
    uint8_t answer[256];
    if (::recv(fd.get(), answer, sizeof answer, 0) <= 0) return false;
    try {
      return TlsStream::connect(fd.release(), ldapCtx, Clock::now() + 10s) != nullptr;
    } catch (const std::exception&) {
      return false;
    }
  });
  const auto tokenCtx = contextOf(true);
  const double tokenMs = perHandshake([&] {
    UniqueFd fd = connectTo(service_->tokenPort);
    if (fd.get() < 0) return false;
    try {
      return TlsStream::connect(fd.release(), tokenCtx, Clock::now() + 10s) != nullptr;
    } catch (const std::exception&) {
      return false;
    }
  });
  // In direct pass-through slapd makes the StartTLS handshakes; the gateway only passes them on.
  std::printf("figure: %s: server CPU per handshake: StartTLS %.3f ms, token listener full handshake %.3f ms (x%.2f)\n",
              service_->modeName().c_str(), ldapMs, tokenMs, ldapMs / tokenMs);
  if (kFiguresHold) {
    EXPECT_LT(ldapMs, 4 * tokenMs) << "generous: twice the token listener's is the aim";
  }
  EXPECT_GT(service_->search(), 0);
}

}  // namespace
}  // namespace asx::test
