#pragma once
// Shared pieces of the RADIUS gateway's tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/Log.h"
#include "common/tls/TcpSocket.h"
#include "radiusgw/RadiusListener.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestSupport.h"

namespace asx::radiustest {

using test::SharedRecorder;

// A UDP client socket on 127.0.0.1 (optionally bound to a given port, to
// hold that port).
class UdpClient {
 public:
  explicit UdpClient(int bindPort = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(bindPort ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(bindPort));
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    TcpSocket::setTimeouts(fd_.get(), 3000, 3000);
  }
  void sendTo(int port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::string> receive() {
    char b[4096];
    const ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
    if (n < 0) return std::nullopt;
    return std::string(b, static_cast<size_t>(n));
  }
  // The next datagram within timeout and the port it came from (a fake peer answers there).
  std::optional<std::pair<std::string, int>> receiveFrom(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char b[4096];
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const ssize_t n = ::recvfrom(fd_.get(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return std::nullopt;
    return std::make_pair(std::string(b, static_cast<size_t>(n)), static_cast<int>(ntohs(a.sin_port)));
  }
  int localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  UniqueFd fd_;
};

inline std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A listener on a free port of 127.0.0.1 whose log goes to a recorder. The
// test sets cfg, then starts it with its worker kind. A fixture whose workers
// use its own members calls stopListener in its destructor.
class ListenerTest : public ::testing::Test {
 protected:
  ~ListenerTest() override {
    stopListener();
    // Request threads waiting on the socket may hold the listener's state, and
    // with it the pool, past the test: end and join them here, not at exit.
    workers->stop(KeptThreads::Clock::now() + std::chrono::seconds(5));
  }
  void startListener(bool auth, RadiusListener::WorkerFactory factory,
                     NaxRadiusGateway::StateCache::Limits stateLimits = {}) {
    using namespace std::chrono_literals;
    auto r = std::make_unique<SharedRecorder>();
    rec = r.get();
    log->addTarget(std::move(r));
    listener = std::make_unique<RadiusListener>(log, std::make_shared<const NaxRadiusGateway::Config>(cfg), auth, port,
                                                workers, 5ms, stateLimits);
    listener->makeWorker = std::move(factory);
    listener->start();
    for (int i = 0; i < 300 && !listener->started(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(listener->started());
  }
  // Stops the listener and lets the workers still running end. The socket
  // closes when the last request thread lets go of it (one woken from its
  // wait, or one still answering): a listener started next on the same port
  // needs it closed, so this waits for that too.
  void stopListener() {
    using namespace std::chrono_literals;
    const bool had = listener != nullptr;
    if (listener) listener->requestStop();
    listener.reset();
    for (int i = 0; i < 300 && workers->running() != 0; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; had && i < 500 && !portFree(port); ++i) std::this_thread::sleep_for(10ms);
  }
  // Whether a UDP socket could bind the port exclusively now.
  static bool portFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
  }

  NaxRadiusGateway::Config cfg;
  std::shared_ptr<LogDispatcher> log = std::make_shared<LogDispatcher>();
  SharedRecorder* rec = nullptr;
  std::shared_ptr<KeptThreads> workers = RadiusListener::makeRequestThreads();
  std::unique_ptr<RadiusListener> listener;
  int port = test::freeUdpPort();
};

}  // namespace asx::radiustest
