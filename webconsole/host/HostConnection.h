#pragma once
// One client connection of the web host, plain or TLS, as it moves between
// the connection gate (waiting for a whole request head) and a pool thread
// (serving one request). Owned by exactly one of them at a time.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace asx {

struct HostConnection {
  using Clock = std::chrono::steady_clock;

  HostConnection(int fd, SSL* ssl, std::atomic<int>* openCount);
  ~HostConnection();
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  bool tls() const { return ssl != nullptr; }
  // Bytes received and not yet handed to the HTTP parser.
  size_t buffered() const { return buffer.size() - consumed; }
  // Drops consumed bytes from the front.
  void compact();
  // Offset of the end of the request head in the unconsumed bytes, or npos.
  size_t headEnd() const;

  int fd;
  SSL* ssl;  // owned; null for plain HTTP
  bool handshakeDone = false;
  std::string buffer;
  size_t consumed = 0;
  Clock::time_point deadline;       // of the phase the connection is in
  Clock::time_point requestStart;   // first byte of the current request's head
  bool headStarted = false;
  size_t requests = 0;
  std::string remoteIp;
  int remotePort = 0;
  std::string localIp;
  int localPort = 0;

 private:
  std::atomic<int>* openCount_;
};

}  // namespace asx
