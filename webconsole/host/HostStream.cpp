/*
 * Carries one request's reads and answer over a non-blocking use of the connection's socket, with
 * or without TLS. read() serves from the connection's buffer and calls fill() when that is empty;
 * write() gathers small pieces that flush() passes to send(). Both fill() and send() try the
 * socket first and call waitFor() only when it would block, so deadlines are enforced there. A
 * thread-local pointer lets code deeper in the same thread switch the current stream to immediate
 * sending.
 */
#include "webconsole/host/HostStream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace asx {

namespace {
constexpr size_t kChunk = 16384;
constexpr size_t kGather = 16384;
thread_local HostStream* currentStream = nullptr;
}

HostStream::HostStream(HostConnection& conn, HostConnection::Clock::time_point readDeadline,
                       std::chrono::milliseconds writeTimeout, size_t maxReadBytes,
                       HostConnection::Clock::time_point responseDeadline)
    : conn_(conn),
      readDeadline_(readDeadline),
      responseDeadline_(responseDeadline),
      previous_(currentStream),
      writeTimeout_(writeTimeout),
      readBudget_(maxReadBytes) {
  // Streams on one thread nest: each remembers the one before it and puts it back when destroyed.
  // They must therefore end in reverse order, on the thread that made them.
  currentStream = this;
}

HostStream::~HostStream() {
  // A failure here goes unreported, so a caller that needs to know whether the answer went out
  // must call flush() itself first.
  flush();
  currentStream = previous_;
}

void HostStream::markCurrentStreaming() {
  // Bytes gathered so far stay in pending_; the next write sends them ahead of its own.
  if (currentStream) currentStream->streaming_ = true;
}

bool HostStream::waitFor(short events, HostConnection::Clock::time_point until) const {
  for (;;) {
    // Rounded up, so that a remainder of 0.4 ms still polls for 1 ms and does not count as time
    // run out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - HostConnection::Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{conn_.fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    // An error or hang-up also ends the wait with true; the caller's next receive or send then
    // reports it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool HostStream::is_readable() const {
  if (conn_.buffered() > 0) return true;
  // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll alone could
  // wait for data that is already here.
  if (conn_.ssl && SSL_pending(conn_.ssl) > 0) return true;
  return waitFor(POLLIN, readDeadline_);
}

bool HostStream::peerAlive() const {
  pollfd p{conn_.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  char c;
  // Peeking leaves the byte in place for the real read. Zero means the peer closed its side;
  // waiting data means it is still there.
  const ssize_t n = ::recv(conn_.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool HostStream::is_writable() const {
  if (!peerAlive()) return false;
  return waitFor(POLLOUT, HostConnection::Clock::now() + writeTimeout_);
}

// Receives more bytes into the connection's buffer; false at the end of the
// stream, on a failure or when the deadline has passed.
bool HostStream::fill() {
  // read() only advances consumed, so the used bytes are dropped here before more are appended.
  conn_.compact();
  char buf[kChunk];
  for (;;) {
    ssize_t n;
    short want = POLLIN;
    if (conn_.ssl) {
      const int r = SSL_read(conn_.ssl, buf, sizeof buf);
      if (r > 0) {
        n = r;
      } else {
        const int err = SSL_get_error(conn_.ssl, r);
        // TLS may need to write in order to read, so the wait follows what OpenSSL asks for, not
        // the direction of the call.
        if (err == SSL_ERROR_WANT_READ) want = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        else return false;
        n = -1;
        errno = EAGAIN;
      }
    } else {
      n = ::recv(conn_.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
    }
    if (n > 0) {
      conn_.buffer.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!waitFor(want, readDeadline_)) return false;
  }
}

bool HostStream::receiveFor(std::chrono::milliseconds time) {
  const auto saved = readDeadline_;
  // fill() takes its limit from readDeadline_, so that is swapped for the short wait and then
  // restored for the request's later reads.
  readDeadline_ = HostConnection::Clock::now() + time;
  const bool got = fill();
  readDeadline_ = saved;
  return got;
}

ssize_t HostStream::read(char* ptr, size_t size) {
  // An interim answer ("100 Continue") is out before the body is awaited.
  if (!flush()) return -1;
  if (conn_.buffered() == 0 && !fill()) return -1;
  size_t n = std::min(size, conn_.buffered());
  // Beyond the budget the request is cut off: the body limit holds even for
  // senders that lie about its length.
  if (n > readBudget_) {
    // With 10 bytes of budget and 16 buffered, this read returns 10 and the next one fails.
    if (readBudget_ == 0) return -1;
    n = readBudget_;
  }
  std::memcpy(ptr, conn_.buffer.data() + conn_.consumed, n);
  conn_.consumed += n;
  readBudget_ -= n;
  return static_cast<ssize_t>(n);
}

ssize_t HostStream::write(const char* ptr, size_t size) {
  // A total of exactly 16384 is still gathered. A 40000-byte body after a short head is not: the
  // head is flushed first to keep the order, then the body is sent directly.
  if (!streaming_ && pending_.size() + size <= kGather) {
    pending_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  if (!flush()) return -1;
  return send(ptr, size);
}

bool HostStream::flush() {
  if (pending_.empty()) return true;
  const std::string out = std::move(pending_);
  // Emptied before sending, so after a failure the bytes are gone and a second flush() returns
  // true with nothing to send.
  pending_.clear();
  return send(out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

ssize_t HostStream::send(const char* ptr, size_t size) {
  size_t done = 0;
  // One limit covers the whole call, however many waits it takes.
  auto until = HostConnection::Clock::now() + writeTimeout_;
  if (!streaming_) until = std::min(until, responseDeadline_);
  while (done < size) {
    short want = POLLOUT;
    if (conn_.ssl) {
      // After a would-block result, done is unchanged, so the retry passes the same pointer and
      // length, as OpenSSL requires by default.
      const int r = SSL_write(conn_.ssl, ptr + done, static_cast<int>(std::min<size_t>(size - done, 1 << 20)));
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      const int err = SSL_get_error(conn_.ssl, r);
      if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
      else if (err == SSL_ERROR_WANT_READ) want = POLLIN;
      else return -1;
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
      // end the process.
      const ssize_t n = ::send(conn_.fd, ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
    if (!waitFor(want, until)) return -1;
  }
  return static_cast<ssize_t>(done);
}

void HostStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = conn_.remoteIp;
  port = conn_.remotePort;
}

void HostStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = conn_.localIp;
  port = conn_.localPort;
}

}  // namespace asx
