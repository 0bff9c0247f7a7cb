#include "tests/support/SilentListener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace asx::test {

namespace {
// A TLS handshake record announcing 16 KiB that never arrive in full.
constexpr unsigned char kRecordStart[] = {0x16, 0x03, 0x03, 0x40, 0x00, 0x02, 0x00, 0x3f, 0xfc};
}  // namespace

SilentListener::SilentListener(std::chrono::milliseconds dripEvery) : dripEvery_(dripEvery) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const std::string err = std::strerror(errno);
    ::close(listenFd_);
    throw std::runtime_error("cannot listen: " + err);
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SilentListener::~SilentListener() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  thread_.join();
  ::close(listenFd_);
}

size_t SilentListener::accepted() const {
  std::lock_guard<std::mutex> g(m_);
  return accepted_;
}

std::optional<SilentListener::Clock::time_point> SilentListener::waitAllClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_);
  if (!changed_.wait_for(g, timeout, [this] { return accepted_ > 0 && closed_ == accepted_; })) return std::nullopt;
  return lastClosed_;
}

void SilentListener::dripTo(Connection& c) {
  if (dripEvery_.count() == 0 || Clock::now() < c.nextDrip) return;
  const unsigned char byte = c.sent < sizeof kRecordStart ? kRecordStart[c.sent] : 0;
  if (::send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
  c.nextDrip = Clock::now() + dripEvery_;
}

void SilentListener::serve() {
  std::vector<Connection> open;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (stop_) break;
    }
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
    for (const auto& c : open) fds.push_back({c.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 20);
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        open.push_back({fd, 0, Clock::now()});
        std::lock_guard<std::mutex> g(m_);
        ++accepted_;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);  // what the client says is dropped
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      ::close(fds[i].fd);
      std::erase_if(open, [&](const Connection& c) { return c.fd == fds[i].fd; });
      std::lock_guard<std::mutex> g(m_);
      ++closed_;
      lastClosed_ = Clock::now();
      changed_.notify_all();
    }
    for (auto& c : open) dripTo(c);
  }
  for (const auto& c : open) ::close(c.fd);
}

}  // namespace asx::test
