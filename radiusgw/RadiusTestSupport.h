#pragma once
// Shared pieces of the RADIUS gateway's tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "common/tls/TcpSocket.h"

namespace asx::radiustest {

// A log target that threads may write to while the test reads it.
struct SharedRecorder : Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int32_t, std::string>> got;
  SharedRecorder() { level = 7; }
  void send(int32_t l, const std::string& msg, int32_t, std::string_view, std::string_view, int32_t) override {
    std::lock_guard<std::mutex> g(m);
    got.emplace_back(l, msg);
    cv.notify_all();
  }
  bool waitFor(int32_t lvl, const std::string& part,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, timeout, [&] {
      for (const auto& r : got)
        if (r.first == lvl && r.second.find(part) != std::string::npos) return true;
      return false;
    });
  }
  size_t count(const std::string& part) {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (const auto& r : got) n += r.second.find(part) != std::string::npos;
    return n;
  }
};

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

}  // namespace asx::radiustest
