// Verified logons per second through Quorin against a private slapd, next to
// the two limits of that road on this machine, all with the same client
// shape (8, 32 and 64 concurrent clients, one new connection per request):
//   BM_QuorinLogon   token-protocol logon (TLS with client certificate,
//                    bind, attribute and group reads) through a Quorin process;
//                    resume:1 offers the TLS session of the client's last
//                    logon (as SyncClient does by default), resume:0 makes a
//                    full handshake every time
//   BM_TlsHandshake  the bare full TLS handshake with a client certificate
//                    against a minimal TLS server process of this program (same
//                    certificates and protocol version, a thread per
//                    connection, no resumption); the client keeps one context,
//                    as SyncClient does, so this is the server's limit
//   BM_SlapdBind     a new LDAP connection and simple bind of the same users
//                    directly against slapd
// At the end a table gives, per client count, the logons per second with and
// without resumption, both limits and the ratio of each logon figure to the
// lower limit. BM_QuorinLogon also reports Quorin's resident memory idle and
// its peak. Needs slapd and the openssl CLI; runs from the build tree (build/bench).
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
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/tls/CertificateTrust.h"
#include "common/log/Log.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/token/SyncClient.h"
#include "common/tls/TcpSocket.h"
#include "bench/BenchHome.h"
#include "common/tls/TlsStream.h"
#include "proxy/config/APXConfigSections.h"
#include "common/ldap/LDAPConnection.h"

namespace {

using namespace asx;
namespace fs = std::filesystem;

const char* const kUsers[] = {"alice", "grace", "henry"};
constexpr const char* kPassword = "Passw0rd!";
constexpr const char* kPeople = "ou=people,dc=example,dc=com";

// The minimal TLS server: plain OpenSSL, TLS 1.2 as the service's default
// listener, the client certificate required and checked against the CAs of
// the PKCS#12 file, a thread per connection that sends one byte after the
// handshake. It runs in a process of its own (as Quorin does), forked before
// main while this program has one thread, and waits on a pipe for its
// certificate file, password and port.
[[noreturn]] void tlsServerMain(int readFd) {
  std::string text;
  char buf[512];
  ssize_t n;
  while (std::count(text.begin(), text.end(), '\n') < 3 && (n = ::read(readFd, buf, sizeof buf)) > 0) text.append(buf, n);
  std::istringstream in(text);
  std::string file, password, portText;
  if (!std::getline(in, file) || !std::getline(in, password) || !std::getline(in, portText)) _exit(0);
  FILE* f = std::fopen(file.c_str(), "rb");
  PKCS12* p12 = f ? d2i_PKCS12_fp(f, nullptr) : nullptr;
  if (f) std::fclose(f);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* cas = nullptr;
  if (!p12 || PKCS12_parse(p12, password.c_str(), &key, &cert, &cas) != 1) _exit(2);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (int i = 0; cas && i < sk_X509_num(cas); ++i) X509_STORE_add_cert(store, sk_X509_value(cas, i));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(portText.c_str())));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 512) != 0) _exit(3);
  for (;;) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([ctx, fd] {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        const unsigned char byte = 1;
        SSL_write(ssl, &byte, 1);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }).detach();
  }
}

int startTlsServerProcess() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::signal(SIGPIPE, SIG_IGN);
    tlsServerMain(fds[0]);
  }
  ::close(fds[0]);
  return pid > 0 ? fds[1] : -1;
}

const int tlsServerPipeFd = startTlsServerProcess();
int tlsServerPipe() { return tlsServerPipeFd; }

// slapd with the sample users, Quorin verifying against it, a minimal TLS
// server; all stopped at exit.
struct Environment : bench::BenchHome {
  int port = bench::freePort(), tlsPort = bench::freePort();
  long idleRssKb = 0;
  SyncClientRequestConfig client;
  std::shared_ptr<TlsContext> handshakeClient;  // one context for every handshake, as SyncClient keeps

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
    startQuorin(conf.str(), port, "Quorin");
    client.host = "127.0.0.1";
    client.port = port;
    client.pkcs12File = dir + "/cert/client.p12";
    client.pkcs12Password = p12Password;
    client.caFile = dir + "/cert/ca.cer";
    // One logon to warm up, then the idle figure.
    try {
      logon(0);
    } catch (...) {
      stop();
      throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idleRssKb = bench::rssKb(quorinPid, "VmRSS:");
    startTlsServer();
    Pkcs12Bundle b = Pkcs12Bundle::load(client.pkcs12File, client.pkcs12Password);
    TlsSettings s;
    s.certificate = b.certificate();
    s.privateKey = b.privateKey();
    s.caList = CertificateTrust::caList(b, client.caFile);
    handshakeClient = TlsContext::client(std::move(s));
  }

  void logon(size_t i, bool resume = true) const {
    LogDispatcher log;
    SyncClientUserData u;
    u.user = kUsers[i % 3];
    u.password = kPassword;
    SyncClientResponse r;
    SyncClientRequestConfig config = client;
    config.resumeSessions = resume;
    if (SyncClient::sendSyncPacket(log, config, u, r, false, std::nullopt, "", {}) != 0 || r.authStatus != 0 ||
        r.status != 0)
      throw std::runtime_error("logon failed: status " + std::to_string(r.status));
  }

  // The TLS server process gets its certificate file, password and port.
  void startTlsServer() const {
    const std::string msg = dir + "/cert/proxy.p12\n" + p12Password + "\n" + std::to_string(tlsPort) + "\n";
    if (tlsServerPipe() < 0 || ::write(tlsServerPipe(), msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
      throw std::runtime_error("the TLS server process is not there");
    for (int i = 0; i < 100; ++i) {
      try {
        ::close(TcpSocket::connect("127.0.0.1", tlsPort, 200));
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    throw std::runtime_error("the TLS server does not listen");
  }

  // What SyncClient does per request up to a finished full handshake with
  // its kept context: connect, handshake; then one byte from the server
  // proves the server side finished too.
  void handshake() const {
    auto st = TlsStream::connect(TcpSocket::connect("127.0.0.1", tlsPort, 5000), handshakeClient);
    uint8_t byte = 0;
    if (st->readSome(std::span<uint8_t>(&byte, 1)) != 1) throw std::runtime_error("no byte from the TLS server");
    st->close();
  }

  void bind(size_t i) const {
    LDAPConnection c("127.0.0.1", static_cast<uint32_t>(ldapPort), false, {});
    c.bind(std::string("uid=") + kUsers[i % 3] + "," + kPeople, kPassword);
  }
};

Environment& env() {
  static Environment e;
  return e;
}

void BM_QuorinLogon(benchmark::State& state) {
  Environment& e = env();
  const bool resume = state.range(0) != 0;
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) e.logon(i++, resume);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["rss_idle_MB"] = static_cast<double>(e.idleRssKb) / 1024.0;
    state.counters["rss_peak_MB"] = static_cast<double>(bench::rssKb(e.quorinPid, "VmHWM:")) / 1024.0;
  }
}

void BM_TlsHandshake(benchmark::State& state) {
  Environment& e = env();
  for (auto _ : state) e.handshake();
  state.SetItemsProcessed(state.iterations());
}

void BM_SlapdBind(benchmark::State& state) {
  Environment& e = env();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) e.bind(i++);
  state.SetItemsProcessed(state.iterations());
}

constexpr int kClientCounts[] = {8, 32, 64};

void clientCounts(benchmark::internal::Benchmark* b) {
  for (int n : kClientCounts) b->Threads(n);
  b->UseRealTime()->MinTime(3.0);
}

BENCHMARK(BM_QuorinLogon)->ArgName("resume")->Arg(1)->Arg(0)->Apply(clientCounts);
BENCHMARK(BM_TlsHandshake)->Apply(clientCounts);
BENCHMARK(BM_SlapdBind)->Apply(clientCounts);

// The console output, and the rates of every run for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string what = r.run_name.function_name;
      if (what == "BM_QuorinLogon") what += r.run_name.args;  // "resume:1" or "resume:0"
      rates_[{what, r.threads}] = it->second.value;
    }
  }

  void printTable(std::ostream& out) const {
    out << "\nclients  logons/s resumed  logons/s full  handshake limit  slapd bind limit  "
           "ratio resumed  ratio full\n";
    for (int n : kClientCounts) {
      const double resumed = rate("BM_QuorinLogonresume:1", n), full = rate("BM_QuorinLogonresume:0", n);
      const double handshakes = rate("BM_TlsHandshake", n), binds = rate("BM_SlapdBind", n);
      const double lower = std::min(handshakes, binds);
      char line[200];
      std::snprintf(line, sizeof line, "%7d  %16.0f  %13.0f  %15.0f  %16.0f  %13.2f  %10.2f\n", n, resumed, full,
                    handshakes, binds, lower > 0 ? resumed / lower : 0.0, lower > 0 ? full / lower : 0.0);
      out << line;
    }
    out << "(ratio: logons per second over the lower of the two limits)\n";
  }

 private:
  double rate(const std::string& what, int threads) const {
    const auto it = rates_.find({what, threads});
    return it == rates_.end() ? 0.0 : it->second;
  }
  std::map<std::pair<std::string, int64_t>, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTable(std::cout);
  benchmark::Shutdown();
  return 0;
}
