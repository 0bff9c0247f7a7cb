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

#include "bench/BenchHome.h"
#include "proxy/LDAPConnection.h"

namespace {

using namespace asx;
namespace fs = std::filesystem;

const char* const kUsers[] = {"alice", "grace", "henry"};
constexpr const char* kPassword = "Passw0rd!";
constexpr const char* kBase = "dc=example,dc=com";

// slapd with the sample users and Quorin with its LDAP gateway (standalone,
// the proxy service asked in the process); both stopped at exit.
struct Environment : bench::BenchHome {
  int proxyPort = bench::freePort(), gatewayPort = bench::freePort();

  Environment() {
    const std::string enc = encryptedP12Password();
    const std::string p = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";
    const std::string g = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121";
    std::ostringstream conf;
    conf << "[HKLM\\SOFTWARE\\Pellarin]\n\n" << p << "]\n\n" << p << "\\Log]\n\nlogLevel=0x1\n\n"
         << p << "\\AmbrelProxy]\n\nlistenerPort=" << proxyPort << "\ntlsPkcs12Password=\"" << enc
         << "\"\nenableLDAPGatewayListener=0x1\n\n"
         << p << "\\LogonPolicy]\n\nenableMFA=0x0\n\n" << p << "\\LDAP]\n\n" << p << "\\LDAP\\Servers]\n\n"
         << p << "\\LDAP\\Servers\\127.0.0.1]\n\nport=" << ldapPort << "\nbaseDN=\"" << kBase
         << "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\n\n"
         << g << "]\n\n" << g << "\\Log]\n\nlogLevel=0x1\n\n" << g << "\\LDAPGateway]\n\nlistenerMode=0x1\nmode=0x0\n"
         << "listenerPortLDAP=" << gatewayPort << "\nbaseDN=\"" << kBase << "\"\nsyncProxy1=\"\"\n";
    startQuorin(conf.str(), gatewayPort, "the LDAP gateway");
    try {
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
