// Bind + search per new connection, through the LDAP gateway in standalone
// mode against the same bind + search directly at the directory, in one run:
//   BM_GatewayBindSearch  a new plain LDAP connection to the gateway of a
//                         Quorin process, simple bind (verified by the proxy
//                         service in that process against slapd: bind,
//                         attribute and group reads), one search for the
//                         user's entry with memberOf, close
//   BM_SlapdBindSearch    the same client steps against slapd itself
// Both with 1 and 8 concurrent clients; at the end the ratio of the rates
// (gateway / slapd) for each client count is printed.
// Needs slapd and the openssl CLI; runs from the build tree (build/bench).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "common/tls/TcpSocket.h"
#include "proxy/LDAPConnection.h"

namespace {

using namespace asx;
namespace fs = std::filesystem;

const char* const kUsers[] = {"alice", "grace", "henry"};
constexpr const char* kPassword = "Passw0rd!";
constexpr const char* kBase = "dc=example,dc=com";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string runCapture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  try {
    ::close(TcpSocket::connect("127.0.0.1", port, 200));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// slapd with the sample users and Quorin with its LDAP gateway (standalone,
// the proxy service asked in the process); both stopped at exit.
struct Environment {
  std::string dir;
  std::string source = fs::path(__FILE__).parent_path().parent_path().string();
  std::string build = fs::canonical("/proc/self/exe").parent_path().parent_path().string();
  int ldapPort = freePort(), ldapsPort = freePort(), proxyPort = freePort(), gatewayPort = freePort();
  int quorinPid = -1;

  Environment() {
    char tmpl[] = "/tmp/asx70-bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const char* d : {"conf", "db", "log"}) fs::create_directories(dir + "/" + d);
    const std::string p12Password = runCapture(source + "/scripts/make-pki " + dir + " | sed -n 's/^p12-password=//p'");
    runCapture(source + "/tests/support/start-slapd.sh " + dir + "/ldap " + std::to_string(ldapPort) + " " +
               std::to_string(ldapsPort) + " >/dev/null");
    const std::string enc = runCapture("printf '%s' '" + p12Password + "' | " + build + "/tools/asx-encrypt");
    const std::string p = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";
    const std::string g = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121";
    std::ofstream conf(dir + "/conf/asxprofiles.conf");
    conf << "[HKLM\\SOFTWARE\\Pellarin]\n\n" << p << "]\n\n" << p << "\\Log]\n\nlogLevel=0x1\n\n"
         << p << "\\AmbrelProxy]\n\nlistenerPort=" << proxyPort << "\ntlsPkcs12Password=\"" << enc
         << "\"\nenableLDAPGatewayListener=0x1\n\n"
         << p << "\\LogonPolicy]\n\nenableMFA=0x0\n\n" << p << "\\LDAP]\n\n" << p << "\\LDAP\\Servers]\n\n"
         << p << "\\LDAP\\Servers\\127.0.0.1]\n\nport=" << ldapPort << "\nbaseDN=\"" << kBase
         << "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\n\n"
         << g << "]\n\n" << g << "\\Log]\n\nlogLevel=0x1\n\n" << g << "\\LDAPGateway]\n\nlistenerMode=0x1\nmode=0x0\n"
         << "listenerPortLDAP=" << gatewayPort << "\nbaseDN=\"" << kBase << "\"\nsyncProxy1=\"\"\n";
    conf.close();
    quorinPid = ::fork();
    if (quorinPid == 0) {
      ::setenv("ASX70_ROOT", dir.c_str(), 1);
      const std::string out = dir + "/log/quorin.out";
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(out.c_str(), "a", stderr)) _exit(127);
      const std::string exe = build + "/quorin/Quorin";
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The logs stay quiet at level 1: the gateway's port tells when it runs.
    bool up = false;
    for (int i = 0; i < 100 && !(up = listening(gatewayPort)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      if (!up) throw std::runtime_error("the LDAP gateway did not start; see " + dir);
      // Both roads answer with alice's groups before anything is measured (the
      // gateway lists more: the proxy also reads groupOfUniqueNames and posixGroup
      // groups, slapd's memberOf names only the groupOfNames ones).
      const size_t viaGateway = bindSearch(gatewayPort, 0), direct = bindSearch(ldapPort, 0);
      if (viaGateway == 0 || direct == 0)
        throw std::runtime_error("no memberOf values for alice: gateway " + std::to_string(viaGateway) +
                                 ", slapd " + std::to_string(direct));
    } catch (...) {
      stop();
      throw;
    }
  }

  ~Environment() { stop(); }

  void stop() {
    if (quorinPid > 0) {
      ::kill(quorinPid, SIGTERM);
      ::waitpid(quorinPid, nullptr, 0);
      quorinPid = -1;
    }
    const std::string pid = slurp(dir + "/ldap/slapd.pid");
    if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGTERM);
    for (int i = 0; i < 50 && fs::exists(dir + "/ldap/slapd.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code ec;
    if (std::getenv("ASX_BENCH_KEEP") == nullptr) fs::remove_all(dir, ec);
  }

  // One new connection: bind as user i, search the user's entry with
  // memberOf, close. Returns the number of memberOf values.
  static size_t bindSearch(int port, size_t i) {
    const std::string uid = kUsers[i % 3];
    LDAPConnection c("127.0.0.1", static_cast<uint32_t>(port), false, {});
    c.bind("uid=" + uid + ",ou=people," + kBase, kPassword);
    const auto entries = c.search(kBase, LDAPConnection::kSubtree, "(uid=" + uid + ")", {"memberOf"}, 5000);
    if (entries.size() != 1) throw std::runtime_error("expected one entry for " + uid);
    size_t n = 0;
    for (const auto& [name, values] : entries.front().attributes) n += values.size();
    c.close();
    return n;
  }
};

Environment& env() {
  static Environment e;
  return e;
}

void measure(benchmark::State& state, int port) {
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    try {
      Environment::bindSearch(port, i++);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GatewayBindSearch(benchmark::State& state) { measure(state, env().gatewayPort); }
void BM_SlapdBindSearch(benchmark::State& state) { measure(state, env().ldapPort); }

BENCHMARK(BM_GatewayBindSearch)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_SlapdBindSearch)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

// The console report, and the rates kept for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (!r.error_occurred && r.run_type == Run::RT_Iteration && it != r.counters.end())
        rates_[r.threads][r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios(std::ostream& out) const {
    for (const auto& [threads, byName] : rates_) {
      const auto gw = byName.find("BM_GatewayBindSearch"), direct = byName.find("BM_SlapdBindSearch");
      if (gw == byName.end() || direct == byName.end() || direct->second <= 0) continue;
      out << "threads " << threads << ": gateway " << gw->second << "/s, slapd " << direct->second
          << "/s, ratio gateway/slapd " << gw->second / direct->second << "\n";
    }
  }

 private:
  std::map<int64_t, std::map<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios(std::cout);
  benchmark::Shutdown();
  return 0;
}
