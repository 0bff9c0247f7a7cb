#include "tests/support/SlowClients.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/tls/CertificateTrust.h"
#include "common/token/DynToken.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"

namespace asx::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNiceness = 10;  // of every client thread

int64_t msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

}  // namespace

SlowClients::SlowClients(SlowClientOptions options) : options_(std::move(options)) {
  if (options_.phase == SlowClientOptions::Phase::Request) {
    bundle_ = std::make_unique<Pkcs12Bundle>(Pkcs12Bundle::load(options_.p12, options_.p12Password));
    TlsSettings s;
    s.certificate = bundle_->certificate();
    s.privateKey = bundle_->privateKey();
    s.caList = CertificateTrust::caList(*bundle_, options_.caFile);
    context_ = TlsContext::client(std::move(s));
  }
  threads_.reserve(static_cast<size_t>(options_.count));
  for (int i = 0; i < options_.count; ++i) {
    const auto delay = options_.rampUp * i / std::max(options_.count, 1);
    threads_.emplace_back([this, delay] { clientLoop(delay); });
  }
}

SlowClients::~SlowClients() { stop(); }

void SlowClients::stop() {
  stop_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

SlowClients::Stats SlowClients::stats() const {
  Stats s;
  s.connects = connects_;
  s.connectFailures = connectFailures_;
  s.handshakeFailures = handshakeFailures_;
  s.open = open_;
  std::lock_guard<std::mutex> g(lock_);
  s.cutAfterMs = cutAfterMs_;
  return s;
}

void SlowClients::pause(std::chrono::milliseconds ms) const {
  for (auto until = Clock::now() + ms; !stop_ && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void SlowClients::clientLoop(std::chrono::milliseconds startDelay) {
  // They stand in for other machines: on this one they must not delay the real clients' threads.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNiceness);
  pause(startDelay);
  while (!stop_) {
    int fd = -1;
    try {
      fd = TcpSocket::connect(options_.host, options_.port, 5000);
    } catch (const std::exception&) {
      ++connectFailures_;
      pause(std::chrono::milliseconds(100));
      if (!options_.reconnect) return;
      continue;
    }
    ++connects_;
    ++open_;
    const auto t0 = Clock::now();
    const End end = options_.phase == SlowClientOptions::Phase::Handshake ? dripHandshake(fd) : dripRequest(fd);
    --open_;
    if (end == End::Stopped) return;
    {
      std::lock_guard<std::mutex> g(lock_);
      cutAfterMs_.push_back(msSince(t0));
    }
    if (!options_.reconnect) return;
    pause(options_.reconnectDelay);
  }
}

bool SlowClients::closedWithin(int fd, std::chrono::milliseconds ms) const {
  const auto until = Clock::now() + ms;
  while (!stop_ && Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 1, 100))) > 0) return true;
  }
  return false;
}

SlowClients::End SlowClients::dripHandshake(int rawFd) {
  UniqueFd fd(rawFd);
  // A record header that announces 512 bytes of handshake; they come one at a time.
  const uint8_t header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
  if (::send(fd.get(), header, sizeof header, MSG_NOSIGNAL) != sizeof header) return End::Cut;
  for (;;) {
    if (closedWithin(fd.get(), options_.interval)) return End::Cut;
    if (stop_) return End::Stopped;
    const uint8_t byte = 0x01;
    if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL) != 1) return End::Cut;
  }
}

SlowClients::End SlowClients::dripRequest(int fd) {
  std::unique_ptr<TlsStream> tls;
  try {
    tls = TlsStream::connect(fd, context_, Clock::now() + std::chrono::seconds(10));
  } catch (const std::exception&) {
    ++handshakeFailures_;
    return stop_ ? End::Stopped : End::Cut;
  }
  // The header of a request token with the declared body length; the hash does not matter.
  uint8_t header[DynTokenHeader::kSize] = {0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 1};
  for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<uint8_t>(options_.declaredBody >> (24 - 8 * i));
  const std::vector<uint8_t> piece(options_.bytesPerSend, 0x55);
  try {
    tls->write(header);
    for (;;) {
      if (closedWithin(tls->fd(), options_.interval)) return End::Cut;
      if (stop_) return End::Stopped;
      tls->write(piece);
    }
  } catch (const std::exception&) {
    return stop_ ? End::Stopped : End::Cut;
  }
}

namespace {

// utime + stime of a /proc/.../stat line (fields 14 and 15, after the name in parentheses).
// A thread that ends meanwhile has no file any more: 0.
uint64_t statTicks(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    text.assign(buf, n);
    std::fclose(f);
  }
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return utime + stime;
}

}  // namespace

ProcessSample sampleProcess(int pid) {
  ProcessSample s;
  s.at = Clock::now();
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++s.openFiles;
  s.cpuTicks = statTicks(base + "/stat");
  for (auto it = std::filesystem::directory_iterator(base + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string tid = it->path().filename().string();
    s.threadTicks[std::atoi(tid.c_str())] = statTicks(it->path().string() + "/stat");
  }
  return s;
}

namespace {
double seconds(const ProcessSample& a, const ProcessSample& b) {
  return std::max(1e-3, std::chrono::duration<double>(b.at - a.at).count());
}
}  // namespace

double cpuShare(const ProcessSample& a, const ProcessSample& b) {
  return static_cast<double>(b.cpuTicks - a.cpuTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds(a, b);
}

double busiestThreadShare(const ProcessSample& a, const ProcessSample& b) {
  uint64_t most = 0;
  for (const auto& [tid, ticks] : b.threadTicks) {
    auto it = a.threadTicks.find(tid);
    const uint64_t before = it == a.threadTicks.end() ? 0 : it->second;
    most = std::max(most, ticks - std::min(ticks, before));
  }
  return static_cast<double>(most) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds(a, b);
}

}  // namespace asx::test
