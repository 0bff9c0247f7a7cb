#pragma once
// The accepted socket of one listener client, shared by two threads: the
// worker's, which makes the handshake, reads the request and answers on it,
// and the listener's, which may cut the connection off while its request is
// still being read, to make room for a new client.
//
//   ClientConnection c(fd);
//   auto stream = TlsStream::acceptBorrowed(c.fd(), ctx, deadline);
//   DynToken request = DynToken::recv(*stream);
//   c.requestRead();  // from here on the listener leaves it alone
//   ...
//   stream->close();
//   c.close();
#include <cstdint>
#include <mutex>
#include <optional>

namespace asx {

class ClientConnection {
 public:
  explicit ClientConnection(int fd);  // owns fd
  ~ClientConnection();                // closes fd unless close() did
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The descriptor; -1 after close(). For the worker's thread.
  int fd() const { return fd_; }
  // Worker: the whole request has arrived; cutOff() does nothing from now on.
  void requestRead();
  // Worker: closes the descriptor; safe to call twice.
  void close();

  // Listener: while the request is being read, shuts the socket down so that
  // every wait on it ends at once, and returns true. False when the request
  // was read, the descriptor is closed, or the connection was cut off before.
  bool cutOff();
  bool wasCutOff() const;
  // Listener: while the request is being read, the milliseconds since the
  // connection last carried data, from the client or to it (the kernel's
  // counts; 0 for other than TCP): a client waiting for our answer is not
  // idle, nor one whose data waits unread for us (0). None once the request
  // is read or the connection ended.
  std::optional<uint32_t> idleWhileReading() const;

 private:
  // Orders cutOff() against requestRead() and close(): the listener never
  // shuts down a descriptor that is closed (and may already be reused).
  mutable std::mutex lock_;
  int fd_;
  bool reading_ = true;
  bool cut_ = false;
};

}  // namespace asx
