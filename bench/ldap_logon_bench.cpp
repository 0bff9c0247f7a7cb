// Verified logons per second through Quorin against a private slapd, each
// beside the fastest honest reference of its own kind of handshake, at 1, 8,
// 32, 64 and 128 concurrent clients (one new connection per request):
//   QuorinLogon/full      token-protocol logon (TLS with client certificate,
//                         bind, attribute and group reads) through a Quorin
//                         process, a full TLS handshake every time
//   QuorinLogon/resumed   the same, offering the session of the last logon
//                         (as SyncClient does by default)
//   TlsReference/full     the bare full handshake with a client certificate
//                         against a reference server process of this program:
//                         plain OpenSSL, one context, threads kept waiting in
//                         accept, the leaf certificate only (as Quorin sends
//                         it), the client's certificate checked, one byte sent
//   TlsReference/resumed  the same reference resuming its sessions (session
//                         IDs in the server's cache, as Quorin keeps them)
//   SlapdBind             a new LDAP connection and simple bind straight to slapd
//   Scaling/full, Scaling/resumed
//                         the two Quorin logons again at 1, 2, 4, ... 256
//                         clients: the scaling curve
// The client keeps one TLS context for every handshake, as SyncClient does.
// For every client count the sides run in turn (Quorin full, reference full,
// Quorin resumed, reference resumed, slapd), so a change of the machine's load
// touches both sides of a ratio alike. Every Quorin run gets a fresh Quorin
// process, so each peak memory figure is that run's own. The tables at the
// end give every rate, each logon rate over the reference of its own kind
// beside its goal (0.8 at 32, 64 and 128 clients), the directory operations
// per request (slapd's own counts), the processor time per request of Quorin,
// slapd, the reference and this client, and the machine's busy cores; where a
// ratio stays below its goal, the ratio that those processor times allow on
// busy cores. The scaling table gives each point's change from half the
// clients beside its goal (rising while the cores are not busy, at most a 10%
// fall after that) and Quorin's peak memory with the cost of each added
// client (at most linear growth: no doubling dearer per client than an
// earlier one; at most 64 MB at 256). The load average is printed at the start
// and at the end. --part=table or --part=scaling runs one of the two. Needs
// slapd, ldapsearch and the openssl CLI; runs from the build tree (build/bench).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/BenchHome.h"
#include "common/ldap/LDAPConnection.h"
#include "common/log/Log.h"
#include "common/tls/CertificateTrust.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "common/token/SyncClient.h"

namespace {

using namespace asx;
namespace fs = std::filesystem;

const char* const kUsers[] = {"alice", "grace", "henry"};
constexpr const char* kPassword = "Passw0rd!";
constexpr const char* kPeople = "ou=people,dc=example,dc=com";
constexpr int kClientCounts[] = {1, 8, 32, 64, 128};
constexpr int kGoalCounts[] = {32, 64, 128};  // where the goal of the ratio holds
constexpr double kGoal = 0.8;
// The scaling curve: clients double from 1 to 256.
constexpr int kScalingCounts[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};
constexpr double kScalingMinTime = 1.5;  // seconds per point
constexpr double kLargestDrop = 0.10;    // when clients double once the cores are busy
constexpr double kMemoryLimitMb = 64;    // Quorin's peak at 256 clients
// The cores count as busy from this share of the machine's processor time on.
constexpr double kBusyShare = 0.9;
// Reference threads per port: more than the most clients, so none waits for a thread.
constexpr int kReferenceThreads = 160;

enum Kind : int {
  kQuorinFull,
  kQuorinResumed,
  kReferenceFull,
  kReferenceResumed,
  kSlapdBind,
  kScalingFull,     // QuorinLogon/full on the scaling curve
  kScalingResumed,  // QuorinLogon/resumed on the scaling curve
  kKinds
};
const char* const kNames[kKinds] = {"QuorinLogon/full",     "QuorinLogon/resumed", "TlsReference/full",
                                    "TlsReference/resumed", "SlapdBind",           "Scaling/full",
                                    "Scaling/resumed"};

bool runsQuorin(int kind) {
  return kind == kQuorinFull || kind == kQuorinResumed || kind == kScalingFull || kind == kScalingResumed;
}

// Processor time of the whole machine so far (all cores), busy and in all, in clock ticks.
struct MachineTime {
  double busy = 0, total = 0;
};
MachineTime machineTime() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;  // the first line sums every core
  MachineTime t;
  double v = 0;
  for (int i = 0; i < 8 && in >> v; ++i) {
    t.total += v;
    if (i != 3 && i != 4) t.busy += v;  // idle and iowait are not busy
  }
  return t;
}

// The reference server: TLS 1.2 as the service's default listener, the
// client certificate required and checked against the CAs of the PKCS#12
// file, only the leaf sent. One port without resumption, one that resumes
// from the server's session cache; on each, threads that accept and serve a
// connection at a time. It runs in a process of its own (as Quorin does),
// forked before main while this program has one thread, and waits on a pipe
// for its certificate file, password and two ports.
SSL_CTX* referenceContext(EVP_PKEY* key, X509* cert, STACK_OF(X509)* cas, bool resume) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The store holds the CAs to check clients by; without this mode OpenSSL
  // would also send the chain it can build from them, which Quorin does not.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (int i = 0; cas && i < sk_X509_num(cas); ++i) X509_STORE_add_cert(store, sk_X509_value(cas, i));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (resume) {
    static const unsigned char kContext[] = "logon-bench";
    SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  } else {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  return ctx;
}

int listenOn(int port) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1024) != 0) _exit(3);
  return lfd;
}

void serveForever(SSL_CTX* ctx, int lfd) {
  for (;;) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const unsigned char byte = 1;
      SSL_write(ssl, &byte, 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

[[noreturn]] void referenceServerMain(int readFd) {
  std::string text;
  char buf[512];
  ssize_t n;
  while (std::count(text.begin(), text.end(), '\n') < 4 && (n = ::read(readFd, buf, sizeof buf)) > 0) text.append(buf, n);
  std::istringstream in(text);
  std::string file, password, fullPort, resumePort;
  if (!std::getline(in, file) || !std::getline(in, password) || !std::getline(in, fullPort) ||
      !std::getline(in, resumePort))
    _exit(0);
  FILE* f = std::fopen(file.c_str(), "rb");
  PKCS12* p12 = f ? d2i_PKCS12_fp(f, nullptr) : nullptr;
  if (f) std::fclose(f);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* cas = nullptr;
  if (!p12 || PKCS12_parse(p12, password.c_str(), &key, &cert, &cas) != 1) _exit(2);
  std::vector<std::thread> threads;
  for (const bool resume : {false, true}) {
    SSL_CTX* ctx = referenceContext(key, cert, cas, resume);
    const int lfd = listenOn(std::atoi((resume ? resumePort : fullPort).c_str()));
    for (int i = 0; i < kReferenceThreads; ++i) threads.emplace_back(serveForever, ctx, lfd);
  }
  for (auto& t : threads) t.join();
  _exit(0);
}

pid_t referencePid = -1;

int startReferenceProcess() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::signal(SIGPIPE, SIG_IGN);
    referenceServerMain(fds[0]);
  }
  ::close(fds[0]);
  referencePid = pid;
  return pid > 0 ? fds[1] : -1;
}

const int referencePipeFd = startReferenceProcess();

// What one run cost, per request, and its Quorin's peak.
struct RunCost {
  double directoryOps = 0;
  double quorinCpuMs = 0, slapdCpuMs = 0, referenceCpuMs = 0, clientCpuMs = 0;
  double peakMb = 0;
  double busyCores = 0;  // of the machine, over the run
};

// slapd with the sample users, Quorin verifying against it, the reference
// server; all stopped at exit.
struct Environment : bench::BenchHome {
  int port = bench::freePort(), fullPort = bench::freePort(), resumePort = bench::freePort();
  std::string config;
  SyncClientRequestConfig client;
  std::shared_ptr<TlsContext> fullClient, resumingClient;  // one context each, as SyncClient keeps

  Environment() {
    const std::string enc = encryptedP12Password();
    const std::string p = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";
    std::ostringstream conf;
    conf << "[HKLM\\SOFTWARE\\Pellarin]\n\n" << p << "]\n\n" << p << "\\Log]\n\nlogLevel=0x1\n\n"
         << p << "\\AmbrelProxy]\n\nlistenerPort=" << port << "\ntlsPkcs12Password=\"" << enc << "\"\n\n"
         << p << "\\LogonPolicy]\n\nenableMFA=0x0\n\n" << p << "\\LDAP]\n\n" << p << "\\LDAP\\Servers]\n\n"
         << p << "\\LDAP\\Servers\\127.0.0.1]\n\nport=" << ldapPort
         << "\nbaseDN=\"dc=example,dc=com\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\n\n"
         << p << "\\Variables]\n\n" << p << "\\Variables\\BeforeSync]\n\n" << p
         << "\\Variables\\BeforeSync\\10___GROUP__]\n\nsource=\"%LDAPUser:__GROUP__[]%\"\ntransmitDestination=0x3\n";
    config = conf.str();
    client.host = "127.0.0.1";
    client.port = port;
    client.pkcs12File = dir + "/cert/client.p12";
    client.pkcs12Password = p12Password;
    client.caFile = dir + "/cert/ca.cer";
    try {
      restartQuorin();
      startReferenceServer();
    } catch (...) {
      stop();
      throw;
    }
    Pkcs12Bundle b = Pkcs12Bundle::load(client.pkcs12File, client.pkcs12Password);
    for (const bool resume : {false, true}) {
      TlsSettings s;
      s.certificate = b.certificate();
      s.privateKey = b.privateKey();
      s.caList = CertificateTrust::caList(b, client.caFile);
      s.resumeSessions = resume;
      (resume ? resumingClient : fullClient) = TlsContext::client(std::move(s));
    }
  }

  // A new Quorin process, warmed up by one logon.
  void restartQuorin() {
    if (quorinPid > 0) {
      ::kill(quorinPid, SIGTERM);
      ::waitpid(quorinPid, nullptr, 0);
      quorinPid = -1;
    }
    startQuorin(config, port, "Quorin");
    logon(0, false);
  }

  void logon(size_t i, bool resume) const {
    LogDispatcher log;
    SyncClientUserData u;
    u.user = kUsers[i % 3];
    u.password = kPassword;
    SyncClientResponse r;
    SyncClientRequestConfig c = client;
    c.resumeSessions = resume;
    if (SyncClient::sendSyncPacket(log, c, u, r, false, std::nullopt, "", {}) != 0 || r.authStatus != 0 ||
        r.status != 0)
      throw std::runtime_error("logon failed: status " + std::to_string(r.status));
  }

  // The reference process gets its certificate file, password and ports.
  void startReferenceServer() const {
    const std::string msg = dir + "/cert/proxy.p12\n" + p12Password + "\n" + std::to_string(fullPort) + "\n" +
                            std::to_string(resumePort) + "\n";
    if (referencePipeFd < 0 || ::write(referencePipeFd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
      throw std::runtime_error("the reference server process is not there");
    for (int i = 0; i < 100 && !(bench::listening(fullPort) && bench::listening(resumePort)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!bench::listening(fullPort) || !bench::listening(resumePort))
      throw std::runtime_error("the reference server does not listen");
  }

  // What SyncClient does per request up to a finished handshake with its
  // kept context: connect, handshake (offering the session kept under the
  // server's address when resuming); one byte from the server proves its
  // side finished too.
  void handshake(bool resume) const {
    const int p = resume ? resumePort : fullPort;
    auto st = TlsStream::connect(TcpSocket::connect("127.0.0.1", p, 5000), resume ? resumingClient : fullClient,
                                 TlsStream::kNoDeadline, resume ? "127.0.0.1:" + std::to_string(p) : "");
    uint8_t byte = 0;
    if (st->readSome(std::span<uint8_t>(&byte, 1)) != 1) throw std::runtime_error("no byte from the reference server");
    st->close();
  }

  void bind(size_t i) const {
    LDAPConnection c("127.0.0.1", static_cast<uint32_t>(ldapPort), false, {});
    c.bind(std::string("uid=") + kUsers[i % 3] + "," + kPeople, kPassword);
  }

  // The counters a run's cost is the difference of.
  struct Counters {
    uint64_t ops = 0;
    double quorin = 0, slapd = 0, reference = 0, self = 0;
    MachineTime machine;
  };
  Counters counters() const {
    Counters c;
    c.machine = machineTime();
    c.ops = directoryOperations();
    c.quorin = bench::cpuMs(quorinPid);
    c.slapd = bench::cpuMs(slapdPid());
    c.reference = bench::cpuMs(referencePid);
    c.self = bench::cpuMs(::getpid());
    return c;
  }
};

Environment& env() {
  static Environment e;
  return e;
}

std::atomic<uint64_t> requests{0};
Environment::Counters before;
std::mutex costsMutex;
std::map<std::pair<int, int>, RunCost> costs;  // (kind, clients) -> the last run's cost

int cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

void setUp(const benchmark::State& state) {
  Environment& e = env();
  if (runsQuorin(static_cast<int>(state.range(0)))) e.restartQuorin();
  requests = 0;
  before = e.counters();
}

void tearDown(const benchmark::State& state) {
  Environment& e = env();
  const Environment::Counters after = e.counters();
  const double n = std::max<double>(1.0, static_cast<double>(requests.load()));
  RunCost c;
  // Each reading of the counters is two operations of its own.
  c.directoryOps = (static_cast<double>(after.ops - before.ops) - 2.0) / n;
  c.quorinCpuMs = (after.quorin - before.quorin) / n;
  c.slapdCpuMs = (after.slapd - before.slapd) / n;
  c.referenceCpuMs = (after.reference - before.reference) / n;
  c.clientCpuMs = (after.self - before.self) / n;
  const double total = after.machine.total - before.machine.total;
  if (total > 0)
    c.busyCores = (after.machine.busy - before.machine.busy) / total * static_cast<double>(cores());
  if (runsQuorin(static_cast<int>(state.range(0))))
    c.peakMb = static_cast<double>(bench::rssKb(e.quorinPid, "VmHWM:")) / 1024.0;
  std::lock_guard<std::mutex> g(costsMutex);
  costs[{static_cast<int>(state.range(0)), state.threads()}] = c;
}

void BM_Request(benchmark::State& state) {
  Environment& e = env();
  const auto kind = static_cast<Kind>(state.range(0));
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    switch (kind) {
      case kQuorinFull:
      case kScalingFull: e.logon(i++, false); break;
      case kQuorinResumed:
      case kScalingResumed: e.logon(i++, true); break;
      case kReferenceFull: e.handshake(false); break;
      case kReferenceResumed: e.handshake(true); break;
      default: e.bind(i++); break;
    }
    requests.fetch_add(1, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(state.iterations());
}

// The console output, and the rate of every run for the closing tables.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      for (int k = 0; k < kKinds; ++k)
        if (r.run_name.function_name == kNames[k]) rates_[{k, static_cast<int>(r.threads)}] = it->second.value;
    }
  }

  void printTables(std::ostream& out) const {
    std::lock_guard<std::mutex> g(costsMutex);
    if (rates_.count({kQuorinFull, kClientCounts[0]}) || rates_.count({kReferenceFull, kGoalCounts[0]})) {
      printRatios(out);
      printBelowGoal(out);
      printCosts(out);
    }
    if (rates_.count({kScalingFull, kScalingCounts[0]})) printScaling(out);
  }

 private:
  static bool goalHolds(int n) { return std::find(std::begin(kGoalCounts), std::end(kGoalCounts), n) != std::end(kGoalCounts); }

  static const RunCost* cost(int kind, int n) {
    const auto it = costs.find({kind, n});
    return it == costs.end() ? nullptr : &it->second;
  }

  // "0.63  >= 0.80 below", or the ratio alone where no goal holds.
  static std::string ratioWithGoal(double ratio, int n) {
    char text[64];
    if (goalHolds(n))
      std::snprintf(text, sizeof text, "%5.2f  >= %.2f %-5s", ratio, kGoal, ratio >= kGoal ? "met" : "below");
    else
      std::snprintf(text, sizeof text, "%5.2f  %-13s", ratio, "");
    return text;
  }

  void printRatios(std::ostream& out) const {
    out << "\nclients  full: Quorin  reference  ratio  goal           resumed: Quorin  reference  ratio  goal"
           "           slapd binds/s\n";
    for (int n : kClientCounts) {
      const double qf = rate(kQuorinFull, n), rf = rate(kReferenceFull, n);
      const double qr = rate(kQuorinResumed, n), rr = rate(kReferenceResumed, n);
      char line[300];
      std::snprintf(line, sizeof line, "%7d  %12.0f  %9.0f  %s  %15.0f  %9.0f  %s  %13.0f\n", n, qf, rf,
                    ratioWithGoal(rf > 0 ? qf / rf : 0.0, n).c_str(), qr, rr,
                    ratioWithGoal(rr > 0 ? qr / rr : 0.0, n).c_str(), rate(kSlapdBind, n));
      out << line;
    }
    out << "(ratio: Quorin's logons per second over the reference's handshakes of the same kind)\n";
  }

  // For each ratio below its goal: the processor time per logon of every
  // process against the reference's, and what ratio that time allows once
  // the cores are busy (the client and slapd share the cores with Quorin).
  void printBelowGoal(std::ostream& out) const {
    bool header = false;
    for (int n : kGoalCounts) {
      for (const bool resumed : {false, true}) {
        const int qk = resumed ? kQuorinResumed : kQuorinFull, rk = resumed ? kReferenceResumed : kReferenceFull;
        const double q = rate(qk, n), r = rate(rk, n);
        const RunCost* qc = cost(qk, n);
        const RunCost* rc = cost(rk, n);
        if (r <= 0 || q / r >= kGoal || !qc || !rc) continue;
        if (!header) {
          out << "\nbelow the goal: processor time per logon (ms) of each process, and the ratio it allows on busy "
                 "cores\n";
          header = true;
        }
        const double logon = qc->quorinCpuMs + qc->slapdCpuMs + qc->clientCpuMs;
        const double handshake = rc->referenceCpuMs + rc->clientCpuMs;
        // Were Quorin's own cost that of the reference server, the client and slapd would remain.
        const double quorinAsReference = rc->referenceCpuMs + qc->slapdCpuMs + qc->clientCpuMs;
        char line[400];
        std::snprintf(line, sizeof line,
                      "%7d  %-7s  ratio %.2f: Quorin %.2f  slapd %.2f  client %.2f  (sum %.2f)  against reference "
                      "%.2f  client %.2f  (sum %.2f); busy cores %.1f and %.1f of %d;\n"
                      "                  ratio of the sums %.2f; with Quorin costing what the reference server "
                      "costs, %.2f\n",
                      n, resumed ? "resumed" : "full", q / r, qc->quorinCpuMs, qc->slapdCpuMs, qc->clientCpuMs, logon,
                      rc->referenceCpuMs, rc->clientCpuMs, handshake, qc->busyCores, rc->busyCores, cores(),
                      logon > 0 ? handshake / logon : 0.0, quorinAsReference > 0 ? handshake / quorinAsReference : 0.0);
        out << line;
      }
    }
  }

  void printCosts(std::ostream& out) const {
    out << "\nper request, ms of processor time and directory operations; Quorin's peak memory of the run; the "
           "machine's busy cores\n"
           "clients  kind                    ops  Quorin  slapd  reference  client  peak MB  busy cores\n";
    for (int n : kClientCounts) {
      for (int k = 0; k < kScalingFull; ++k) {
        const RunCost* c = cost(k, n);
        if (!c) continue;
        char line[200];
        std::snprintf(line, sizeof line, "%7d  %-20s  %5.1f  %6.2f  %5.2f  %9.2f  %6.2f  %7.1f  %10.1f\n", n,
                      kNames[k], c->directoryOps, c->quorinCpuMs, c->slapdCpuMs, c->referenceCpuMs, c->clientCpuMs,
                      c->peakMb, c->busyCores);
        out << line;
      }
    }
  }

  // One step of the curve: "rises" is due while the cores were not yet busy
  // at the smaller count, at most a 10% fall after that.
  std::string stepVerdict(int kind, int previous, int n) const {
    const double before = rate(kind, previous), now = rate(kind, n);
    const RunCost* pc = cost(kind, previous);
    if (before <= 0 || !pc) return "";
    const bool busy = pc->busyCores >= kBusyShare * cores();
    char text[80];
    if (!busy)
      std::snprintf(text, sizeof text, "x%.2f rises: %-4s", now / before, now > before ? "met" : "no");
    else
      std::snprintf(text, sizeof text, "x%.2f >= %.2f: %-4s", now / before, 1.0 - kLargestDrop,
                    now >= (1.0 - kLargestDrop) * before ? "met" : "no");
    return text;
  }

  // Memory grows at most linearly when no doubling of the clients costs more
  // per added client than an earlier one did (with a margin for the noise of
  // a fresh process); at 256 clients the peak must stay within the limit.
  static std::string memoryVerdict(int kind, int previous, int n, double& steepest) {
    const RunCost* c = cost(kind, n);
    const RunCost* p = previous ? cost(kind, previous) : nullptr;
    if (!c) return "";
    char text[80] = "";
    if (p) {
      const double perClient = (c->peakMb - p->peakMb) / (n - previous);
      // The first doubling sets the measure: it has no earlier one.
      const bool first = previous == kScalingCounts[0];
      const bool linear = first || perClient <= steepest * 1.1 + 1.0 / (n - previous);
      std::snprintf(text, sizeof text, "%+.2f/client %-5s", perClient, first ? "first" : linear ? "met" : "no");
      steepest = std::max(steepest, perClient);
    }
    std::string verdict = text;
    if (n == kScalingCounts[std::size(kScalingCounts) - 1])
      verdict += std::string(" <= ") + std::to_string(static_cast<int>(kMemoryLimitMb)) + " MB: " +
                 (c->peakMb <= kMemoryLimitMb ? "met" : "no");
    return verdict;
  }

  void printScaling(std::ostream& out) const {
    out << "\nscaling: logons per second through the token protocol, each beside its change from half the clients "
           "(goal: it rises while the cores are not busy, at least "
        << 1.0 - kLargestDrop << " of it after that; busy from " << kBusyShare * 100
        << "% of the machine's processor time), the machine's busy cores, and Quorin's peak memory with the MB each "
           "added client cost since half the clients (goal: at most linear growth, no doubling dearer per client "
           "than an earlier one; at most "
        << kMemoryLimitMb << " MB at 256 clients); ours: the cores that Quorin, slapd and this client kept busy; Quorin, slapd and client: "
           "ms of processor time per logon\n";
    for (const int kind : {kScalingFull, kScalingResumed}) {
      out << (kind == kScalingFull ? "full logons\n" : "resumed logons\n")
          << "clients  logons/s  change               busy  ours  Quorin  slapd  client  peak MB  memory\n";
      int previous = 0;
      double steepest = 0;
      for (int n : kScalingCounts) {
        const RunCost* c = cost(kind, n);
        char line[300];
        // The cores that Quorin, slapd and this client kept busy: below the machine's, other work had the rest.
        const double ours = c ? rate(kind, n) * (c->quorinCpuMs + c->slapdCpuMs + c->clientCpuMs) / 1000.0 : 0.0;
        std::snprintf(line, sizeof line, "%7d  %8.0f  %-19s  %5.1f  %4.1f  %6.2f  %5.2f  %6.2f  %7.1f  %s\n", n,
                      rate(kind, n), previous ? stepVerdict(kind, previous, n).c_str() : "", c ? c->busyCores : 0.0,
                      ours, c ? c->quorinCpuMs : 0.0, c ? c->slapdCpuMs : 0.0, c ? c->clientCpuMs : 0.0,
                      c ? c->peakMb : 0.0, memoryVerdict(kind, previous, n, steepest).c_str());
        out << line;
        previous = n;
      }
    }
    out << "(" << cores() << " cores)\n";
  }


  double rate(int kind, int threads) const {
    const auto it = rates_.find({kind, threads});
    return it == rates_.end() ? 0.0 : it->second;
  }
  std::map<std::pair<int, int>, double> rates_;
};

}  // namespace

// --part=table (the ratios to the reference), --part=scaling (the curve) or
// --part=all (the default); removed from the arguments before the library's own.
std::string takePart(int& argc, char** argv) {
  std::string part = "all";
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--part=", 0) == 0)
      part = a.substr(7);
    else
      argv[out++] = argv[i];
  }
  argc = out;
  return part;
}

int main(int argc, char** argv) {
  const std::string part = takePart(argc, argv);
  if (part != "all" && part != "table" && part != "scaling") {
    std::cerr << "--part must be all, table or scaling\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::cout << "load average at the start: " << bench::loadAverage() << "\n";
  auto add = [](int kind, int clients, double minTime) {
    benchmark::RegisterBenchmark(kNames[kind], BM_Request)
        ->Arg(kind)
        ->Threads(clients)
        ->UseRealTime()
        ->MinTime(minTime)
        ->Setup(setUp)
        ->Teardown(tearDown);
  };
  if (part != "scaling")
    for (int n : kClientCounts)
      for (int k : {kQuorinFull, kReferenceFull, kQuorinResumed, kReferenceResumed, kSlapdBind}) add(k, n, 3.0);
  if (part != "table")
    for (int n : kScalingCounts)
      for (int k : {kScalingFull, kScalingResumed}) add(k, n, kScalingMinTime);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTables(std::cout);
  std::cout << "load average at the end: " << bench::loadAverage() << "\n";
  benchmark::Shutdown();
  return 0;
}
