#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace asx::test {

std::string sourceDir() {
  if (const char* s = std::getenv("ASX_SOURCE_DIR"); s && *s) return s;
  return ASX_SOURCE_DIR_DEFAULT;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/asx-test.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

std::vector<char*> nullTerminated(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& i : items) out.push_back(const_cast<char*>(i.c_str()));
  out.push_back(nullptr);
  return out;
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  RunResult r;
  const std::vector<std::string> env = environmentWith(extraEnv);
  std::vector<char*> envp = nullTerminated(env);
  std::vector<char*> args = nullTerminated(argv);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return r;
  }
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

namespace {

// Test ports come from below the system's range for outgoing connections
// (whose ports a busy machine hands out by the thousand), and each is held
// by a lock file until the process ends, so that tests running side by side,
// in this tree or another, never get the same one.
constexpr int kLowestPort = 10000;
const char* const kPortLockDir = "/tmp/asx-test-ports";

std::pair<int, int> portRange() {
  int low = 32768, high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  in >> low >> high;
  if (low - kLowestPort >= 2000) return {kLowestPort, low};
  return {high + 1, 65536};
}

// The Fetch standard's "bad ports" at or above 1024: browsers refuse to load
// a page from them (net::ERR_UNSAFE_PORT), so a test whose page is opened in
// Chromium must not be given one.
bool browsersRefuse(int port) {
  static constexpr int kBad[] = {1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000,
                                 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
  return std::find(std::begin(kBad), std::end(kBad), port) != std::end(kBad);
}

bool bindable(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int freePort(int type) {
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  ::mkdir(kPortLockDir, 01777);
  const auto [low, high] = portRange();
  const int span = high - low;
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u +
                         static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int tries = 0; tries < span; ++tries) {
    const int port = low + static_cast<int>(next++ % static_cast<unsigned>(span));
    if (browsersRefuse(port)) continue;
    const std::string path = std::string(kPortLockDir) + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(type, port)) {
      ::close(fd);
      continue;
    }
    return port;  // the descriptor stays open: the lock lasts as long as the process
  }
  throw std::runtime_error("no free test port");
}

}  // namespace

int freeTcpPort() { return freePort(SOCK_STREAM); }
int freeUdpPort() { return freePort(SOCK_DGRAM); }

std::vector<std::string> listeningAddresses(int port, bool udp) {
  std::ifstream in(udp ? "/proc/net/udp" : "/proc/net/tcp");
  std::vector<std::string> out;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (!udp && state != "0A") continue;  // TCP_LISTEN
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    out.emplace_back(text);
  }
  return out;
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool waitListening(int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* o = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = o;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::vector<int> processThreadIds() {
  std::vector<int> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.push_back(std::stoi(e.path().filename().string()));
  return ids;
}

bool threadsGoneSince(const std::vector<int>& before, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const std::vector<int> now = processThreadIds();
    const bool gone = std::all_of(now.begin(), now.end(), [&](int id) {
      return std::find(before.begin(), before.end(), id) != before.end();
    });
    if (gone || std::chrono::steady_clock::now() >= until) return gone;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace asx::test
