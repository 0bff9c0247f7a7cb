#include "proxy/service/ClientConnection.h"

#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asx {

ClientConnection::ClientConnection(int fd) : fd_(fd) {}

ClientConnection::~ClientConnection() { close(); }

void ClientConnection::requestRead() {
  std::lock_guard<std::mutex> g(lock_);
  reading_ = false;
}

void ClientConnection::close() {
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reading_ = false;
}

bool ClientConnection::cutOff() {
  std::lock_guard<std::mutex> g(lock_);
  if (!reading_ || cut_ || fd_ < 0) return false;
  // Wakes the worker's poll with end of stream; its thread closes the descriptor.
  ::shutdown(fd_, SHUT_RDWR);
  cut_ = true;
  return true;
}

std::optional<uint32_t> ClientConnection::idleWhileReading() const {
  std::lock_guard<std::mutex> g(lock_);
  if (!reading_ || cut_ || fd_ < 0) return std::nullopt;
  // Data of the client that waits in the socket for our worker: we owe the
  // next step, however long ago it came (a busy machine runs the worker late).
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0) return 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  // A client that waits for our part of the handshake is not idle: the
  // silence counts from the last data either way.
  return std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent);
}

bool ClientConnection::wasCutOff() const {
  std::lock_guard<std::mutex> g(lock_);
  return cut_;
}

}  // namespace asx
