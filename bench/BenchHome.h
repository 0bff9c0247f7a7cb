#pragma once
// What the benchmarks that run a Quorin process share: a working folder in
// /tmp with the test PKI (scripts/make-pki) and a private slapd with the
// sample users (tests/support/start-slapd.sh), and the Quorin process of this
// build over a configuration the benchmark writes. stop() ends both and
// removes the folder unless ASX_BENCH_KEEP is set.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/tls/TcpSocket.h"
#include "tests/support/TestSupport.h"

namespace asx::bench {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The output of a shell command without its final line ends; throws when it fails.
inline std::string runCapture(const std::string& cmd) {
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

// Ports below the ephemeral range, held for the process (the tests' own
// picker): one from inside it could still be held by one of the bench's
// outgoing connections, and a listener on the wildcard address could not bind it.
inline int freePort() { return test::freeTcpPort(); }

// A field of /proc/PID/status in KiB (VmRSS:, VmHWM:), -1 when missing.
inline long rssKb(int pid, const char* field) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Processor time a process has used so far, in milliseconds (user and system).
inline double cpuMs(int pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The first three fields of /proc/loadavg.
inline std::string loadAverage() {
  std::istringstream in(slurp("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline bool listening(int port) {
  try {
    ::close(TcpSocket::connect("127.0.0.1", port, 200));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct BenchHome {
  std::string dir;
  std::string source = std::filesystem::path(__FILE__).parent_path().parent_path().string();
  std::string build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
  int ldapPort = freePort(), ldapsPort = freePort();
  int quorinPid = -1;
  std::string p12Password;

  BenchHome() {
    char tmpl[] = "/tmp/asx70-bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const char* d : {"conf", "db", "log"}) std::filesystem::create_directories(dir + "/" + d);
    p12Password = runCapture(source + "/scripts/make-pki " + dir + " | sed -n 's/^p12-password=//p'");
    // The monitor database counts slapd's own operations (directoryOperations()).
    ::setenv("SLAPD_EXTRA_CONF", "moduleload back_monitor\ndatabase monitor\naccess to * by * read", 1);
    runCapture(source + "/tests/support/start-slapd.sh " + dir + "/ldap " + std::to_string(ldapPort) + " " +
               std::to_string(ldapsPort) + " >/dev/null");
    ::unsetenv("SLAPD_EXTRA_CONF");
  }

  int slapdPid() const { return std::atoi(slurp(dir + "/ldap/slapd.pid").c_str()); }

  // The operations slapd has completed so far, unbinds left out: what a
  // request costs the directory is the difference over a run divided by its
  // requests. Each call adds the two operations of its own reading.
  uint64_t directoryOperations() const {
    const std::string out =
        runCapture("ldapsearch -x -LLL -o ldif-wrap=no -H ldap://127.0.0.1:" + std::to_string(ldapPort) +
                   " -b cn=Operations,cn=Monitor -s one monitorOpCompleted");
    std::istringstream in(out);
    std::string line, dn;
    uint64_t total = 0;
    while (std::getline(in, line)) {
      if (line.rfind("dn: ", 0) == 0) dn = line;
      if (line.rfind("monitorOpCompleted: ", 0) == 0 && dn.find("cn=Unbind") == std::string::npos)
        total += std::stoull(line.substr(20));
    }
    return total;
  }
  ~BenchHome() { stop(); }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  // The PKCS#12 password as the configuration holds it.
  std::string encryptedP12Password() const {
    return runCapture("printf '%s' '" + p12Password + "' | " + build + "/tools/asx-encrypt");
  }

  // Writes the configuration, starts Quorin and waits up to 10 s until port
  // takes connections (the logs stay quiet at level 1); else stops all and throws.
  void startQuorin(const std::string& config, int port, const std::string& what) {
    std::ofstream(dir + "/conf/asxprofiles.conf") << config;
    quorinPid = ::fork();
    if (quorinPid == 0) {
      ::setenv("ASX70_ROOT", dir.c_str(), 1);
      const std::string out = dir + "/log/quorin.out";
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(out.c_str(), "a", stderr)) _exit(127);
      const std::string exe = build + "/quorin/Quorin";
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    bool up = false;
    for (int i = 0; i < 100 && !(up = listening(port)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!up) {
      const std::string said = slurp(dir + "/log/quorin.out");
      stop();
      throw std::runtime_error(what + " did not start; it said: " + said.substr(0, 2000));
    }
  }

  void stop() {
    if (quorinPid > 0) {
      ::kill(quorinPid, SIGTERM);
      ::waitpid(quorinPid, nullptr, 0);
      quorinPid = -1;
    }
    const std::string pid = slurp(dir + "/ldap/slapd.pid");
    if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGTERM);
    for (int i = 0; i < 50 && std::filesystem::exists(dir + "/ldap/slapd.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code ec;
    if (std::getenv("ASX_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace asx::bench
