// Bind + search per new connection through the LDAP gateway in standalone
// mode (a Quorin process whose proxy service verifies the bind in the same
// process against slapd), against the same client steps directly at slapd.
// Each iteration: a new plain LDAP connection, simple bind, one search for
// the user's entry with memberOf, unbind, each from the next of 250 loopback
// source addresses. The client is bare libldap (no option beyond the
// protocol version and the source address, no wait of its own), so that it costs
// both sides as little as a client can. Three parts, each printing its goals
// beside its figures:
//   latency   1 client, Quorin with groupTypes 0x10 (the proxy reads the
//             user's groups from memberOf: the same two directory operations
//             as the direct client); goal: at most 150 us added per iteration
//   rate      8 and 32 clients, Quorin with the default groupTypes; goal:
//             the gateway's rate at least 1/1.4 of slapd's (an iteration
//             through the gateway at most 1.4 times as long as directly)
//   scaling   the gateway alone at 1, 2, 4 ... 256 clients (a fresh Quorin,
//             default groupTypes) with Quorin's resident memory at each;
//             goals: the rate rises while the machine's cores are not busy,
//             never falls more than 10% when clients double, memory grows at
//             most linearly (per client above idle at most 1.5 times that at
//             8 clients) and stays at most 64 MB; slapd's direct rate at each
//             count beside it tells the directory's and the machine's limits
//             from the gateway's
// The machine may be shared and its load changes within seconds, so in the
// first two parts the sides run in short alternating rounds (gateway first in
// even rounds, slapd first in odd ones). A side that runs twice in a row
// (the end of one round and the start of the next) runs faster the second
// time, so the figures are taken per pair of rounds, where each side has one
// run of either kind (time per iteration averaged over the pair); the
// medians of the pairs are printed. slapd's operations per iteration of each side come
// from its monitor database; the load average is printed at start and end.
// Each part also prints the CPU per bind+search of Quorin and slapd on each
// side (from /proc, within the measured windows).
// Needs slapd and the openssl CLI; runs from the build tree (build/bench).
// --rounds=N (default 6; an odd N is raised by one), --round_seconds=S (default 0.5),
// --curve_seconds=S (default 2, 0 skips the scaling part; shorter windows
// show falls at 128 clients and more that longer ones do not), --max_clients=N
// (default 256), --steps=N (N single-client iterations per side timed step by
// step, after the latency part).
#include <ldap.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/BenchHome.h"
#include "bench/LoadRun.h"

namespace {

using namespace asx;
using Clock = std::chrono::steady_clock;

const char* const kUsers[] = {"alice", "grace", "henry"};
constexpr const char* kPassword = "Passw0rd!";
constexpr const char* kBase = "dc=example,dc=com";
constexpr double kAddedMicrosGoal = 150;
constexpr double kSlowdownGoal = 1.4;
constexpr double kFallGoal = 0.10;
constexpr double kMemoryGoalMb = 64;

// When each step of bindSearch ended: connected, bound, searched, closed.
struct StepTimes {
  Clock::time_point start, connected, bound, searched, closed;
};

// One new connection: bind as user i, search the user's entry with memberOf,
// unbind. Returns the number of memberOf values. With steps, the connection
// is opened before the bind so that the two are timed apart.
size_t bindSearch(int port, size_t i, StepTimes* steps = nullptr) {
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
  // Each iteration from the next of 250 loopback addresses: from one, a few
  // seconds of new connections leave every ephemeral port in TIME_WAIT and
  // each connect then searches the whole range for one it may reuse, which
  // held both sides at one rate (the kernel's, not theirs).
  const std::string source = "127.0.0." + std::to_string(2 + i % 250);
  if (ldap_set_option(ld, LDAP_OPT_SOCKET_BIND_ADDRESSES, source.c_str()) != LDAP_OPT_SUCCESS)
    throw std::runtime_error("source address " + source);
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

// The processes to end when the bench is stopped by a signal.
std::atomic<int> gQuorinPid{-1}, gSlapdPid{-1};

extern "C" void endChildren(int sig) {
  for (const int pid : {gQuorinPid.load(), gSlapdPid.load()})
    if (pid > 0) ::kill(pid, SIGTERM);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// slapd with the sample users, and a Quorin with its LDAP gateway
// (standalone, the proxy service asked in the process) started anew for each
// part; both stopped at exit.
struct Environment : bench::BenchHome {
  int gatewayPort = 0;
  int groupTypes = -1;  // of the running Quorin; negative: not written (the default)

  // Stops the running Quorin, if any, and starts a fresh one.
  void startGateway(int types) {
    // The child would write what the parent has not yet written a second time.
    std::cout.flush();
    std::fflush(stdout);
    stopQuorin();
    groupTypes = types;
    gatewayPort = bench::freePort();
    const int proxyPort = bench::freePort();
    char groupLine[32] = "";
    if (types >= 0) std::snprintf(groupLine, sizeof groupLine, "groupTypes=0x%x\n", types);
    const std::string enc = encryptedP12Password();
    const std::string p = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";
    const std::string g = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121";
    std::ostringstream conf;
    conf << "[HKLM\\SOFTWARE\\Pellarin]\n\n" << p << "]\n\n" << p << "\\Log]\n\nlogLevel=0x1\n\n"
         << p << "\\AmbrelProxy]\n\nlistenerPort=" << proxyPort << "\ntlsPkcs12Password=\"" << enc
         << "\"\nenableLDAPGatewayListener=0x1\n\n"
         << p << "\\LogonPolicy]\n\nenableMFA=0x0\n\n" << p << "\\LDAP]\n\n" << p << "\\LDAP\\Servers]\n\n"
         << p << "\\LDAP\\Servers\\127.0.0.1]\n\nport=" << ldapPort << "\nbaseDN=\"" << kBase
         << "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\n" << groupLine << "\n"
         << g << "]\n\n" << g << "\\Log]\n\nlogLevel=0x1\n\n" << g << "\\LDAPGateway]\n\nlistenerMode=0x1\nmode=0x0\n"
         << "listenerPortLDAP=" << gatewayPort << "\nbaseDN=\"" << kBase << "\"\nsyncProxy1=\"\"\n"
         // Up to 256 clients share 250 source addresses, and a client's
         // next connection may arrive while its last one still ends.
         << "listenerMaxConnectionsPerAddress=0x400\n";
    gSlapdPid = slapdPid();
    startQuorin(conf.str(), gatewayPort, "the LDAP gateway");
    gQuorinPid = quorinPid;
    // Both roads answer with alice's groups before anything is measured (with
    // the default the gateway lists more: the proxy also reads
    // groupOfUniqueNames and posixGroup groups, slapd's memberOf names only
    // the groupOfNames ones).
    const size_t viaGateway = bindSearch(gatewayPort, 0), direct = bindSearch(ldapPort, 0);
    if (viaGateway == 0 || direct == 0 || (types == 0x10 && viaGateway != direct))
      throw std::runtime_error("memberOf values for alice: gateway " + std::to_string(viaGateway) + ", slapd " +
                               std::to_string(direct));
  }

  void stopQuorin() {
    if (quorinPid <= 0) return;
    ::kill(quorinPid, SIGTERM);
    ::waitpid(quorinPid, nullptr, 0);
    quorinPid = -1;
    gQuorinPid = -1;
  }

  std::string groupTypesText() const {
    if (groupTypes < 0) return "default (7)";
    std::ostringstream s;
    s << "0x" << std::hex << groupTypes;
    return s.str();
  }
};

// Busy and total jiffies of all processors (/proc/stat's first line).
struct CpuTimes {
  unsigned long long busy = 0, total = 0;
  static CpuTimes now() {
    std::istringstream in(bench::slurp("/proc/stat"));
    std::string cpu;
    in >> cpu;
    CpuTimes t;
    unsigned long long v;
    for (int i = 0; i < 8 && in >> v; ++i) {
      t.total += v;
      if (i != 3 && i != 4) t.busy += v;  // idle and iowait
    }
    return t;
  }
  static double busyShare(const CpuTimes& a, const CpuTimes& b) {
    return b.total > a.total ? static_cast<double>(b.busy - a.busy) / static_cast<double>(b.total - a.total) : 0;
  }
};

// CPU seconds a process has used so far; 0 when unknown.
double cpuSeconds(int pid) { return pid > 0 ? bench::cpuMs(pid) / 1000.0 : 0; }

// One measured run of clients, each looping over new connections.
struct Run {
  double rate = 0;          // iterations per second within the measured window
  double directoryOps = 0;  // slapd operations per iteration over the whole run
  double peakRssMb = 0;     // Quorin's largest resident memory seen during the window
  double machineBusy = 0;   // share of all processors busy during the window
  double runnable = 0;      // threads of the machine ready to run, mean over the window (the sampler left out)
  uint64_t threads = 0;     // Quorin's threads at the end of the window
  double quorinCpuUs = 0;   // Quorin's CPU per iteration within the window
  double slapdCpuUs = 0;    // slapd's CPU per iteration within the window
};

// The machine's threads ready to run now (/proc/loadavg's fourth field,
// "running/total"), less the reading thread itself.
double runnableThreads() {
  std::istringstream in(bench::slurp("/proc/loadavg"));
  std::string a, b, c, running;
  in >> a >> b >> c >> running;
  return std::max(0.0, std::atof(running.c_str()) - 1);
}

long statusField(int pid, const char* field) { return pid > 0 ? bench::rssKb(pid, field) : -1; }

// clients threads loop over bindSearch at port for warm-up + seconds; the
// rate counts the iterations ended within the last `seconds`, so that the
// start and the end of the run do not bias it.
Run measure(Environment& e, int port, int clients, double seconds) {
  const uint64_t ops0 = e.directoryOperations();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failureLock;
  Run run;
  // Long enough for a few hundred clients' first connections (and the threads Quorin starts for them).
  const auto warmUp = std::chrono::milliseconds(300);
  std::thread sampler;
  bench::runWorkers(static_cast<size_t>(clients), [&](size_t t) {
    if (t == 0) {
      // The first worker also keeps the clock: it waits for the warm-up, takes the window and stops all.
      sampler = std::thread([&] {
        std::this_thread::sleep_for(warmUp);
        const uint64_t d0 = done;
        const CpuTimes c0 = CpuTimes::now();
        const double q0 = cpuSeconds(e.quorinPid), s0 = cpuSeconds(e.slapdPid());
        const Clock::time_point t0 = Clock::now();
        const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        long peakKb = 0;
        double runnableSum = 0;
        int samples = 0;
        while (Clock::now() < end && !failed) {
          peakKb = std::max(peakKb, statusField(e.quorinPid, "VmRSS:"));
          runnableSum += runnableThreads();
          ++samples;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        run.runnable = samples ? runnableSum / samples : 0;
        const uint64_t d1 = done;
        const auto t1 = Clock::now();
        const double iterations = static_cast<double>(std::max<uint64_t>(1, d1 - d0));
        run.quorinCpuUs = (cpuSeconds(e.quorinPid) - q0) * 1e6 / iterations;
        run.slapdCpuUs = (cpuSeconds(e.slapdPid()) - s0) * 1e6 / iterations;
        run.machineBusy = CpuTimes::busyShare(c0, CpuTimes::now());
        run.peakRssMb = static_cast<double>(peakKb) / 1024.0;
        run.threads = static_cast<uint64_t>(std::max(0L, statusField(e.quorinPid, "Threads:")));
        run.rate = static_cast<double>(d1 - d0) / std::chrono::duration<double>(t1 - t0).count();
        stop = true;
      });
    }
    for (size_t i = t; !stop; i += static_cast<size_t>(clients)) {
      try {
        bindSearch(port, i);
        ++done;
      } catch (const std::exception& ex) {
        std::lock_guard<std::mutex> g(failureLock);
        if (!failed.exchange(true)) failure = ex.what();
        stop = true;
      }
    }
  });
  sampler.join();
  if (failed) throw std::runtime_error(failure);
  // Each reading of the counters is two operations of its own.
  run.directoryOps = (static_cast<double>(e.directoryOperations() - ops0) - 2.0) / std::max<double>(1, done.load());
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The two sides of a client count in alternating rounds.
struct Sides {
  std::vector<Run> gateway, slapd;
};

Sides alternate(Environment& e, int clients, int rounds, double seconds) {
  Sides s;
  for (int r = 0; r < rounds; ++r)
    for (bool gateway : {r % 2 == 0, r % 2 != 0}) {
      const Run run = measure(e, gateway ? e.gatewayPort : e.ldapPort, clients, seconds);
      (gateway ? s.gateway : s.slapd).push_back(run);
    }
  return s;
}

// Microseconds per iteration of each side over each pair of rounds (one
// round with the gateway first, one with slapd first).
std::vector<std::pair<double, double>> pairTimes(const Sides& s) {
  std::vector<std::pair<double, double>> out;
  for (size_t r = 0; r + 1 < s.gateway.size() && r + 1 < s.slapd.size(); r += 2)
    out.emplace_back((1e6 / s.gateway[r].rate + 1e6 / s.gateway[r + 1].rate) / 2,
                     (1e6 / s.slapd[r].rate + 1e6 / s.slapd[r + 1].rate) / 2);
  return out;
}

std::vector<double> field(const std::vector<Run>& runs, double Run::*f) {
  std::vector<double> out;
  for (const Run& r : runs) out.push_back(r.*f);
  return out;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

void printRounds(std::ostream& out, const char* what, const std::vector<double>& values, int precision) {
  out << "  " << what << " per pair of rounds:" << std::fixed << std::setprecision(precision);
  for (double v : values) out << " " << v;
  out << "\n";
}

// CPU per bind+search of each process on each side (the client's own is not counted).
void printCpu(std::ostream& out, const Sides& s) {
  out << std::fixed << std::setprecision(0) << "  CPU us per bind+search: through the gateway Quorin "
      << median(field(s.gateway, &Run::quorinCpuUs)) << " + slapd " << median(field(s.gateway, &Run::slapdCpuUs))
      << "; directly slapd " << median(field(s.slapd, &Run::slapdCpuUs)) << "\n";
}

void latencyPart(std::ostream& out, Environment& e, int rounds, double seconds) {
  e.startGateway(0x10);
  const Sides s = alternate(e, 1, rounds, seconds);
  std::vector<double> added;
  for (const auto& [gatewayUs, slapdUs] : pairTimes(s)) added.push_back(gatewayUs - slapdUs);
  const double gw = median(field(s.gateway, &Run::rate)), direct = median(field(s.slapd, &Run::rate));
  const double add = median(added);
  out << std::fixed << std::setprecision(0) << "\nlatency, 1 client, groupTypes " << e.groupTypesText() << ":\n"
      << "  gateway " << gw << "/s (" << 1e6 / gw << " us per bind+search), slapd " << direct << "/s ("
      << 1e6 / direct << " us)\n";
  printRounds(out, "added us", added, 0);
  out << std::setprecision(2) << "  slapd operations per bind+search: gateway "
      << median(field(s.gateway, &Run::directoryOps)) << ", direct " << median(field(s.slapd, &Run::directoryOps))
      << "\n"
      << std::setprecision(0) << "  median added " << add << " us, goal at most " << kAddedMicrosGoal << " us: "
      << verdict(add <= kAddedMicrosGoal) << "\n";
  printCpu(out, s);
}

void ratePart(std::ostream& out, Environment& e, int rounds, double seconds) {
  e.startGateway(-1);
  const double goal = 1.0 / kSlowdownGoal;
  for (int clients : {8, 32}) {
    const Sides s = alternate(e, clients, rounds, seconds);
    std::vector<double> ratios;
    for (const auto& [gatewayUs, slapdUs] : pairTimes(s)) ratios.push_back(slapdUs / gatewayUs);
    const double ratio = median(ratios);
    out << std::fixed << std::setprecision(0) << "\nrate, " << clients << " clients, groupTypes "
        << e.groupTypesText() << ":\n"
        << "  gateway " << median(field(s.gateway, &Run::rate)) << "/s, slapd " << median(field(s.slapd, &Run::rate))
        << "/s\n";
    printRounds(out, "gateway/slapd", ratios, 2);
    out << std::setprecision(2) << "  slapd operations per bind+search: gateway "
        << median(field(s.gateway, &Run::directoryOps)) << ", direct "
        << median(field(s.slapd, &Run::directoryOps)) << "\n"
        << "  median gateway/slapd " << ratio << " (" << 1.0 / ratio << "x as long), goal at least " << goal
        << " (at most " << kSlowdownGoal << "x): " << verdict(ratio >= goal) << "\n";
    printCpu(out, s);
  }
}

void scalingPart(std::ostream& out, Environment& e, double seconds, int maxClients) {
  e.startGateway(-1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double idleMb = static_cast<double>(statusField(e.quorinPid, "VmRSS:")) / 1024.0;
  out << std::fixed << std::setprecision(1) << "\nscaling, the gateway alone, groupTypes " << e.groupTypesText()
      << ", " << std::thread::hardware_concurrency() << " processors; Quorin idle " << idleMb << " MiB\n"
      << "  clients  gateway/s  change  machine busy  runnable  Quorin MiB  MiB/client  threads  slapd ops   slapd/s  gw/slapd\n";
  bool rises = true, holds = true, linear = true, busyReached = false;
  Run previous;
  double lastMb = 0, perClientAt8 = 0;
  int previousClients = 0, step = 0;
  for (int clients = 1; clients <= maxClients; clients *= 2) {
    // The direct rate beside it tells the gateway's own limits from the directory's and the machine's.
    const bool gatewayFirst = (++step) % 2 == 1;
    Run r, direct;
    for (bool gateway : {gatewayFirst, !gatewayFirst})
      (gateway ? r : direct) = measure(e, gateway ? e.gatewayPort : e.ldapPort, clients, seconds);
    const double change = previousClients ? r.rate / previous.rate - 1 : 0;
    std::string note;
    if (previousClients) {
      // While the processors were not busy at the smaller count, more clients must give more.
      if (!busyReached && change <= 0) {
        rises = false;
        note = "  (did not rise while cores were free)";
      }
      if (change < -kFallGoal) {
        holds = false;
        note = "  (fell more than 10%)";
      }
    }
    // Linear: the memory above idle per client stays within 1.5 times that
    // at 8 clients (where the fixed part no longer dominates; the allocator
    // grows in steps, so no tighter bound is meaningful).
    if (clients == 8) perClientAt8 = (r.peakRssMb - idleMb) / clients;
    if (clients > 8 && (r.peakRssMb - idleMb) / clients > 1.5 * perClientAt8) {
      linear = false;
      note += "  (memory per client above 1.5x that at 8)";
    }
    busyReached = busyReached || r.machineBusy >= 0.9;
    out << "  " << std::setw(7) << clients << std::setw(11) << std::setprecision(0) << r.rate << std::setw(7)
        << (previousClients ? std::to_string(static_cast<int>(change * 100)) + "%" : std::string("-")) << std::setw(13)
        << std::setprecision(0) << r.machineBusy * 100 << "%" << std::setw(10) << std::setprecision(1) << r.runnable
        << std::setw(12) << std::setprecision(1)
        << r.peakRssMb << std::setw(12) << std::setprecision(3) << (r.peakRssMb - idleMb) / clients << std::setw(9)
        << r.threads << std::setw(11) << std::setprecision(2) << r.directoryOps << std::setw(10)
        << std::setprecision(0) << direct.rate << std::setw(10) << std::setprecision(2) << r.rate / direct.rate << note
        << std::endl;  // a line per count as it ends: the curve takes a while
    previous = r;
    previousClients = clients;
    lastMb = r.peakRssMb;
  }
  out << "  goal: rises until the cores are busy (90% of the machine): " << verdict(rises) << "\n"
      << "  goal: never falls more than 10% when the clients double: " << verdict(holds) << "\n"
      << "  goal: memory grows at most linearly (per client at most 1.5x that at 8 clients): " << verdict(linear) << "\n"
      << std::setprecision(1) << "  goal: at most " << kMemoryGoalMb << " MB at " << previousClients
      << " clients: " << lastMb * 1.048576 << " MB, " << verdict(lastMb * 1.048576 <= kMemoryGoalMb) << "\n";
}

// N single-client iterations per side, in alternating runs of 20, each step
// timed on the client; prints the median of every step in microseconds, to
// tell where an iteration's time goes.
void printStepMedians(std::ostream& out, Environment& e, int iterations) {
  using Micros = std::chrono::duration<double, std::micro>;
  const char* const names[] = {"connect", "bind", "search", "unbind+close", "total"};
  std::map<bool, std::vector<std::vector<double>>> bySide;  // gateway -> step -> durations
  for (bool gateway : {true, false}) bySide[gateway].resize(std::size(names));
  constexpr int kRun = 20;
  for (int done = 0; done < iterations; done += kRun)
    for (bool gateway : {done / kRun % 2 == 0, done / kRun % 2 != 0})
      for (int i = done; i < std::min(iterations, done + kRun); ++i) {
        StepTimes t;
        bindSearch(gateway ? e.gatewayPort : e.ldapPort, static_cast<size_t>(i), &t);
        const Clock::time_point marks[] = {t.start, t.connected, t.bound, t.searched, t.closed};
        auto& steps = bySide[gateway];
        for (size_t s = 0; s + 1 < std::size(marks); ++s) steps[s].push_back(Micros(marks[s + 1] - marks[s]).count());
        steps.back().push_back(Micros(t.closed - t.start).count());
      }
  out << "\nsteps, median us of " << iterations << " single-client iterations, groupTypes " << e.groupTypesText()
      << " (gateway / slapd):\n";
  for (size_t s = 0; s < std::size(names); ++s)
    out << "  " << std::left << std::setw(14) << names[s] << std::right << std::setprecision(0) << std::setw(7)
        << median(bySide[true][s]) << " / " << median(bySide[false][s]) << "\n";
}

// The value of --NAME=VALUE in argv; fallback when absent. Unknown options are refused.
double option(int argc, char** argv, const std::string& name, double fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atof(argv[i] + prefix.size());
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, endChildren);
  ::signal(SIGINT, endChildren);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    bool known = false;
    for (const char* n : {"--rounds=", "--round_seconds=", "--curve_seconds=", "--max_clients=", "--steps="})
      known = known || a.rfind(n, 0) == 0;
    if (!known) {
      std::cerr << "unknown option " << a
                << " (--rounds=N --round_seconds=S --curve_seconds=S --max_clients=N --steps=N)\n";
      return 1;
    }
  }
  // Whole pairs of rounds (see pairTimes).
  const int asked = std::max(1, static_cast<int>(option(argc, argv, "rounds", 6)));
  const int rounds = asked + asked % 2;
  const double seconds = std::max(0.1, option(argc, argv, "round_seconds", 0.5));
  const double curveSeconds = option(argc, argv, "curve_seconds", 2.0);
  const int maxClients = std::max(1, static_cast<int>(option(argc, argv, "max_clients", 256)));
  const int steps = std::max(0, static_cast<int>(option(argc, argv, "steps", 0)));
  std::cout << "load average at the start: " << bench::loadAverage() << std::endl;
  try {
    Environment e;
    latencyPart(std::cout, e, rounds, seconds);
    if (steps > 0) printStepMedians(std::cout, e, steps);
    ratePart(std::cout, e, rounds, seconds);
    if (curveSeconds > 0) scalingPart(std::cout, e, curveSeconds, maxClients);
  } catch (const std::exception& ex) {
    std::cerr << "bench failed: " << ex.what() << "\n";
    return 1;
  }
  std::cout << "\nload average at the end: " << bench::loadAverage() << "\n";
  return 0;
}
