// Load tool: the Quorin program with its descriptor limit lowered (prlimit),
// against many slow clients that send a little every few seconds, while real
// logons against a private slapd are timed. Prints one block of figures per
// phase:
//   before   clients that drip the bytes of a TLS handshake that never ends
//   inside   clients with a valid certificate that finish the handshake and
//            then drip their request
//   memory   clients that declare a 16 MiB body and send it slowly
// Options: --clients N (2000), --memory-clients N (64), --seconds S (20 per
// phase), --file-limit L (256), --reconnect (cut clients come back at once),
// --phase before|inside|memory (default all), --quorin PATH (another build).
// Needs slapd and the openssl CLI; runs from the build tree (build/bench).
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "common/log/Log.h"
#include "common/token/SyncClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LimitedQuorin.h"
#include "tests/support/Slapd.h"
#include "tests/support/SlowClients.h"
#include "tests/support/TestPki.h"

namespace {

using namespace asx;
using namespace asx::test;
using Clock = std::chrono::steady_clock;

struct Args {
  int clients = 2000;
  int memoryClients = 64;
  int seconds = 20;
  int fileLimit = 256;
  bool reconnect = false;
  std::string phase = "all";
  std::string quorin;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(k + " wants a value");
      return argv[++i];
    };
    if (k == "--clients") a.clients = std::stoi(next());
    else if (k == "--memory-clients") a.memoryClients = std::stoi(next());
    else if (k == "--seconds") a.seconds = std::stoi(next());
    else if (k == "--file-limit") a.fileLimit = std::stoi(next());
    else if (k == "--reconnect") a.reconnect = true;
    else if (k == "--phase") a.phase = next();
    else if (k == "--quorin") a.quorin = next();
    else throw std::runtime_error("unknown argument " + k);
  }
  return a;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void runPhase(const LimitedQuorin& svc, const std::string& name, const SlowClientOptions& o, int seconds) {
  const int pid = svc.quorin->pid();
  const ProcessSample idle = sampleProcess(pid);
  std::vector<ProcessSample> samples{idle};
  std::vector<double> latencies;
  int logons = 0, failed = 0;
  {
    SlowClients drip(o);
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    auto nextLogon = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < until) {
      if (Clock::now() >= nextLogon) {
        ++logons;
        double ms = 0;
        if (!svc.logon(&ms).empty()) ++failed;
        else latencies.push_back(ms);
        nextLogon = Clock::now() + std::chrono::milliseconds(250);
      }
      samples.push_back(sampleProcess(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const SlowClients::Stats s = drip.stats();
    std::vector<double> cut(s.cutAfterMs.begin(), s.cutAfterMs.end());
    long peakRss = 0;
    int maxThreads = 0, maxFiles = 0;
    double busiest = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      peakRss = std::max(peakRss, samples[i].rssKb);
      maxThreads = std::max(maxThreads, samples[i].threads);
      maxFiles = std::max(maxFiles, samples[i].openFiles);
      // busiest thread over windows of about one second
      if (i >= 10) busiest = std::max(busiest, busiestThreadShare(samples[i - 10], samples[i]));
    }
    std::printf("== %s: %d clients, a piece every %lld ms%s, %d s\n", name.c_str(), o.count,
                static_cast<long long>(o.interval.count()), o.reconnect ? ", reconnecting" : "", seconds);
    std::printf("  real logons: %d, failed %d, latency ms p50 %.1f p99 %.1f max %.1f, over 1 s: %ld\n", logons,
                failed, percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
                std::count_if(latencies.begin(), latencies.end(), [](double v) { return v > 1000; }));
    std::printf("  slow clients: %d connects, %d connect failures, %d handshake failures, %zu cut off "
                "(after ms p50 %.0f p90 %.0f max %.0f), %d still open at the end\n",
                s.connects, s.connectFailures, s.handshakeFailures, cut.size(), percentile(cut, 0.5),
                percentile(cut, 0.9), percentile(cut, 1.0), s.open);
    std::printf("  Quorin: CPU %.0f%% of a core, busiest thread %.0f%% (1 s windows), threads max %d, open files max "
                "%d, RSS idle %.1f MB peak %.1f MB (+%.1f MB)\n",
                100 * cpuShare(samples.front(), samples.back()), 100 * busiest, maxThreads, maxFiles,
                static_cast<double>(idle.rssKb) / 1024, static_cast<double>(peakRss) / 1024,
                static_cast<double>(peakRss - idle.rssKb) / 1024);
    std::fflush(stdout);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the service lets the last ones go
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Args a = parse(argc, argv);
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < static_cast<rlim_t>(3 * a.clients + 200)) {
      own.rlim_cur = std::min<rlim_t>(own.rlim_max, static_cast<rlim_t>(3 * a.clients + 200));
      ::setrlimit(RLIMIT_NOFILE, &own);
    }
    Slapd d;
    const TestPki& pki = TestPki::shared();
    LimitedQuorinOptions options;
    options.fileLimit = a.fileLimit;
    options.executable = a.quorin;
    LimitedQuorin svc(d, options);
    if (!svc.ready()) throw std::runtime_error("Quorin does not answer: " + svc.quorin->output());
    std::printf("Quorin pid %d, descriptor limit %d, log %s\n", svc.quorin->pid(), a.fileLimit,
                svc.dir.file("log/NaxAPX.log").c_str());
    SlowClientOptions before;
    before.port = svc.port;
    before.count = a.clients;
    before.reconnect = a.reconnect;
    SlowClientOptions inside = before;
    inside.phase = SlowClientOptions::Phase::Request;
    inside.p12 = pki.clientP12();
    inside.p12Password = pki.password();
    inside.caFile = pki.caPem();
    SlowClientOptions memory = inside;
    memory.count = a.memoryClients;
    memory.declaredBody = 16 * 1024 * 1024;
    memory.bytesPerSend = 4096;
    memory.interval = std::chrono::milliseconds(250);
    if (a.phase == "all" || a.phase == "before") runPhase(svc, "before the handshake", before, a.seconds);
    if (a.phase == "all" || a.phase == "inside") runPhase(svc, "inside the request", inside, a.seconds);
    if (a.phase == "all" || a.phase == "memory") runPhase(svc, "16 MiB bodies", memory, std::min(a.seconds, 10));
    if (const std::string out = svc.quorin->output(); !out.empty()) std::printf("Quorin's output:\n%s\n", out.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "slow_clients_load: " << e.what() << std::endl;
    return 1;
  }
}
