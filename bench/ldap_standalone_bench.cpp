// Bind + search per new connection, through the LDAP gateway in standalone
// mode against the same bind + search directly at the directory, in one run:
//   BM_GatewayBindSearch  a new plain LDAP connection to the gateway of a
//                         Quorin process, simple bind (verified by the proxy
//                         service in that process against slapd: bind,
//                         attribute and group reads), one search for the
//                         user's entry with memberOf, unbind
//   BM_SlapdBindSearch    the same client steps against slapd itself
// Both with 1 and 8 concurrent clients. The machine is shared and its load
// changes within seconds, so the two sides run in short alternating rounds
// (gateway first in even rounds, slapd first in odd ones); at the end each
// client count gets the median rate of each side, the ratio of every round
// and the median of those ratios (gateway / slapd).
// The client is bare libldap (no option beyond the protocol version, no wait
// of its own), so that it costs both sides as little as a client can.
// Needs slapd and the openssl CLI; runs from the build tree (build/bench).
// --rounds=N (default 5) and --round_seconds=S (default 0.6) set the rounds.
// --steps=N adds N single-client iterations per side timed step by step.
// --group_types=N sets the proxy's groupTypes (default: not written, so 7:
// three member searches per bind, which the direct client does not make).
// With 16 (0x10, the user entry's memberOf) the gateway asks slapd for the
// same groups as the direct client, in the same two operations (bind, read).
#include <benchmark/benchmark.h>
#include <ldap.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/BenchHome.h"

namespace {

using namespace asx;
namespace fs = std::filesystem;

const char* const kUsers[] = {"alice", "grace", "henry"};
constexpr const char* kPassword = "Passw0rd!";
constexpr const char* kBase = "dc=example,dc=com";

// slapd with the sample users and Quorin with its LDAP gateway (standalone,
// the proxy service asked in the process); both stopped at exit.
// groupTypes for the proxy; negative: not written.
int gGroupTypes = -1;

struct Environment : bench::BenchHome {
  int proxyPort = bench::freePort(), gatewayPort = bench::freePort();

  Environment() {
    char groupTypes[32] = "";
    if (gGroupTypes >= 0) std::snprintf(groupTypes, sizeof groupTypes, "groupTypes=0x%x\n", gGroupTypes);
    const std::string enc = encryptedP12Password();
    const std::string p = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";
    const std::string g = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121";
    std::ostringstream conf;
    conf << "[HKLM\\SOFTWARE\\Pellarin]\n\n" << p << "]\n\n" << p << "\\Log]\n\nlogLevel=0x1\n\n"
         << p << "\\AmbrelProxy]\n\nlistenerPort=" << proxyPort << "\ntlsPkcs12Password=\"" << enc
         << "\"\nenableLDAPGatewayListener=0x1\n\n"
         << p << "\\LogonPolicy]\n\nenableMFA=0x0\n\n" << p << "\\LDAP]\n\n" << p << "\\LDAP\\Servers]\n\n"
         << p << "\\LDAP\\Servers\\127.0.0.1]\n\nport=" << ldapPort << "\nbaseDN=\"" << kBase
         << "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\n" << groupTypes << "\n"
         << g << "]\n\n" << g << "\\Log]\n\nlogLevel=0x1\n\n" << g << "\\LDAPGateway]\n\nlistenerMode=0x1\nmode=0x0\n"
         << "listenerPortLDAP=" << gatewayPort << "\nbaseDN=\"" << kBase << "\"\nsyncProxy1=\"\"\n";
    startQuorin(conf.str(), gatewayPort, "the LDAP gateway");
    try {
      // Both roads answer with alice's groups before anything is measured (the
      // gateway lists more: the proxy also reads groupOfUniqueNames and posixGroup
      // groups, slapd's memberOf names only the groupOfNames ones).
      const size_t viaGateway = bindSearch(gatewayPort, 0), direct = bindSearch(ldapPort, 0);
      if (viaGateway == 0 || direct == 0 || (gGroupTypes == 0x10 && viaGateway != direct))
        throw std::runtime_error("memberOf values for alice: gateway " + std::to_string(viaGateway) + ", slapd " +
                                 std::to_string(direct));
    } catch (...) {
      stop();
      throw;
    }
  }

  // When each step of bindSearch ended: connected, bound, searched, closed.
  struct StepTimes {
    std::chrono::steady_clock::time_point start, connected, bound, searched, closed;
  };

  // One new connection: bind as user i, search the user's entry with
  // memberOf, unbind. Returns the number of memberOf values. With steps, the
  // connection is opened before the bind so that the two are timed apart.
  static size_t bindSearch(int port, size_t i, StepTimes* steps = nullptr) {
    using Clock = std::chrono::steady_clock;
    if (steps) steps->start = Clock::now();
    const std::string uid = kUsers[i % 3];
    const std::string url = "ldap://127.0.0.1:" + std::to_string(port);
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) throw std::runtime_error("ldap_initialize " + url);
    struct Unbind {
      LDAP* ld;
      StepTimes* steps;
      ~Unbind() {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        if (steps) steps->closed = Clock::now();
      }
    } unbind{ld, steps};
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (steps) {
      if (ldap_connect(ld) != LDAP_SUCCESS) throw std::runtime_error("connect " + url);
      steps->connected = Clock::now();
    }
    const std::string dn = "uid=" + uid + ",ou=people," + kBase;
    berval cred{std::strlen(kPassword), const_cast<char*>(kPassword)};
    int rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) throw std::runtime_error("bind " + dn + ": " + ldap_err2string(rc));
    if (steps) steps->bound = Clock::now();
    const std::string filter = "(uid=" + uid + ")";
    char memberOf[] = "memberOf";
    char* attrs[] = {memberOf, nullptr};
    timeval limit{5, 0};
    LDAPMessage* result = nullptr;
    rc = ldap_search_ext_s(ld, kBase, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr, nullptr, &limit, 0,
                           &result);
    struct Free {
      LDAPMessage* m;
      ~Free() { ldap_msgfree(m); }
    } freeResult{result};
    if (rc != LDAP_SUCCESS) throw std::runtime_error("search " + filter + ": " + ldap_err2string(rc));
    if (ldap_count_entries(ld, result) != 1) throw std::runtime_error("expected one entry for " + uid);
    berval** values = ldap_get_values_len(ld, ldap_first_entry(ld, result), "memberOf");
    const size_t n = values ? static_cast<size_t>(ldap_count_values_len(values)) : 0;
    ldap_value_free_len(values);
    if (steps) steps->searched = Clock::now();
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

constexpr const char* kGateway = "BM_GatewayBindSearch";
constexpr const char* kSlapd = "BM_SlapdBindSearch";

// Alternating rounds for each client count: gateway, slapd in even rounds,
// slapd, gateway in odd ones, so that a slow stretch of the machine is
// shared by both sides rather than falling on one.
void registerRounds(int rounds, double seconds) {
  for (int threads : {1, 8})
    for (int r = 0; r < rounds; ++r) {
      const bool gatewayFirst = r % 2 == 0;
      for (const char* side : {gatewayFirst ? kGateway : kSlapd, gatewayFirst ? kSlapd : kGateway}) {
        const bool gateway = side == kGateway;
        benchmark::RegisterBenchmark((std::string(side) + "/round:" + std::to_string(r)).c_str(),
                                     [gateway](benchmark::State& s) {
                                       measure(s, gateway ? env().gatewayPort : env().ldapPort);
                                     })
            ->Threads(threads)
            ->UseRealTime()
            ->MinTime(seconds);
      }
    }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The console report, and the rates kept for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (r.error_occurred || r.run_type != Run::RT_Iteration || it == r.counters.end()) continue;
      const std::string& name = r.run_name.function_name;
      const std::string side = name.substr(0, name.find('/'));
      const int round = std::atoi(name.substr(name.rfind(':') + 1).c_str());
      rates_[r.threads][side][round] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printSummary(std::ostream& out) const {
    // The console report leaves its colour reset at the start of the next line: the summary starts on its own.
    out << "\n" << std::fixed << std::setprecision(2);
    for (const auto& [threads, bySide] : rates_) {
      const auto gw = bySide.find(kGateway), direct = bySide.find(kSlapd);
      if (gw == bySide.end() || direct == bySide.end()) continue;
      std::vector<double> gwRates, slapdRates, ratios;
      for (const auto& [round, rate] : gw->second) {
        gwRates.push_back(rate);
        const auto d = direct->second.find(round);
        if (d != direct->second.end() && d->second > 0) ratios.push_back(rate / d->second);
      }
      for (const auto& [round, rate] : direct->second) slapdRates.push_back(rate);
      out << "threads " << threads << ": gateway median " << std::setprecision(0) << median(gwRates)
          << "/s, slapd median " << median(slapdRates) << "/s, ratio per round";
      out << std::setprecision(2);
      for (double q : ratios) out << " " << q;
      out << ", median ratio gateway/slapd " << median(ratios) << "\n";
    }
  }

 private:
  // threads -> side -> round -> rate
  std::map<int64_t, std::map<std::string, std::map<int, double>>> rates_;
};

// With --steps=N: N more single-client iterations per side, in alternating
// runs of 20, each step timed on the client; prints the median of every step
// in microseconds, to tell where an iteration's time goes.
void printStepMedians(std::ostream& out, int iterations) {
  using Micros = std::chrono::duration<double, std::micro>;
  const char* const names[] = {"connect", "bind", "search", "unbind+close", "total"};
  std::map<bool, std::vector<std::vector<double>>> bySide;  // gateway -> step -> durations
  for (bool gateway : {true, false}) bySide[gateway].resize(std::size(names));
  constexpr int kRun = 20;
  for (int done = 0; done < iterations; done += kRun)
    for (bool gateway : {done / kRun % 2 == 0, done / kRun % 2 != 0})
      for (int i = done; i < std::min(iterations, done + kRun); ++i) {
        Environment::StepTimes t;
        Environment::bindSearch(gateway ? env().gatewayPort : env().ldapPort, static_cast<size_t>(i), &t);
        const std::chrono::steady_clock::time_point marks[] = {t.start, t.connected, t.bound, t.searched, t.closed};
        auto& steps = bySide[gateway];
        for (size_t s = 0; s + 1 < std::size(marks); ++s) steps[s].push_back(Micros(marks[s + 1] - marks[s]).count());
        steps.back().push_back(Micros(t.closed - t.start).count());
      }
  out << "\nsteps, median us of " << iterations << " single-client iterations (gateway / slapd):\n";
  for (size_t s = 0; s < std::size(names); ++s)
    out << "  " << std::left << std::setw(14) << names[s] << std::right << std::setprecision(0) << std::setw(7)
        << median(bySide[true][s]) << " / " << median(bySide[false][s]) << "\n";
}

// Takes --NAME=VALUE out of argv; fallback when absent.
double takeOption(int& argc, char** argv, const std::string& name, double fallback) {
  const std::string prefix = "--" + name + "=";
  double value = fallback;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      value = std::atof(argv[i] + prefix.size());
    else
      argv[out++] = argv[i];
  }
  argc = out;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int rounds = std::max(1, static_cast<int>(takeOption(argc, argv, "rounds", 5)));
  const double seconds = std::max(0.05, takeOption(argc, argv, "round_seconds", 0.6));
  gGroupTypes = static_cast<int>(takeOption(argc, argv, "group_types", -1));
  const int steps = std::max(0, static_cast<int>(takeOption(argc, argv, "steps", 0)));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerRounds(rounds, seconds);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "\ngroupTypes: " << (gGroupTypes < 0 ? std::string("7 (default)") : std::to_string(gGroupTypes));
  reporter.printSummary(std::cout);
  if (steps > 0) printStepMedians(std::cout, steps);
  benchmark::Shutdown();
  return 0;
}
