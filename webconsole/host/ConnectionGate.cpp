/*
 * Holds plain and TLS connections on one epoll loop until the end of a request head has been read,
 * then passes each on through dispatch_. Connections enter from the listeners or return through
 * giveBack(), which queues them and wakes the loop by an eventfd. held_ has no lock and belongs to
 * the thread in run(); only returned_ is shared, under returnedLock_. listeners_ has no lock
 * either, so listeners are added before run() starts. Connections past their deadline are dropped
 * about every 100 ms.
 */
#include "webconsole/host/ConnectionGate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/util/Error.h"

namespace asx {

namespace {

using Clock = HostConnection::Clock;
// Listener entries in epoll carry their index; connections their address,
// which is never this small.
constexpr uint64_t kWakeTag = 0xFFFF;
// Limits the listener indexes to 0 to 254, well clear of kWakeTag.
constexpr uint64_t kMaxListenerTag = 0xFF;

void endpointOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // On failure or for an address that is not IPv4, ip and port keep their former values.
  if (r != 0 || a.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  ip = text;
  // Ports arrive in network byte order: the bytes 1F 90 are port 8080.
  port = ntohs(a.sin_port);
}

}  // namespace

ConnectionGate::ConnectionGate(Limits limits, Dispatch dispatch)
    : limits_(limits), dispatch_(std::move(dispatch)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) throw Error("Cannot create the web host's event loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
}

ConnectionGate::~ConnectionGate() {
  held_.clear();
  returned_.clear();
  // The gate closes the listening sockets, so addListener takes over the descriptor; the TLS
  // context is not freed here.
  for (const auto& l : listeners_) ::close(l.fd);
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

void ConnectionGate::addListener(int fd, SSL_CTX* tls) {
  if (listeners_.size() >= kMaxListenerTag) throw Error("Too many listeners");
  listeners_.push_back({fd, tls});
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = listeners_.size() - 1;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void ConnectionGate::stop() {
  // Set before the write, so the loop sees it when the eventfd wakes it and need not wait out its
  // 100 ms.
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
}

void ConnectionGate::giveBack(std::unique_ptr<HostConnection> conn) {
  if (stopping_) return;  // closed here, on the returning thread
  {
    std::lock_guard<std::mutex> lock(returnedLock_);
    // Queued before the wake-up: the other way round the loop could find the list still empty and
    // leave the connection until a later wake-up.
    returned_.push_back(std::move(conn));
  }
  const uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
}

void ConnectionGate::run() {
  epoll_event events[256];
  auto nextExpiry = Clock::now();
  while (!stopping_) {
    // The timeout lets expire() run when no connection stirs. A negative result, as after a
    // signal, just skips the events.
    const int n = ::epoll_wait(epoll_, events, 256, 100);
    for (int i = 0; i < n && !stopping_; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
        // One read clears the eventfd however many writes it holds, so the whole list is taken at
        // once. admit runs without the lock, as it can dispatch, and a giveBack from there needs
        // the same lock.
        std::vector<std::unique_ptr<HostConnection>> back;
        {
          std::lock_guard<std::mutex> lock(returnedLock_);
          back.swap(returned_);
        }
        for (auto& c : back) admit(std::move(c));
      } else if (tag < listeners_.size()) {
        acceptAll(listeners_[tag]);
      } else {
        auto* conn = reinterpret_cast<HostConnection*>(tag);
        // A connection dropped earlier in this batch can still have an event waiting, so its
        // address is looked up before it is used.
        if (held_.count(conn)) progress(conn);
      }
    }
    if (Clock::now() >= nextExpiry) {
      expire();
      nextExpiry = Clock::now() + std::chrono::milliseconds(100);
    }
  }
  held_.clear();
  std::lock_guard<std::mutex> lock(returnedLock_);
  returned_.clear();
}

void ConnectionGate::acceptAll(const Listener& l) {
  for (;;) {
    const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a failure that the next wake-up retries
    if (open_.load() >= limits_.maxConnections) {
      ::close(fd);  // over the bound: refused at once
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = nullptr;
    if (l.tls) {
      ssl = SSL_new(l.tls);
      if (!ssl) {
        ::close(fd);
        continue;
      }
      SSL_set_fd(ssl, fd);
    }
    auto conn = std::make_unique<HostConnection>(fd, ssl, &open_);
    endpointOf(fd, true, conn->remoteIp, conn->remotePort);
    endpointOf(fd, false, conn->localIp, conn->localPort);
    // The time for the head runs from the accept and includes the TLS handshake. headStarted is
    // set at once, so the first byte does not start the time anew.
    conn->deadline = Clock::now() + limits_.headTimeout;
    conn->requestStart = Clock::now();
    conn->headStarted = true;
    HostConnection* raw = conn.get();
    held_.emplace(raw, std::move(conn));
    watch(*raw, EPOLLIN);
    // May drop the connection or hand it on, so raw is not used afterwards.
    progress(raw);
  }
}

void ConnectionGate::admit(std::unique_ptr<HostConnection> conn) {
  conn->compact();
  // Bytes left over from a pipelined request already begin the next head and get the head's time;
  // an empty buffer gets the keep-alive time until the first byte comes.
  conn->headStarted = conn->buffered() > 0;
  conn->requestStart = Clock::now();
  conn->deadline = Clock::now() + (conn->headStarted ? limits_.headTimeout : limits_.keepAliveTimeout);
  HostConnection* raw = conn.get();
  held_.emplace(raw, std::move(conn));
  watch(*raw, EPOLLIN);
  // Needed even without new input: a complete head that is already buffered raises no epoll event.
  progress(raw);
}

void ConnectionGate::watch(HostConnection& conn, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = reinterpret_cast<uint64_t>(&conn);
  // Changes the registration if there is one and adds it otherwise. A returned connection takes
  // the second way, as handOn removed it from epoll.
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &ev) != 0) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn.fd, &ev);
}

// drop and handOn end the gate's hold on conn, so each call returns at once and nothing touches
// conn after it. A connection that is neither finished nor failed stays in held_ for its next
// event.
void ConnectionGate::progress(HostConnection* conn) {
  if (conn->tls() && !conn->handshakeDone) {
    if (!handshake(*conn)) return drop(conn);
    if (!conn->handshakeDone) return;
  }
  if (!readHead(*conn)) return drop(conn);
  if (conn->headEnd() != std::string::npos) return handOn(conn);
  if (conn->buffered() > kMaxHeadBytes) return drop(conn);
}

bool ConnectionGate::handshake(HostConnection& conn) {
  // SSL_get_error also looks at the thread's error queue, where an entry left by another
  // connection would be taken for this one's failure.
  ERR_clear_error();
  const int r = SSL_accept(conn.ssl);
  if (r == 1) {
    conn.handshakeDone = true;
    watch(conn, EPOLLIN);
    return true;
  }
  const int err = SSL_get_error(conn.ssl, r);
  // Not a failure: the handshake needs more input or room to write, and epoll is told which of the
  // two to wait for.
  if (err == SSL_ERROR_WANT_READ) {
    watch(conn, EPOLLIN);
    return true;
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    watch(conn, EPOLLOUT);
    return true;
  }
  return false;
}

bool ConnectionGate::readHead(HostConnection& conn) {
  char buf[4096];
  // Data already decrypted, or left over from a pipelined request, is looked at first.
  if (conn.headEnd() != std::string::npos) return true;
  // Reads while at most kMaxHeadBytes are buffered, so one last read can go over by up to 4096
  // bytes. For TLS the loop must go on until OpenSSL wants input, since data it has already
  // decrypted raises no epoll event.
  while (conn.buffered() <= kMaxHeadBytes) {
    ssize_t n;
    if (conn.ssl) {
      ERR_clear_error();
      const int r = SSL_read(conn.ssl, buf, sizeof buf);
      if (r <= 0) {
        const int err = SSL_get_error(conn.ssl, r);
        if (err == SSL_ERROR_WANT_READ) return watch(conn, EPOLLIN), true;
        if (err == SSL_ERROR_WANT_WRITE) return watch(conn, EPOLLOUT), true;
        return false;
      }
      n = r;
    } else {
      n = ::recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
      // The peer has closed its side; false makes progress drop the connection.
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    if (!conn.headStarted) {
      // A kept-alive connection's next request begins: its head has the full time.
      conn.headStarted = true;
      conn.requestStart = Clock::now();
      conn.deadline = Clock::now() + limits_.headTimeout;
    }
    conn.buffer.append(buf, static_cast<size_t>(n));
    if (conn.headEnd() != std::string::npos) return true;
  }
  return true;
}

void ConnectionGate::drop(HostConnection* conn) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn->fd, nullptr);
  held_.erase(conn);
}

// Taken out of epoll and held_ before the dispatch, so neither events nor expire() touch the
// connection while its new owner works with it.
void ConnectionGate::handOn(HostConnection* conn) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conn->fd, nullptr);
  auto it = held_.find(conn);
  std::unique_ptr<HostConnection> owned = std::move(it->second);
  held_.erase(it);
  dispatch_(std::move(owned));
}

void ConnectionGate::expire() {
  const auto now = Clock::now();
  // Collected first, because drop erases from held_ and would invalidate the loop's iterator.
  std::vector<HostConnection*> late;
  for (const auto& [raw, conn] : held_) {
    if (conn->deadline <= now) late.push_back(raw);
  }
  for (auto* c : late) drop(c);
}

}  // namespace asx
