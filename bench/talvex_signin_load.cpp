// Management sign-ins per second through Talvex and Quorin (POST
// /mgmt/signIn with "Proxy authentication" over kept-alive HTTP connections,
// each followed by its logoff, so the session table never fills), against the logons per second of quorin-logon's client
// (the token-protocol client with its cached TLS context and resumed
// sessions) to the same Quorin directly, in the same run, the two sides in
// alternating rounds; both verify alice against one private slapd. Then
// Talvex's resident memory idle and at its peak while 64 clients sign in and
// 64 event streams ("/sse") are open. Beside each side's rate, the processor
// time per sign-in of Talvex, Quorin, slapd and this program (the clients).
//   bench/talvex_signin_load [--clients 16] [--seconds 3] [--rounds 3] [--build build]
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log/Log.h"
#include "common/token/SyncClient.h"
#include "bench/BenchHome.h"
#include "bench/ProcStatus.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace t = asx::test;

const std::string kSignIn = R"({"user":"alice","password":"Passw0rd!","authType":"Proxy authentication"})";

using asx::bench::median;
long kb(int pid, const char* key) { return asx::bench::statusKb(pid, key); }

// One management sign-in on a kept-alive client; the session's ID, or "" on
// a failure.
std::string signIn(httplib::Client& c) {
  auto r = c.Post("/mgmt/signIn", kSignIn, "application/json");
  if (!r || r->status != 200) return {};
  const auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object() || j.value("result", "") != "SUCCESS" || !j["sessionID"].is_string()) return {};
  return j["sessionID"].get<std::string>();
}

// Processor time (ms) of the processes that take part in a sign-in.
struct Cpu {
  double talvex = 0, quorin = 0, slapd = 0, client = 0;
  Cpu operator-(const Cpu& o) const { return {talvex - o.talvex, quorin - o.quorin, slapd - o.slapd, client - o.client}; }
  Cpu& operator+=(const Cpu& o) {
    talvex += o.talvex, quorin += o.quorin, slapd += o.slapd, client += o.client;
    return *this;
  }
};

// One side's totals over its rounds.
struct Side {
  std::vector<double> rates;
  size_t signIns = 0;
  Cpu cpu;
  // Microseconds of processor time per sign-in.
  std::string perSignIn() const {
    const double n = static_cast<double>(std::max<size_t>(signIns, 1)) / 1000.0;
    char b[160];
    std::snprintf(b, sizeof b, "Talvex %.0f us, Quorin %.0f us, slapd %.0f us, clients %.0f us", cpu.talvex / n,
                  cpu.quorin / n, cpu.slapd / n, cpu.client / n);
    return b;
  }
};

// Runs body(index) on n threads for the time given; successes per second
// (their number added to *count when given).
template <class Body>
double rate(int n, std::chrono::seconds time, std::atomic<size_t>& failures, Body body, size_t* count = nullptr) {
  std::atomic<size_t> done{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      auto step = body(i);
      while (!go) std::this_thread::yield();
      size_t mine = 0;
      while (!stop) {
        if (step()) ++mine;
        else ++failures;
      }
      done += mine;
    });
  }
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(time);
  stop = true;
  for (auto& th : ts) th.join();
  if (count) *count += done;
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 16, seconds = 3, rounds = 3;
  std::string build = "build";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--clients") clients = std::stoi(v);
    else if (k == "--seconds") seconds = std::stoi(v);
    else if (k == "--rounds") rounds = std::stoi(v);
    else if (k == "--build") build = v;
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  build = std::filesystem::absolute(build);
  ::signal(SIGPIPE, SIG_IGN);

  t::Slapd slapd;
  const t::TestPki& pki = t::TestPki::shared();
  t::TempDir dir;
  for (const char* d : {"conf", "db", "log"}) std::filesystem::create_directories(dir.file(d));
  const int quorinPort = t::freeTcpPort();
  const int webPort = t::freeTcpPort();
  const std::string p = "ASXProfile 501";
  // Production defaults but the ports and certificates; no second factor, so
  // that every sign-in is one directory bind on either side.
  t::writeFile(dir.file("conf/asxprofiles.conf"),
               t::configText({{p, ""},
                              {p + "\\AmbrelProxy", "listenerPort=" + std::to_string(quorinPort) +
                                                        "\nlistenerInterface=\"127.0.0.1\"\ntlsPkcs12Name=\"" +
                                                        pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() +
                                                        "\"\ntlsCAFile=\"" + pki.caPem() + "\"\n"},
                              {p + "\\LogonPolicy", "enableMFA=0x0\n"},
                              {p + "\\LDAP\\Servers\\001_127.0.0.1",
                               "port=" + std::to_string(slapd.port()) + "\nbaseDN=\"" + t::Slapd::kBase +
                                   "\"\nuserObjectClass=\"inetOrgPerson\"\nsearchForUser=0x1\nsystemUserDN=\"" +
                                   t::Slapd::kAdminDn + "\"\nsystemUserPassword=\"" + t::Slapd::kAdminPassword +
                                   "\"\ngroupTypes=0x7\ntimeout=0x5\n"},
                              {p + "\\WebMgmt", "listenerBindAddress=\"127.0.0.1\"\nlistenerPortHTTP=" +
                                                    std::to_string(webPort) +
                                                    "\nlistenerPortHTTPS=0x0\nadminGroup=\"admins\"\n"
                                                    "keepAliveMaxCount=1000000000\nsessionValidityMgmt=0xA\n"
                                                    "syncClientPkcs12Name=\"" +
                                                    pki.clientP12() + "\"\nsyncClientPkcs12Password=\"" +
                                                    pki.password() + "\"\n"},
                              {p + "\\Variables\\BeforeSync\\10___GROUP__",
                               "source=\"%LDAPUser:__GROUP__[]%\"\ntransmitDestination=0x3\n"}}));
  const std::vector<std::string> env = {"ASX70_ROOT=" + dir.path()};
  t::ChildProcess quorin({build + "/quorin/Quorin"}, env, dir.file("quorin.out"));
  // quorin-logon's own client, as it calls it.
  asx::LogDispatcher quiet;
  asx::SyncClientRequestConfig direct;
  direct.host = "127.0.0.1";
  direct.port = quorinPort;
  direct.pkcs12File = pki.clientP12();
  direct.pkcs12Password = pki.password();
  direct.caFile = pki.caPem();
  asx::SyncClientUserData alice;
  alice.user = "alice";
  alice.password = t::Slapd::kUserPassword;
  auto logon = [&] {
    asx::SyncClientResponse r;
    return asx::SyncClient::sendSyncPacket(quiet, direct, alice, r, false, std::nullopt, "", {}) == 0 &&
           r.status == 0 && r.authStatus == 0;
  };
  // The production log levels: start-up is seen by a first logon, not in the log.
  bool quorinUp = false;
  for (int i = 0; i < 300 && !quorinUp; ++i) {
    quorinUp = logon();
    if (!quorinUp) std::this_thread::sleep_for(100ms);
  }
  if (!quorinUp) {
    std::cerr << "Quorin did not verify alice: " << t::readFile(dir.file("APXLastError.txt")) << quorin.output()
              << t::readFile(dir.file("log/NaxAPX.log")) << "\n";
    return 1;
  }
  t::ChildProcess talvex({build + "/talvex/Talvex"}, env, dir.file("talvex.out"));
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    httplib::Client c("127.0.0.1", webPort);
    up = !signIn(c).empty();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::cerr << "Talvex did not sign alice in: " << t::readFile(dir.file("log/Talvex.log")) << talvex.output() << "\n";
    return 1;
  }

  auto logonStep = [&](int) { return logon; };
  auto consoleStep = [&](int) {
    auto c = std::make_shared<httplib::Client>("127.0.0.1", webPort);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);  // the body's write must not wait for the head's acknowledgement
    c->set_read_timeout(30, 0);
    return [c] {
      const std::string id = signIn(*c);
      if (id.empty()) return false;
      // Signing off again keeps the bounded session table at about one session a
      // client: otherwise a rate above its bound within a session's validity would
      // measure refusals ("Too many sessions!"), not sign-ins.
      c->Post("/mgmt/logoff", "{\"sessionID\":\"" + id + "\"}", "application/json");
      return true;
    };
  };

  const int slapdPid = std::stoi(t::readFile(slapd.dir() + "/slapd.pid"));
  auto cpuNow = [&] {
    return Cpu{asx::bench::cpuMs(talvex.pid()), asx::bench::cpuMs(quorin.pid()), asx::bench::cpuMs(slapdPid),
               asx::bench::cpuMs(::getpid())};
  };

  std::this_thread::sleep_for(500ms);
  const long idleKb = kb(talvex.pid(), "VmRSS");
  std::atomic<size_t> failures{0};
  Side console, ref;
  std::printf("%d clients, %d rounds of %d s per side; load average %s\n", clients, rounds, seconds,
              asx::bench::loadAverage().c_str());
  for (int r = 0; r < rounds; ++r) {
    // Alternate which side goes first, so that neither always meets a warmer machine.
    const bool consoleFirst = r % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const Cpu before = cpuNow();
      Side& s = (side == 0) == consoleFirst ? console : ref;
      if (&s == &console)
        s.rates.push_back(rate(clients, std::chrono::seconds(seconds), failures, consoleStep, &s.signIns));
      else
        s.rates.push_back(rate(clients, std::chrono::seconds(seconds), failures, logonStep, &s.signIns));
      s.cpu += cpuNow() - before;
    }
    std::printf("  round %d: console %.0f/s, direct %.0f/s\n", r + 1, console.rates.back(), ref.rates.back());
  }
  const double c = median(console.rates), d = median(ref.rates);
  std::printf("management sign-ins through Talvex and Quorin: %.0f/s; quorin-logon's client to Quorin: %.0f/s; "
              "ratio %.2f (goal >= 0.8); load average %s\n",
              c, d, c / d, asx::bench::loadAverage().c_str());
  std::printf("processor time per sign-in: through Talvex: %s; direct: %s\n", console.perSignIn().c_str(),
              ref.perSignIn().c_str());

  // Memory: 64 event streams of signed-in sessions, and 64 clients signing in.
  constexpr int kLoad = 64;
  std::vector<std::unique_ptr<httplib::Client>> streams;
  std::vector<std::thread> readers;
  // A stream that the host refused, or that ended, has returned.
  std::atomic<int> returned{0};
  std::atomic<bool> stopStreams{false};
  for (int i = 0; i < kLoad; ++i) {
    httplib::Client s("127.0.0.1", webPort);
    const std::string id = signIn(s);
    if (id.empty()) {
      std::cerr << "no session for stream " << i << "\n";
      continue;
    }
    readers.emplace_back([&, id] {
      httplib::Client sc("127.0.0.1", webPort);
      sc.set_read_timeout(60, 0);
      auto r = sc.Get("/sse?sessionID=" + id, [&](const char*, size_t) { return !stopStreams; });
      ++returned;
      (void)r;
    });
  }
  std::atomic<bool> sampling{true};
  std::atomic<long> peakKb{0};
  std::thread sampler([&] {
    while (sampling) {
      peakKb = std::max(peakKb.load(), kb(talvex.pid(), "VmRSS"));
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(1s);
  // At most 6 s: the streams' sessions, which nothing refreshes, end after 10.
  const double loaded = rate(kLoad, std::chrono::seconds(std::min(seconds * 2, 6)), failures, consoleStep);
  const int streamsSeen = static_cast<int>(readers.size()) - returned.load();
  sampling = false;
  sampler.join();
  stopStreams = true;
  talvex.signal(SIGTERM);
  for (auto& th : readers) th.join();
  std::printf("Talvex resident memory: idle %.1f MB (goal <= 20); with %d clients (%.0f sign-ins/s) and %d open "
              "event streams, peak %.1f MB (goal <= 64)\n",
              idleKb / 1024.0, kLoad, loaded, streamsSeen, peakKb.load() / 1024.0);
  std::printf("failed requests: %zu\n", failures.load());
  quorin.signal(SIGTERM);
  talvex.wait(10s);
  quorin.wait(10s);
  return 0;
}
