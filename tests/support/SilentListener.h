#pragma once
// A TCP server on 127.0.0.1 that accepts every connection and never answers
// (or, dripping, sends the start of a TLS record one byte at a time and never
// completes it): the peer a client must give up on by its own deadline. It
// notes when each client closes its connection. Stopped on destruction.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asx::test {

class SilentListener {
 public:
  using Clock = std::chrono::steady_clock;

  // dripEvery 0: silent; otherwise one byte of a never-ending TLS
  // handshake record per interval.
  explicit SilentListener(std::chrono::milliseconds dripEvery = std::chrono::milliseconds(0));
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  size_t accepted() const;
  // Waits until at least one connection was accepted and every accepted one
  // was closed by its client; then the moment the last one was closed. None
  // when that does not happen within the time-out.
  std::optional<Clock::time_point> waitAllClosed(std::chrono::milliseconds timeout);

 private:
  struct Connection {
    int fd;
    size_t sent = 0;
    Clock::time_point nextDrip;
  };
  void serve();
  void dripTo(Connection& c);

  int listenFd_ = -1;
  int port_ = 0;
  std::chrono::milliseconds dripEvery_;
  mutable std::mutex m_;
  std::condition_variable changed_;
  size_t accepted_ = 0;  // guarded by m_
  size_t closed_ = 0;    // guarded by m_
  Clock::time_point lastClosed_{};  // guarded by m_
  bool stop_ = false;    // guarded by m_
  std::thread thread_;
};

}  // namespace asx::test
