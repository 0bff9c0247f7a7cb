/*
 * Ties a client's socket, its TLS state and its place in the open-connection count to one object's
 * lifetime, and finds the end of a request head in the bytes it has buffered.
 */
#include "webconsole/host/HostConnection.h"

#include <unistd.h>

#include <string_view>

namespace asx {

HostConnection::HostConnection(int fd, SSL* ssl, std::atomic<int>* openCount)
    : fd(fd), ssl(ssl), openCount_(openCount) {
  if (openCount_) openCount_->fetch_add(1);
}

HostConnection::~HostConnection() {
  if (ssl) {
    // Best effort: a client that has gone gets no close notify.
    if (handshakeDone) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  if (fd >= 0) ::close(fd);
  if (openCount_) openCount_->fetch_sub(1);
}

void HostConnection::compact() {
  if (consumed == 0) return;
  buffer.erase(0, consumed);
  consumed = 0;
}

size_t HostConnection::headEnd() const {
  std::string_view v(buffer);
  v.remove_prefix(consumed);
  // The result counts from consumed: with consumed at 10 and the four bytes found at buffer offset
  // 30, p is 20 and 24 is returned.
  const size_t p = v.find("\r\n\r\n");
  return p == std::string_view::npos ? std::string_view::npos : p + 4;
}

}  // namespace asx
