#pragma once
// A UDP socket on 127.0.0.1 that collects datagrams, e.g. syslog lines.
#include <chrono>
#include <optional>
#include <string>

namespace asx::test {

class UdpListener {
 public:
  // Port 0 picks a free port. Throws when the port cannot be bound.
  explicit UdpListener(int port = 0);
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  int port() const { return port_; }
  // The next datagram, or nothing when none arrives within the time-out.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace asx::test
