#include "radiusgw/RadiusListener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/util/Error.h"
#include "radiusgw/RadiusPacket.h"

namespace asx {

namespace {

constexpr size_t kMaxDatagram = 65536;

}  // namespace

// What the listener's thread and its request threads share. The request
// threads hold it (and the socket) as long as they run, also after the
// listener ended.
struct RadiusListener::Shared {
  Shared(std::shared_ptr<const LogDispatcher> l, std::shared_ptr<const NaxRadiusGateway::Config> c, bool a,
         std::shared_ptr<KeptThreads> w, NaxRadiusGateway::StateCache::Limits stateLimits)
      : log(std::move(l)),
        config(std::move(c)),
        auth(a),
        workers(std::move(w)),
        stateCache(std::make_shared<NaxRadiusGateway::StateCache>(log, stateLimits)),
        replyTimer(std::make_shared<RadiusReplyTimer>(log)) {}

  const std::shared_ptr<const LogDispatcher> log;
  const std::shared_ptr<const NaxRadiusGateway::Config> config;
  const bool auth;
  const std::shared_ptr<KeptThreads> workers;
  const std::shared_ptr<NaxRadiusGateway::StateCache> stateCache;
  const std::shared_ptr<NaxRadiusGateway::RadiusDuplicateCache> duplicates =
      std::make_shared<NaxRadiusGateway::RadiusDuplicateCache>();
  const std::shared_ptr<RadiusReplyTimer> replyTimer;
  WorkerFactory makeWorker;  // set before the first datagram, then only read
  std::atomic<bool> stop{false};

  // Set and reset by the listener's thread; requestStop reads it: under socketLock.
  std::shared_ptr<const UniqueFd> socket;
  std::mutex socketLock;

  // Request threads on the socket, under lock.
  std::mutex lock;
  std::condition_variable listenerWake;  // none waits on the socket any more, the stop, or a datagram while asleep
  size_t waiting = 0;                    // request threads blocked in their receive
  size_t receiving = 0;                  // request threads in their receive loop (waiting or working)
  size_t starting = 0;                   // spare request threads started and not yet waiting
  bool listenerAsleep = false;           // the listener sleeps without expiry passes

  // Warnings of the listener and its request threads, under warnLock.
  std::mutex warnLock;
  uint64_t dropped = 0;  // datagrams dropped at the worker bound since the last warning
  std::chrono::steady_clock::time_point lastDropWarning{};
  struct Refusals {
    uint64_t since = 0;  // refused since the last line about them
    std::chrono::steady_clock::time_point lastLine{};
  };
  Refusals refused[2];

  size_t limit() const { return config->maxWorkers == 0 ? 1 : config->maxWorkers; }

  enum class Received { Datagram, Nothing, Stopped };
  // One datagram from the socket into request (client, arrival, octets);
  // flags: MSG_DONTWAIT, or 0 to wait up to the socket's time-out.
  Received receive(int fd, uint8_t* buffer, RadiusRequest& request, int flags);
  // Fills what every worker gets; false when the datagram is dropped here
  // (unsigned). Throws for a mode without workers.
  bool prepare(RadiusRequest& request, const std::shared_ptr<const UniqueFd>& on);
  // The worker's body, or null when there is none (logged).
  std::function<void()> worker(RadiusRequest request);
  // The body of a request thread after its first worker: receives and runs
  // the next datagrams itself until kIdleKeep passes without one, or the stop.
  // spare: started by the listener without a datagram (counted in starting).
  static void receiveLoop(const std::shared_ptr<Shared>& self, const std::shared_ptr<const UniqueFd>& on,
                          bool spare = false);
  // Runs one datagram received on a request thread; false when it was dropped.
  bool runHere(RadiusRequest request, const std::shared_ptr<const UniqueFd>& on);
  // With requireMessageAuthenticator on the authentication port: true for an
  // Access-Request without a Message-Authenticator that verifies, dropped
  // here. A flood from a sender without the secret then costs one check per
  // datagram, no worker, and one log line per 10 seconds.
  bool dropUnsigned(const RadiusRequest& request);
  // kind: 0 without a Message-Authenticator, 1 with one that does not match.
  void warnRefused(size_t kind, const std::string& line);
  // At the worker bound: counts the datagram and warns at most every 10 seconds.
  void warnDropped(const sockaddr_in& from);
};

RadiusListener::RadiusListener(std::shared_ptr<const LogDispatcher> log,
                               std::shared_ptr<const NaxRadiusGateway::Config> config, bool auth, uint32_t port,
                               std::shared_ptr<KeptThreads> workers, std::chrono::milliseconds bindRetryDelay,
                               NaxRadiusGateway::StateCache::Limits stateLimits)
    : auth_(auth),
      port_(port),
      bindRetryDelay_(bindRetryDelay),
      shared_(std::make_shared<Shared>(std::move(log), std::move(config), auth, std::move(workers), stateLimits)) {}

std::shared_ptr<KeptThreads> RadiusListener::makeRequestThreads() {
  return std::make_shared<KeptThreads>(0, kIdleKeep, [] { OPENSSL_thread_stop(); });
}

RadiusListener::~RadiusListener() {
  requestStop();
  join();
}

bool RadiusListener::stopRequested() const { return shared_->stop; }

const std::shared_ptr<NaxRadiusGateway::StateCache>& RadiusListener::stateCache() const {
  return shared_->stateCache;
}

size_t RadiusListener::replyTimerPending() const { return shared_->replyTimer->pending(); }

size_t RadiusListener::threadsWaiting() const {
  std::lock_guard<std::mutex> g(shared_->lock);
  return shared_->waiting;
}

void RadiusListener::requestStop() {
  Shared& sh = *shared_;
  sh.stop = true;
  {
    // Ends every receive that waits: on Linux a shut-down UDP socket wakes its
    // readers, whose receive then returns 0 (and so does every later one once
    // the queue is empty). Only receiving ends: workers still answer through it.
    std::lock_guard<std::mutex> guard(sh.socketLock);
    if (sh.socket) ::shutdown(sh.socket->get(), SHUT_RD);
  }
  std::lock_guard<std::mutex> g(sh.lock);
  sh.listenerWake.notify_all();
}

void RadiusListener::start() {
  thread_ = std::thread([this] { run(); });
}

void RadiusListener::join() {
  if (thread_.joinable()) thread_.join();
}

void RadiusListener::run() {
  Shared& sh = *shared_;
  sh.makeWorker = makeWorker;
  if (!bind()) return;
  std::vector<uint8_t> buffer(kMaxDatagram);
  auto nextExpiry = std::chrono::steady_clock::now() + kExpiryInterval;
  bool received = false;  // by this thread since the last expiry
  while (!sh.stop) {
    bool receiversWait;
    {
      std::lock_guard<std::mutex> g(sh.lock);
      receiversWait = sh.waiting + sh.starting > 0;
    }
    if (receiversWait) {
      waitWhileReceiversWait(received || sh.stateCache->size() > 0 || sh.workers->running() > 0, nextExpiry);
    } else if (!startSpare() && receiveOne(buffer)) {
      received = true;
    }
    const auto now = std::chrono::steady_clock::now();
    // A conversation that the client abandons holds memory (a TLS engine for
    // EAP-TTLS) until it is dropped: do not wait for the next lookup.
    if (now >= nextExpiry) {
      sh.stateCache->expire();
      nextExpiry = now + kExpiryInterval;
      // A worker may still add a conversation: idle only once none runs and
      // none waits. A request thread on the socket needs the time-out to end.
      bool busy = received || sh.stateCache->size() > 0 || sh.workers->running() > 0;
      if (!busy) {
        // After running(): a job counts itself as receiving before it leaves running().
        std::lock_guard<std::mutex> g(sh.lock);
        busy = sh.receiving > 0;
      }
      received = false;
      if (busy != ticking_) setTicking(busy);
    }
  }
  ASX_LOG(*sh.log, 7, "Thread RadiusListener terminated on request.");
  std::lock_guard<std::mutex> guard(sh.socketLock);
  sh.socket.reset();
}

bool RadiusListener::startSpare() {
  Shared& sh = *shared_;
  {
    std::lock_guard<std::mutex> g(sh.lock);
    // Only while request threads work: when the last one left, the traffic went.
    if (sh.stop || sh.receiving == 0 || sh.waiting + sh.starting > 0) return false;
  }
  if (sh.workers->threadCount() - sh.workers->idleCount() >= sh.limit()) return false;
  {
    std::lock_guard<std::mutex> g(sh.lock);
    ++sh.starting;
  }
  size_t started = 0;
  try {
    started = sh.workers->run([shared = shared_, socket = sh.socket] { Shared::receiveLoop(shared, socket, true); },
                              sh.limit());
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*sh.log, e, "Listener Receive");
  }
  if (started == 0) {
    std::lock_guard<std::mutex> g(sh.lock);
    --sh.starting;
  }
  return started != 0;
}

void RadiusListener::waitWhileReceiversWait(bool busy, std::chrono::steady_clock::time_point nextExpiry) {
  Shared& sh = *shared_;
  std::unique_lock<std::mutex> g(sh.lock);
  auto done = [&] { return sh.stop || sh.waiting + sh.starting == 0 || (!busy && !sh.listenerAsleep); };
  if (busy) {
    sh.listenerWake.wait_until(g, nextExpiry, done);
    return;
  }
  // Nothing to expire until a request thread takes a datagram: it wakes this one.
  sh.listenerAsleep = true;
  sh.listenerWake.wait(g, done);
  sh.listenerAsleep = false;
}

void RadiusListener::setTicking(bool ticking) {
  ticking_ = ticking;
  std::lock_guard<std::mutex> guard(shared_->socketLock);
  if (shared_->socket)
    TcpSocket::setTimeouts(shared_->socket->get(), ticking ? static_cast<int>(kExpiryInterval.count()) : 0, 0);
}

bool RadiusListener::bind() {
  Shared& sh = *shared_;
  const LogDispatcher& log = *sh.log;
  auto fail = [&](const Error& e, const char* text) {
    ASX_LOG_EXC(log, e, text);
    startError_ = std::make_exception_ptr(e);
    failed_ = true;
    return false;
  };
  // A port number that cannot be bound never will be: no retry.
  if (port_ < 1 || port_ > 65535)
    return fail(Error(fmt::format("Invalid RADIUS listener port {}", port_)), "Listener Start");
  sockaddr_in a{};
  try {
    a = TcpSocket::listenAddress(sh.config->listenerInterface, port_);
  } catch (const Error& e) {
    return fail(e, "Listener Start");
  }

  for (int failures = 0;; ++failures) {
    std::string reason;
    auto socket = std::make_shared<UniqueFd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket->get() < 0) {
      reason = fmt::format("Cannot create a UDP socket: {}", std::strerror(errno));
    } else {
      TcpSocket::setTimeouts(socket->get(), static_cast<int>(kExpiryInterval.count()), 0);
      ticking_ = true;
      // Exclusive use of the port: a second listener on it must fail.
      int off = 0;
      ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
      // Room for a burst while no thread is free to receive: a full receive
      // queue drops real requests together with a flood's.
      int queue = kReceiveBuffer;
      ::setsockopt(socket->get(), SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
      if (::bind(socket->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        {
          std::lock_guard<std::mutex> guard(sh.socketLock);
          sh.socket = std::move(socket);
        }  // a stop asked for before finds the stop flag set, one after finds the socket
        ASX_LOG(log, 7, fmt::format("UDP listener for {} started on port {} ({}).", kindName(), port_, failures));
        started_ = true;  // after its line: whoever sees it started finds the line in the log
        return true;
      }
      const int err = errno;
      reason = fmt::format("Cannot bind UDP port {}: {}", port_, std::strerror(err));
      if (err == EADDRINUSE) return fail(Error(reason), "Listener Start failed: AddressAlreadyInUse");
    }
    if (failures + 1 >= kBindAttempts || sh.stop) return fail(Error(reason), "Listener Start");
    const auto until = std::chrono::steady_clock::now() + bindRetryDelay_;
    while (!sh.stop && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RadiusListener::Shared::Received RadiusListener::Shared::receive(int fd, uint8_t* buffer, RadiusRequest& request,
                                                                 int flags) {
  try {
    socklen_t len = sizeof request.client;
    const ssize_t n =
        ::recvfrom(fd, buffer, kMaxDatagram, flags, reinterpret_cast<sockaddr*>(&request.client), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Received::Nothing;  // time-out
      ASX_LOG_EXC(*log, Error(fmt::format("recvfrom: {}", std::strerror(errno))), "Listener");
      return Received::Nothing;
    }
    if (n == 0 && stop) return Received::Stopped;  // woken by requestStop (an empty datagram otherwise)
    request.arrival = std::chrono::system_clock::now();
    request.datagram.assign(buffer, buffer + n);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log, e, "Listener2");
    return Received::Nothing;
  }
  return Received::Datagram;
}

bool RadiusListener::Shared::prepare(RadiusRequest& request, const std::shared_ptr<const UniqueFd>& on) {
  if (config->mode > 2) throw Error(fmt::format("No worker for mode {}", config->mode));
  if (dropUnsigned(request)) return false;
  request.auth = auth;
  request.config = config;
  request.log = log;
  request.socket = on;
  request.stateCache = stateCache;
  request.duplicates = duplicates;
  request.replyTimer = replyTimer;
  return true;
}

std::function<void()> RadiusListener::Shared::worker(RadiusRequest request) {
  // The sender's text only for the rare lines that name it.
  const sockaddr_in from = request.client;
  const size_t size = request.datagram.size();
  std::function<void()> body = makeWorker ? makeWorker(std::move(request)) : nullptr;
  if (!body)
    ASX_LOG(*log, 7,
            fmt::format("Datagram of {} bytes from {} dropped: no worker.", size, TcpSocket::endpointText(from)));
  return body;
}

bool RadiusListener::receiveOne(std::vector<uint8_t>& buffer) {
  Shared& sh = *shared_;
  const LogDispatcher& log = *sh.log;
  std::shared_ptr<const UniqueFd> socket = sh.socket;  // only this thread resets it
  // Waits without taking the datagram: a request thread that came back to
  // the socket meanwhile gets it (the kernel wakes it too), and this thread
  // takes one only while none waits there, so that threads are made only
  // when every one is busy.
  pollfd ready{socket->get(), POLLIN, 0};
  if (::poll(&ready, 1, ticking_ ? static_cast<int>(kExpiryInterval.count()) : -1) <= 0) return false;
  {
    std::lock_guard<std::mutex> g(sh.lock);
    if (sh.waiting > 0 && !sh.stop) return false;
  }
  RadiusRequest request;
  const Shared::Received r = sh.receive(socket->get(), buffer.data(), request, MSG_DONTWAIT);
  if (r != Shared::Received::Datagram) return false;
  // The request thread started below may wait on the socket: its receive
  // must end by itself to let the thread end when datagrams stop.
  if (!ticking_) setTicking(true);
  try {
    if (!sh.prepare(request, socket)) return true;
    const sockaddr_in from = request.client;
    // No thread beyond the bound: every one allowed exists, busy or on its
    // way back to the socket, where it receives the next datagrams.
    if (sh.workers->threadCount() - sh.workers->idleCount() >= sh.limit()) {
      sh.warnDropped(from);
      return true;
    }
    std::function<void()> body = sh.worker(std::move(request));
    if (!body) return true;
    const size_t active = sh.workers->run(
        [shared = shared_, body = std::move(body), socket]() mutable {
          body();
          body = nullptr;  // what the worker held goes before the wait
          Shared::receiveLoop(shared, socket);
        },
        sh.limit());
    if (active == 0) {
      sh.warnDropped(from);
      return true;
    }
    ASX_LOG(log, 5, fmt::format("activeThreads: {}", active));
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Listener Receive");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void RadiusListener::Shared::receiveLoop(const std::shared_ptr<Shared>& self, const std::shared_ptr<const UniqueFd>& on,
                                         bool spare) {
  Shared& sh = *self;
  {
    std::lock_guard<std::mutex> g(sh.lock);
    ++sh.receiving;
  }
  // Not zeroed: only what a datagram writes is touched.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kMaxDatagram);
  auto lastWork = std::chrono::steady_clock::now();
  for (;;) {
    // Waiting on the socket is no running request: the bound counts only work.
    sh.workers->pause();
    RadiusRequest request;
    {
      std::lock_guard<std::mutex> g(sh.lock);
      ++sh.waiting;
      if (spare) --sh.starting;
      spare = false;
    }
    const Received r = sh.stop ? Received::Stopped : sh.receive(on->get(), buffer.get(), request, 0);
    const auto now = std::chrono::steady_clock::now();
    const bool leave = r == Received::Stopped || sh.stop || (r == Received::Nothing && now - lastWork >= kIdleKeep);
    {
      std::lock_guard<std::mutex> g(sh.lock);
      --sh.waiting;
      if (leave) --sh.receiving;
      // The listener receives while no request thread does, and passes
      // expiries while requests run.
      if ((r == Received::Datagram || leave) && (sh.waiting + sh.starting == 0 || sh.listenerAsleep)) {
        sh.listenerAsleep = false;
        sh.listenerWake.notify_all();
      }
    }
    if (leave) return;  // ends paused: the thread ends
    if (r != Received::Datagram) continue;
    if (sh.runHere(std::move(request), on)) lastWork = std::chrono::steady_clock::now();
  }
}

bool RadiusListener::Shared::runHere(RadiusRequest request, const std::shared_ptr<const UniqueFd>& on) {
  try {
    if (!prepare(request, on)) return false;
    const sockaddr_in from = request.client;
    std::function<void()> body = worker(std::move(request));
    if (!body) return false;
    const size_t active = workers->resume(limit());
    if (active == 0) {
      warnDropped(from);
      return false;
    }
    ASX_LOG(*log, 5, fmt::format("activeThreads: {}", active));
    try {
      body();
    } catch (...) {
      // A worker reports its own failures.
    }
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log, e, "Listener Receive");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
  }
  return true;
}

bool RadiusListener::Shared::dropUnsigned(const RadiusRequest& request) {
  if (!auth || config->requireMessageAuthenticator == 0) return false;
  // What does not parse, or is no Access-Request, the worker reports as such.
  const NaxRadius::RadiusPacket packet(request.datagram);
  if (!packet.Valid() || packet.code() != NaxRadius::RadiusCode::ACCESS_REQUEST) return false;
  const bool present = packet.hasMessageAuthenticator();
  if (present && packet.verifyMessageAuthenticator(config->sharedSecret)) return false;
  const std::string from = TcpSocket::endpointText(request.client);
  warnRefused(present ? 1 : 0, present ? "Message-Authenticator of the request from " + from + " does not match: discarded"
                                       : "Request without a Message-Authenticator from " + from + " discarded");
  return true;
}

void RadiusListener::Shared::warnRefused(size_t kind, const std::string& line) {
  std::lock_guard<std::mutex> g(warnLock);
  Refusals& r = refused[kind];
  const auto now = std::chrono::steady_clock::now();
  if (now - r.lastLine < std::chrono::seconds(10)) {
    ++r.since;
    return;
  }
  ASX_LOG(*log, 3, r.since == 0 ? line : fmt::format("{} ({} more such since the last line)", line, r.since));
  r.since = 0;
  r.lastLine = now;
}

void RadiusListener::Shared::warnDropped(const sockaddr_in& from) {
  std::lock_guard<std::mutex> g(warnLock);
  ++dropped;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDropWarning < std::chrono::seconds(10)) return;
  ASX_LOG(*log, 3,
          fmt::format("{} request threads are running: {} datagram(s) dropped since the last warning, the latest from {}",
                      config->maxWorkers, dropped, TcpSocket::endpointText(from)));
  dropped = 0;
  lastDropWarning = now;
}

}  // namespace asx
