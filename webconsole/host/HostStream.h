#pragma once
// The HTTP parser's view of one connection while a pool thread serves one
// request: reads come first from the bytes the gate already received, then
// from the socket, and none waits past the request's deadline; at most
// maxReadBytes are read. Writes wait at most writeTimeout each, and none
// past the response deadline unless the answer is a stream (an event
// stream's writes have only their own time-out). The writes of an answer
// that is not a stream are gathered, up to 16 KiB, and sent by flush() (or
// by a read, or the next write that does not fit): head and body then leave
// in one segment, not in two that each wake the client.
#include <httplib.h>

#include <chrono>
#include <string>

#include "webconsole/host/HostConnection.h"

namespace asx {

class HostStream : public httplib::Stream {
 public:
  HostStream(HostConnection& conn, HostConnection::Clock::time_point readDeadline,
             std::chrono::milliseconds writeTimeout, size_t maxReadBytes,
             HostConnection::Clock::time_point responseDeadline = HostConnection::Clock::time_point::max());
  ~HostStream() override;

  // Marks the stream that this thread is serving as an event stream (from
  // within a route); nothing when the thread serves none.
  static void markCurrentStreaming();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return conn_.fd; }

  // Receives what arrives within the time into the connection's buffer; false when nothing did.
  bool receiveFor(std::chrono::milliseconds time);

  // Sends what the writes gathered; false when that failed (the connection
  // is then of no more use).
  bool flush();

  // False once the peer has closed its side or the socket failed.
  bool peerAlive() const;

 private:
  // Waits for the socket to become readable (or writable) until the limit; false on time-out.
  bool waitFor(short events, HostConnection::Clock::time_point until) const;
  bool fill();
  // Sends size bytes now; size, or -1 on a failure or time-out.
  ssize_t send(const char* ptr, size_t size);

  HostConnection& conn_;
  HostConnection::Clock::time_point readDeadline_;
  HostConnection::Clock::time_point responseDeadline_;
  bool streaming_ = false;
  HostStream* previous_;
  std::chrono::milliseconds writeTimeout_;
  size_t readBudget_;
  std::string pending_;  // gathered writes not sent yet
};

}  // namespace asx
