#include "ldapgw/LDAPListener.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/tls/ListenerLimits.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/ServerContextCache.h"
#include "common/tls/TlsStream.h"
#include "common/util/Error.h"
#include "ldapgw/LDAPServerConnection.h"
#include "ldapgw/RootDseBackEnd.h"
#include "ldapgw/ServerLDIF.h"
#include "ldapgw/ServerPassthrough.h"
#include "ldapgw/ServerPassthroughDirect.h"
#include "ldapgw/ServerStandalone.h"
#include "ldapgw/TcpConnectionTable.h"
#include "common/log/LogOrigin.h"

namespace asx {

namespace {

enum class Wait { Client, Again, Leave };

// A follower's waits on the listening socket, in an epoll set of its own
// where the socket is exclusive (a new client wakes one waiting thread, not
// every one) and the stop is not (it wakes them all).
class SocketWait {
 public:
  SocketWait(int listenFd, int stopFd) : epoll_(::epoll_create1(EPOLL_CLOEXEC)), stopFd_(stopFd) {
    if (epoll_.get() < 0) return;
    epoll_event client{};
    client.events = EPOLLIN | EPOLLEXCLUSIVE;
    client.data.fd = listenFd;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = stopFd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listenFd, &client) != 0 ||
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stopFd, &stop) != 0)
      epoll_ = UniqueFd();
  }
  bool valid() const { return epoll_.get() >= 0; }
  // One wait, until a client, the stop or the idle time's end.
  Wait wait(std::chrono::steady_clock::time_point until) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Wait::Leave;
    epoll_event events[2];
    const int n = ::epoll_wait(epoll_.get(), events, 2, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (n < 0) return errno == EINTR ? Wait::Again : Wait::Leave;
    if (n == 0) return Wait::Leave;
    for (int i = 0; i < n; ++i)
      if (events[i].data.fd == stopFd_) return Wait::Leave;
    return Wait::Client;
  }

 private:
  UniqueFd epoll_;
  int stopFd_;
};

}  // namespace

// What a connection thread needs to take the next client itself. The lock
// guards these fields and the listener's connection records; owner and the
// socket are cleared when the listener stops taking clients, after which no
// connection thread touches the listener (it may be gone).
struct LDAPListener::Follow {
  std::mutex lock;
  LDAPListener* owner = nullptr;
  std::shared_ptr<const UniqueFd> listenFd;
  std::shared_ptr<KeptThreads> threads;
  std::shared_ptr<const LogDispatcher> log;
  size_t waiting = 0;  // threads waiting on the socket
  // Readable from the stop on (never drained): ends the followers' waits.
  WakeEvent stopped;
  // Signalled when the first thread comes to wait on the socket and when the
  // last one leaves it: the listener leaves the socket to them, or waits on it again.
  WakeEvent handBack;
  bool usable() const { return stopped.valid() && handBack.valid(); }

  // The steps of serveAndFollow.
  // Comes to wait on the socket (the first thread takes it from the
  // listener), with the socket, the pool and the thread's wait (made at its
  // first turn); false when the thread goes back to the pool's idle ones instead.
  bool arrive(std::optional<SocketWait>& wait, std::shared_ptr<const UniqueFd>& socket,
              std::shared_ptr<KeptThreads>& pool);
  // Waits for a client until the thread's idle time is over and leaves the
  // socket; false when the thread ends (no client came, accepting failed or
  // the listener stops), else next is the client's connection (null: refused).
  bool takeClient(const SocketWait& wait, int socket, std::shared_ptr<ServerBase>& next);
  // A client taken that found no room on the pool.
  void refuse(ServerBase& connection);
  // Under lock. The last thread to leave the socket hands it back to the listener.
  void leave() {
    if (--waiting == 0) handBack.signal();
  }
};

LDAPListener::LDAPListener(std::shared_ptr<const LogDispatcher> log, std::shared_ptr<const NaxLGW::Config> config,
                           bool tls)
    : log_(std::move(log)),
      config_(std::move(config)),
      tls_(tls),
      follow_(std::make_shared<Follow>()) {
  follow_->log = log_;
}

LDAPListener::~LDAPListener() {
  requestStop();
  join();
}

void LDAPListener::requestStop() {
  stop_ = true;
  // Without the descriptor the wait still ends at its next deadline check.
  wake_.signal();
  follow_->stopped.signal();
}

size_t LDAPListener::threadLimit(uint32_t connections) {
  // Room beyond the limit for the threads of connections closed to make
  // room, which still end while their newcomers start.
  return connections + std::min<size_t>(connections, std::max<size_t>(16, connections / 4));
}

size_t LDAPListener::activeConnections() const {
  std::lock_guard<std::mutex> g(follow_->lock);
  return connections_.size();
}

size_t LDAPListener::followers() const {
  std::lock_guard<std::mutex> g(follow_->lock);
  return follow_->waiting;
}

size_t LDAPListener::connectionThreads() const {
  std::lock_guard<std::mutex> g(threadsLock_);
  return threads_ ? threads_->threadCount() : 0;
}

void LDAPListener::start() {
  thread_ = std::thread([this] { run(); });
}

void LDAPListener::join() {
  if (thread_.joinable()) thread_.join();
}

int LDAPListener::port() const {
  return static_cast<int>(tls_ ? config_->listenerPortLDAPS : config_->listenerPortLDAP);
}

void LDAPListener::run() {
  const int p = port();
  // Before listening: loading the file takes a while, and clients must not wait for it.
  checkCertificateFile();
  try {
    openSocket(p);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log_, e, "Listener Start");
    startError_ = std::current_exception();
    failed_ = true;
    return;
  }
  limitConnections();
  startThreads();
  ASX_LOG(*log_, 7, fmt::format("LDAP{} listener started on port {}.", tls_ ? "S" : "", p));
  started_ = true;  // after its line: whoever sees it started finds the line in the log

  while (!stop_) {
    if (waitForClients()) acceptBurst();
    std::lock_guard<std::mutex> g(follow_->lock);
    removeEnded();
    checkDeadlines();
  }
  stopConnections();
  std::lock_guard<std::mutex> g(follow_->lock);
  removeEnded();
  ASX_LOG(*log_, 7, "Thread LDAPListener terminated on request.");
}

// The steps of run() log as run().
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "run"

void LDAPListener::openSocket(int p) {
  if (p < 1 || p > 65535) throw Error(fmt::format("Invalid LDAP listener port {}", p));
  const sockaddr_in a = TcpSocket::listenAddress(config_->listenerInterface, p);
  // Non-blocking: the accept loop takes clients until none is left waiting.
  listenFd_ = std::make_shared<const UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int fd = listenFd_->get();
  if (fd < 0) throw Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setAcceptedSocketOptions();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw Error(fmt::format("Cannot bind port {}: {}", p, std::strerror(errno)));
  if (::listen(fd, ListenerLimits::listenBacklog()) != 0) throw Error(std::string("listen: ") + std::strerror(errno));
}

void LDAPListener::limitConnections() {
  const uint64_t fileLimit = ListenerLimits::fileLimit();
  // With both ports listening, each has half of what the descriptors allow.
  const uint32_t ports = (config_->listenerMode & 3) == 3 ? 2 : 1;
  connectionLimit_ = ListenerLimits::effectiveConnectionLimit(config_->listenerMaxConnections, fileLimit,
                                                              ListenerLimits::openFileCount(), kFilesPerClient * ports);
  if (connectionLimit_ < config_->listenerMaxConnections)
    ASX_LOG(*log_, 3,
            fmt::format("LDAP{} listener: listenerMaxConnections {} lowered to {}: the process may open {} files",
                        tls_ ? "S" : "", config_->listenerMaxConnections, connectionLimit_, fileLimit));
}

void LDAPListener::startThreads() {
  {
    std::lock_guard<std::mutex> g(threadsLock_);
    threads_ = std::make_shared<KeptThreads>(threadLimit(connectionLimit_), kThreadIdleTime, [] {
      // OpenSSL's per-thread state (its random generator among it).
      OPENSSL_thread_stop();
    });
  }
  if (follow_->usable()) {
    std::lock_guard<std::mutex> g(follow_->lock);
    follow_->owner = this;
    follow_->listenFd = listenFd_;
    follow_->threads = threads_;
  }
}

void LDAPListener::acceptBurst() {
  // Several clients per pass: with a backlog of 10, a burst of clients
  // would otherwise see dropped SYNs and wait for their retransmission.
  for (int i = 0; i < kAcceptBurst && !stop_; ++i) {
    try {
      if (!accept()) break;
    } catch (const std::exception& e) {
      ASX_LOG_EXC(*log_, e, "Listener Accept");
    }
  }
}

void LDAPListener::stopConnections() {
  {
    std::lock_guard<std::mutex> g(follow_->lock);
    // From here on no connection thread takes a client or touches this
    // object; the socket closes when the last waiting thread has left it.
    follow_->owner = nullptr;
    follow_->listenFd.reset();
    listenFd_.reset();
    for (const auto& e : connections_) e.connection->requestStop();
  }
  // The stop wakes every blocked read; give the connections a moment to end
  // so that none outlives the gateway's shutdown by much.
  threads_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

bool LDAPListener::waitForClients() {
  const bool wakeable = wake_.valid();
  // Without connections there is no deadline to look at: only a client or a
  // stop wakes the thread (without the wake descriptor, the period does).
  int ms = wakeable ? -1 : static_cast<int>(kDeadlinePeriod.count());
  bool socketTaken = false;
  {
    std::lock_guard<std::mutex> g(follow_->lock);
    if (!connections_.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(nextDeadlineCheck_ - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kDeadlinePeriod.count()));
    }
    // While a connection thread waits on the socket it takes the next client:
    // the listener waits only for the last one to leave the socket again.
    socketTaken = follow_->waiting > 0;
  }
  pollfd fds[3];
  nfds_t n = 0;
  const nfds_t socketAt = socketTaken ? 3 : n;
  if (!socketTaken) fds[n++] = {listenFd_->get(), POLLIN, 0};
  if (wakeable) fds[n++] = {wake_.fd(), POLLIN, 0};
  const nfds_t handBackAt = n;
  if (follow_->usable()) fds[n++] = {follow_->handBack.fd(), POLLIN, 0};
  if (::poll(fds, n, ms) <= 0) return false;
  if (handBackAt < n && (fds[handBackAt].revents & POLLIN)) follow_->handBack.drain();
  return socketAt < n && (fds[socketAt].revents & POLLIN);
}

void LDAPListener::removeEnded() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->connection->running) {
      ++it;
      continue;
    }
    const auto count = perAddress_.find(it->address);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    it = connections_.erase(it);
  }
}

std::unique_ptr<LDAPBackEnd> LDAPListener::backEndFor(const std::string& peer) const {
  if (config_->mode == 0) return std::make_unique<ServerStandalone>(config_, log_, peer);
  if (config_->mode == 3) return std::make_unique<ServerLDIF>(config_, log_, ServerLDIF::directory());
  return std::make_unique<RootDseBackEnd>(config_, log_);
}

std::shared_ptr<ServerBase> LDAPListener::makeConnection(UniqueFd fd, const std::string& peer) const {
  if (config_->mode == 1) return std::make_shared<ServerPassthrough>(std::move(fd), peer, tls_, config_, log_);
  if (config_->mode == 2) return std::make_shared<ServerPassthroughDirect>(std::move(fd), peer, tls_, config_, log_);
  return std::make_shared<LDAPServerConnection>(std::move(fd), peer, tls_, config_, log_, backEndFor(peer));
}

void LDAPListener::setAcceptedSocketOptions() {
  // Set once on the listening socket, which every accepted one inherits them
  // from: three system calls fewer between a client's arrival and its thread.
  const uint64_t timeoutMs = uint64_t{config_->listenerTimeout} * 1000;
  const int ms = timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(timeoutMs);
  TcpSocket::setTimeouts(listenFd_->get(), ms, ms);
  // A search is answered in several writes (entries, then the done message):
  // without this the last one waits for the client's delayed acknowledgement.
  int one = 1;
  ::setsockopt(listenFd_->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool LDAPListener::accept() {
  // The peer's address comes with the connection, not from a getpeername call of its own.
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  UniqueFd fd(::accept4(listenFd_->get(), reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    // The client left before it was taken: the next one may be waiting.
    if (AcceptBackoff::transient(err)) return true;
    acceptFailed(err);
    return false;
  }
  std::lock_guard<std::mutex> g(follow_->lock);
  const std::shared_ptr<ServerBase> connection = registerClient(std::move(fd), from);
  if (!connection) return true;
  bool running = false;
  try {
    running = startConnection(connection);
  } catch (...) {
    connection->running = false;
    removeEnded();
    throw;
  }
  if (!running) {
    // Every kept thread is still busy with an ended connection's last steps:
    // the client is refused as one over the limit would be.
    connection->running = false;
    refuseUnstarted();
  }
  return true;
}

void LDAPListener::refuseUnstarted() {
  removeEnded();
  ++refusedSinceWarning_;
  warnRefused();
}

std::shared_ptr<ServerBase> LDAPListener::registerClient(UniqueFd fd, const sockaddr_in& from) {
  backoff_.succeeded(*log_);
  if (config_->mode > 3) throw Error(fmt::format("Unknown mode {}.", config_->mode));
  char text[INET_ADDRSTRLEN] = {};
  const std::string address = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) ? text : "";
  if (!makeRoom(address)) {
    fd = UniqueFd();
    ++refusedSinceWarning_;
    warnRefused();
    return nullptr;
  }
  const std::string peer = TcpSocket::endpointText(from);
  std::shared_ptr<ServerBase> connection =
      connectionFactory ? connectionFactory(std::move(fd), peer, tls_, config_, log_)
                        : makeConnection(std::move(fd), peer);
  if (!connection) return nullptr;
  connections_.push_back(Entry{connection, address});
  ++perAddress_[address];
  return connection;
}

void LDAPListener::acceptFailed(int err) {
  // Out of descriptors or memory: the pending client stays queued and would
  // fail again at once. Free a place and wait a little, longer each time.
  int delayMs = 0;
  {
    std::lock_guard<std::mutex> g(follow_->lock);
    delayMs = backoff_.failed(*log_, err);
    if (AcceptBackoff::outOfResources(err) && cutSilentest(nullptr)) {
      ++cutSinceWarning_;
      warnRefused();
    }
  }
  wake_.wait(delayMs);  // a stop request ends it
}

bool LDAPListener::startConnection(const std::shared_ptr<ServerBase>& connection) {
  // The job lets go of the connection once it has ended: its object (and
  // with it, for some kinds, the socket) must not live on while the thread
  // waits for the next client.
  // (An init-capture: a copy of the const reference would be const, and the move a copy.)
  return 0 != threads_->run([c = connection, follow = follow_]() mutable { serveAndFollow(follow, std::move(c)); });
}

namespace {

void serveOne(ServerBase& connection, const LogDispatcher& log) {
  try {
    connection.wThreadProc();
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "");
  }
  // The thread serves other clients next: no error of this one's TLS is left for them to read.
  ERR_clear_error();
  connection.running = false;
}

// A client accepted on socket once wait sees one; an invalid descriptor when
// the wait ends without one or accepting failed for want of descriptors or
// memory (the listener then frees a place and backs off).
UniqueFd acceptNext(const SocketWait& wait, int socket, std::chrono::steady_clock::time_point until,
                    sockaddr_in& from) {
  for (;;) {
    const Wait w = wait.wait(until);
    if (w == Wait::Again) continue;
    if (w == Wait::Leave) return UniqueFd();
    from = sockaddr_in{};
    socklen_t fromLength = sizeof from;
    UniqueFd fd(::accept4(socket, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC));
    if (fd.get() >= 0) return fd;
    const int err = errno;
    // Another thread took the client, or it left before it was taken.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || AcceptBackoff::transient(err)) continue;
    return UniqueFd();
  }
}

}  // namespace

void LDAPListener::serveAndFollow(const std::shared_ptr<Follow>& follow, std::shared_ptr<ServerBase> first) {
  Follow& f = *follow;
  serveOne(*first, *f.log);
  first.reset();
  std::optional<SocketWait> socketWait;  // made at the first wait, kept for the next ones
  for (;;) {
    std::shared_ptr<const UniqueFd> listenFd;
    std::shared_ptr<KeptThreads> threads;
    if (!f.arrive(socketWait, listenFd, threads)) return;
    // Waiting on the socket is no running connection.
    threads->pause();
    std::shared_ptr<ServerBase> next;
    if (!f.takeClient(*socketWait, listenFd->get(), next)) return;  // ends paused: the thread ends
    // A connection that outlives the stop must not keep the port open.
    listenFd.reset();
    if (!next) continue;  // refused: wait for the next one
    if (threads->resume() == 0) {
      // No room on the pool (or it stops): refused as the listener refuses
      // a client it cannot start, counted in the same report.
      f.refuse(*next);
      return;
    }
    serveOne(*next, *f.log);
    next.reset();
  }
}

bool LDAPListener::Follow::arrive(std::optional<SocketWait>& wait, std::shared_ptr<const UniqueFd>& socket,
                                  std::shared_ptr<KeptThreads>& pool) {
  std::lock_guard<std::mutex> g(lock);
  // Enough threads wait already: this one goes back to the pool's idle ones.
  if (!owner || waiting >= kMaxFollowers) return false;
  socket = listenFd;
  pool = threads;
  if (!wait) wait.emplace(socket->get(), stopped.fd());
  if (!wait->valid()) return false;
  if (++waiting == 1) handBack.signal();
  return true;
}

// The steps of serveAndFollow() log as serveAndFollow().
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "serveAndFollow"

bool LDAPListener::Follow::takeClient(const SocketWait& wait, int socket, std::shared_ptr<ServerBase>& next) {
  sockaddr_in from{};
  UniqueFd fd = acceptNext(wait, socket, std::chrono::steady_clock::now() + kThreadIdleTime, from);
  std::lock_guard<std::mutex> g(lock);
  leave();
  if (fd.get() < 0) return false;
  if (!owner) return false;  // stopping: the client is closed
  try {
    next = owner->registerClient(std::move(fd), from);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log, e, "Listener Accept");
  }
  return true;
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

void LDAPListener::Follow::refuse(ServerBase& connection) {
  connection.running = false;
  std::lock_guard<std::mutex> g(lock);
  if (owner) owner->refuseUnstarted();
}

}  // namespace asx

namespace asx {

bool LDAPListener::makeRoom(const std::string& address) {
  const uint32_t perAddress = config_->listenerMaxConnectionsPerAddress;
  auto uncut = [&](const std::string* of) {
    return static_cast<uint64_t>(std::count_if(connections_.begin(), connections_.end(), [&](const Entry& e) {
      return !e.cut && e.connection->running && (!of || e.address == *of);
    }));
  };
  auto ofAddress = [&] {
    const auto found = perAddress_.find(address);
    return found == perAddress_.end() ? 0u : found->second;
  };
  // Connections that ended since the last pass leave room.
  if (connections_.size() >= connectionLimit_ || (perAddress > 0 && ofAddress() >= perAddress)) removeEnded();
  if (perAddress > 0 && ofAddress() >= perAddress && uncut(&address) >= perAddress) {
    // One address may not take every place: its own silentest one makes room.
    if (!cutSilentest(&address)) return false;
    ++cutSinceWarning_;
    warnRefused();
  }
  if (connections_.size() < connectionLimit_ || uncut(nullptr) < connectionLimit_) return true;
  if (!cutSilentest(nullptr)) return false;
  ++cutSinceWarning_;
  warnRefused();
  return true;
}

bool LDAPListener::cutSilentest(const std::string* address) {
  const auto now = std::chrono::steady_clock::now();
  Entry* chosen = nullptr;
  std::optional<int64_t> most;
  for (auto& e : connections_) {
    if (e.cut || !e.connection->running || (address && e.address != *address)) continue;
    const std::optional<int64_t> silent = e.connection->silentMillis(now);
    // A connection that tells its silence is preferred; of the others, the oldest.
    if (!chosen || (silent && (!most || *silent > *most))) {
      chosen = &e;
      most = silent;
    }
  }
  if (!chosen) return false;
  chosen->cut = true;
  chosen->connection->requestStop();
  return true;
}

void LDAPListener::warnRefused() {
  // One warning per period, whatever the rate of refused or closed clients.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastRefusalWarning_ >= std::chrono::seconds(10)) {
    ASX_LOG(*log_, 3,
            fmt::format("LDAP{} listener serves {} connections, the most allowed: {} silent connection(s) closed "
                        "to make room, {} new connection(s) closed.",
                        tls_ ? "S" : "", connections_.size(), cutSinceWarning_, refusedSinceWarning_));
    lastRefusalWarning_ = now;
    refusedSinceWarning_ = 0;
    cutSinceWarning_ = 0;
  }
}

void LDAPListener::checkDeadlines() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextDeadlineCheck_) return;
  nextDeadlineCheck_ = now + kDeadlinePeriod;
  for (const auto& e : connections_) e.connection->checkDeadline(now);
}

void LDAPListener::checkCertificateFile() const {
  // Both ports may need the certificate (LDAPS, StartTLS); a broken file is
  // better told now than at the first client's handshake.
  try {
    serverContext(*config_);
  } catch (const std::exception& e) {
    ASX_LOG(*log_, 3,
            fmt::format("The certificate file of the LDAP{} listener cannot be used, TLS handshakes will fail: {}",
                        tls_ ? "S" : "", e.what()));
  }
}

std::unique_ptr<ByteStream> LDAPListener::openClientStream(const NaxLGW::Config& config, const LogDispatcher& log,
                                                          int fd, bool tls) {
  if (!tls) return std::make_unique<FdByteStream>(fd);
  const int dupFd = ::dup(fd);
  if (dupFd < 0) return nullptr;
  return performHandshake(config, log, dupFd, true,
                          std::chrono::steady_clock::now() + std::chrono::seconds(config.listenerHandshakeTimeout));
}

std::unique_ptr<ByteStream> LDAPListener::performHandshake(const NaxLGW::Config& config, const LogDispatcher& log,
                                                           int fd, bool tls,
                                                           std::chrono::steady_clock::time_point deadline) {
  if (!tls) {
    struct OwnedFdStream : FdByteStream {
      UniqueFd owned;
      explicit OwnedFdStream(int f) : FdByteStream(f), owned(f) {}
    };
    return std::make_unique<OwnedFdStream>(fd);
  }
  UniqueFd owned(fd);
  try {
    const std::shared_ptr<TlsContext> ctx = serverContext(config);
    ASX_LOG(log, 7, "Performing SSL handshake...");
    auto stream = TlsStream::accept(owned.release(), ctx, deadline);
    ASX_LOG(log, 7, "SSL handshake done.");
    return stream;
  } catch (const std::exception& e) {
    ASX_LOG(log, 3, fmt::format("SSL handshake failed: {} ()", e.what()));
    return nullptr;
  }
}

namespace {

// The certificate with the context made of it: the context's settings point into the bundle.
struct LdapServerContext {
  Pkcs12Bundle bundle;
  std::shared_ptr<TlsContext> ctx;
};
ServerContextCache<LdapServerContext> contextCache;

}  // namespace

std::shared_ptr<TlsContext> LDAPListener::serverContext(const NaxLGW::Config& config) {
  const std::string key = ServerContextCache<LdapServerContext>::keyOf(
      {config.listenerPkcs12Name},
      fmt::format("{}\n{}", config.enabledSslProtocolsLDAPServer, config.listenerPkcs12Password));
  return contextCache
      .get(key,
           [&] {
             auto built = std::make_shared<LdapServerContext>();
             built->bundle = Pkcs12Bundle::load(config.listenerPkcs12Name, config.listenerPkcs12Password);
             TlsSettings settings;
             settings.certificate = built->bundle.certificate();
             settings.privateKey = built->bundle.privateKey();
             settings.versions = config.enabledSslProtocolsLDAPServer;
             settings.requirePeerCertificate = false;
             built->ctx = TlsContext::server(std::move(settings));
             // No client certificate is asked for; one offered is not looked at.
             SSL_CTX_set_verify(built->ctx->get(), SSL_VERIFY_NONE, nullptr);
             return std::shared_ptr<const LdapServerContext>(std::move(built));
           })
      ->ctx;
}

bool LDAPListener::isSocketDisconnected(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  const int r = ::poll(&pfd, 1, 0);
  if (r < 0) return true;
  if (r == 0) return false;
  if (pfd.revents & (POLLERR | POLLNVAL)) return true;
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool LDAPListener::exHandler(const std::exception& e, int fd, const LogDispatcher& log, std::atomic<bool>& running) {
  try {
    if (isSocketDisconnected(fd)) {
      ASX_LOG(log, 7, "Client disconnected.");
      running = false;
      return true;
    }
    const std::optional<int> state = TcpConnectionTable::stateOf(fd);
    if (!state) return false;
    if (*state == TcpConnectionTable::kEstablished) {
      ASX_LOG(log, 3, "Exception: " + describeException(e));
      return false;
    }
    ASX_LOG(log, 3, fmt::format("Exception: {}, State: {}", e.what(), TcpConnectionTable::stateName(*state)));
    running = false;
    return true;
  } catch (const std::exception& e2) {
    ASX_LOG(log, 3, fmt::format("Exception: {}, Exception2: {}", e.what(), e2.what()));
    return false;
  }
}

}  // namespace asx
