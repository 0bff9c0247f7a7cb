#pragma once
// The HTTP parser's view of one connection while a pool thread serves one
// request: reads come first from the bytes the gate already received, then
// from the socket, and none waits past the request's deadline; at most
// maxBodyBytes beyond the head are read. Writes wait at most writeTimeout each.
#include <httplib.h>

#include <chrono>

#include "webconsole/host/HostConnection.h"

namespace asx {

class HostStream : public httplib::Stream {
 public:
  HostStream(HostConnection& conn, HostConnection::Clock::time_point readDeadline,
             std::chrono::milliseconds writeTimeout, size_t maxReadBytes);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return conn_.fd; }

  // False once the peer has closed its side or the socket failed.
  bool peerAlive() const;

 private:
  // Waits for the socket to become readable (or writable) until the limit; false on time-out.
  bool waitFor(short events, HostConnection::Clock::time_point until) const;
  bool fill();

  HostConnection& conn_;
  HostConnection::Clock::time_point readDeadline_;
  std::chrono::milliseconds writeTimeout_;
  size_t readBudget_;
};

}  // namespace asx
