#include "common/tls/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <chrono>
#include <cstring>

#include "common/tls/NameResolver.h"
#include "common/util/StringHelper.h"

namespace asx {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// The first IPv4 address of host, looked up by the deadline: getaddrinfo
// alone waits as long as the system's resolver settings allow.
static sockaddr_in firstIPv4(const std::string& host, int port, NameResolver::Clock::time_point deadline) {
  try {
    return NameResolver::resolveIPv4(host, static_cast<uint16_t>(port), deadline);
  } catch (const ResolveError& e) {
    throw Error("Cannot resolve host '" + host + "': " + e.what());
  }
}

int TcpSocket::connect(const std::string& host, int port, int timeoutMs) {
  // One time-out for the lookup and the connect together.
  const auto deadline = NameResolver::Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const sockaddr_in addr = firstIPv4(host, port, deadline);
  timeoutMs = static_cast<int>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NameResolver::Clock::now()).count()));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Error(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      const std::string err = std::strerror(errno);
      ::close(fd);
      throw Error("Connect to " + host + ":" + std::to_string(port) + " failed: " + err);
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      ::close(fd);
      throw ConnectTimeout("Connect timeout");
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (n < 0 || soerr != 0) {
      ::close(fd);
      throw Error("Connect to " + host + ":" + std::to_string(port) + " failed: " + std::strerror(soerr ? soerr : errno));
    }
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void TcpSocket::setTimeouts(int fd, int receiveMs, int sendMs) {
  timeval r{receiveMs / 1000, (receiveMs % 1000) * 1000};
  timeval s{sendMs / 1000, (sendMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

namespace {

// The address text of a peer and its port; empty text for another family.
std::pair<std::string, int> addressAndPort(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    port = ntohs(v6.sin6_port);
  }
  return {buf, port};
}

}  // namespace

std::string TcpSocket::peerAddress(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return addressAndPort(a).first;
}

sockaddr_in TcpSocket::listenAddress(const std::string& interfaceAddress, int64_t port, const std::string& setting) {
  if (port < 1 || port > 65535) throw Error("Invalid listener port " + std::to_string(port));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  const std::string trimmed = StringHelper::trim(interfaceAddress);
  if (trimmed.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, trimmed.c_str(), &a.sin_addr) != 1) {
    // Only a literal: a name could stand for another host's address, and
    // resolving it would hold the start-up without a deadline.
    throw Error(setting + " '" + interfaceAddress + "' is not an IPv4 address (a.b.c.d, or empty for every address)");
  }
  return a;
}

std::string TcpSocket::endpointText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string TcpSocket::peerEndpoint(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  const auto [address, port] = addressAndPort(a);
  return address + ":" + std::to_string(port);
}

}  // namespace asx
