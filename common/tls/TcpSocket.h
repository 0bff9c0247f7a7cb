#pragma once
// TCP helpers over plain file descriptors.
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "common/util/Error.h"

namespace asx {

// A connection that was not made within its time-out.
class ConnectTimeout : public Error {
 public:
  using Error::Error;
};

// Closes a descriptor unless it was released to a new owner.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

class TcpSocket {
 public:
  // Resolves host (first IPv4 address) and connects, both within timeoutMs.
  // Returns a blocking descriptor; throws ConnectTimeout or asx::Error.
  static int connect(const std::string& host, int port, int timeoutMs);
  // Send and receive time-outs of a blocking socket (0 = none).
  static void setTimeouts(int fd, int receiveMs, int sendMs);
  // "address:port" of the peer, "" when unknown.
  static std::string peerEndpoint(int fd);
  // The address a listener binds: the configured interface (a listener's
  // listenerInterface) as an IPv4 address literal, every address when it is
  // empty. Throws Error naming setting for any other text, and for a port
  // outside 1 to 65535.
  static sockaddr_in listenAddress(const std::string& interfaceAddress, int64_t port,
                                   const std::string& setting = "listenerInterface");
  // "a.b.c.d:port" of an IPv4 address, as peerEndpoint writes it.
  static std::string endpointText(const sockaddr_in& address);
  static std::string peerAddress(int fd);
};

}  // namespace asx
