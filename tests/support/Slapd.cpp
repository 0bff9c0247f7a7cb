#include "tests/support/Slapd.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/tls/TcpSocket.h"

namespace asx::test {

Slapd::Slapd(const SlapdOptions& options) {
  std::vector<std::string> env;
  if (!options.certFile.empty()) {
    env.push_back("SLAPD_CERT=" + options.certFile);
    env.push_back("SLAPD_KEY=" + options.keyFile);
    env.push_back("SLAPD_CA=" + (options.caFile.empty() ? options.certFile : options.caFile));
  }
  if (!options.extraConfig.empty()) env.push_back("SLAPD_EXTRA_CONF=" + options.extraConfig);
  if (options.anonymousRead) env.push_back("SLAPD_ANON_READ=1");
  // A port picked free can be taken by someone else before slapd binds it; try a few.
  std::string last;
  for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
    port_ = freeTcpPort();
    tlsPort_ = freeTcpPort();
    if (tlsPort_ == port_) continue;
    RunResult r = run({"bash", sourceDir() + "/tests/support/start-slapd.sh", dir(), std::to_string(port_),
                       std::to_string(tlsPort_)},
                      env);
    if (r.exitCode == 0) running_ = true;
    else last = r.out;
  }
  if (!running_) throw std::runtime_error("slapd did not start: " + last);
}

Slapd::~Slapd() { stop(); }

Slapd& Slapd::shared() {
  static Slapd s;
  return s;
}

void Slapd::stop() {
  if (!running_) return;
  running_ = false;
  const std::string pidFile = dir_.file("ldap/slapd.pid");
  const std::string text = readFile(pidFile);
  if (text.empty()) return;
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  ::kill(pid, SIGTERM);
  // The pid file goes when slapd has closed its database and ports.
  struct stat st {};
  for (int i = 0; i < 200 && ::stat(pidFile.c_str(), &st) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Slapd::restart() {
  stop();
  const std::string urls = url() + "/ " + tlsUrl() + "/";
  // slapd detaches itself; its standard streams must not hold run()'s pipe.
  RunResult r = run({"bash", "-c", "slapd -f \"$1/slapd.conf\" -h \"$2\" -s 0 >/dev/null 2>>\"$1/slapd.stderr\"",
                     "restart", dir(), urls});
  if (r.exitCode != 0) throw std::runtime_error("slapd did not start again: " + r.out);
  running_ = true;
  for (int i = 0; i < 200; ++i) {
    try {
      ::close(TcpSocket::connect("127.0.0.1", port_, 200));
      ::close(TcpSocket::connect("127.0.0.1", tlsPort_, 200));
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  throw std::runtime_error("slapd does not listen after the restart");
}

int Slapd::loggedLines(const std::string& text) const {
  std::istringstream in(readFile(dir() + "/stats.log"));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace asx::test
