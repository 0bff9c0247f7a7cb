#include "radiusgw/RadiusListener.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/util/Error.h"
#include "radiusgw/RadiusPacket.h"

namespace asx {

namespace {

constexpr size_t kMaxDatagram = 65536;

}  // namespace

RadiusListener::RadiusListener(std::shared_ptr<const LogDispatcher> log,
                               std::shared_ptr<const NaxRadiusGateway::Config> config, bool auth, uint32_t port,
                               std::shared_ptr<KeptThreads> workers, std::chrono::milliseconds bindRetryDelay,
                               NaxRadiusGateway::StateCache::Limits stateLimits)
    : log_(std::move(log)),
      config_(std::move(config)),
      auth_(auth),
      port_(port),
      workers_(std::move(workers)),
      bindRetryDelay_(bindRetryDelay),
      stateCache_(std::make_shared<NaxRadiusGateway::StateCache>(log_, stateLimits)),
      replyTimer_(std::make_shared<RadiusReplyTimer>(log_)) {}

std::shared_ptr<KeptThreads> RadiusListener::makeRequestThreads() {
  return std::make_shared<KeptThreads>(0, kIdleKeep, [] { OPENSSL_thread_stop(); });
}

RadiusListener::~RadiusListener() {
  requestStop();
  join();
}

void RadiusListener::requestStop() {
  stop_ = true;
  // Ends a receive that waits: on Linux a shut-down UDP socket wakes its
  // readers, whose receive then returns 0 (and so does every later one once
  // the queue is empty). Only receiving ends: workers still answer through it.
  std::lock_guard<std::mutex> guard(socketLock_);
  if (socket_) ::shutdown(socket_->get(), SHUT_RD);
}

void RadiusListener::start() {
  thread_ = std::thread([this] { run(); });
}

void RadiusListener::join() {
  if (thread_.joinable()) thread_.join();
}

void RadiusListener::run() {
  if (!bind()) return;
  std::vector<uint8_t> buffer(kMaxDatagram);
  auto nextExpiry = std::chrono::steady_clock::now() + kExpiryInterval;
  bool ticking = true;   // as bind set the socket
  bool received = false;  // since the last expiry
  while (!stop_) {
    if (receiveOne(*socket_, buffer)) received = true;
    const auto now = std::chrono::steady_clock::now();
    // A conversation that the client abandons holds memory (a TLS engine for
    // EAP-TTLS) until it is dropped: do not wait for the next lookup.
    if (now >= nextExpiry) {
      stateCache_->expire();
      nextExpiry = now + kExpiryInterval;
      // A worker may still add a conversation: idle only once none runs and none waits.
      const bool busy = received || stateCache_->size() > 0 || workers_->running() > 0;
      received = false;
      if (busy != ticking) setTicking(*socket_, ticking = busy);
    } else if (received && !ticking) {
      setTicking(*socket_, ticking = true);
    }
  }
  ASX_LOG(*log_, 7, "Thread RadiusListener terminated on request.");
  std::lock_guard<std::mutex> guard(socketLock_);
  socket_.reset();
}

void RadiusListener::setTicking(const UniqueFd& socket, bool ticking) {
  TcpSocket::setTimeouts(socket.get(), ticking ? static_cast<int>(kExpiryInterval.count()) : 0, 0);
}

bool RadiusListener::bind() {
  const LogDispatcher& log = *log_;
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
    a = TcpSocket::listenAddress(config_->listenerInterface, port_);
  } catch (const Error& e) {
    return fail(e, "Listener Start");
  }

  for (int failures = 0;; ++failures) {
    std::string reason;
    auto socket = std::make_shared<UniqueFd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket->get() < 0) {
      reason = fmt::format("Cannot create a UDP socket: {}", std::strerror(errno));
    } else {
      setTicking(*socket, true);
      // Exclusive use of the port: a second listener on it must fail.
      int off = 0;
      ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
      // Room for a burst while this thread waits for a processor: a full
      // receive queue drops real requests together with a flood's.
      int queue = kReceiveBuffer;
      ::setsockopt(socket->get(), SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
      if (::bind(socket->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        {
          std::lock_guard<std::mutex> guard(socketLock_);
          socket_ = std::move(socket);
        }  // a stop asked for before finds stop_ set, one after finds the socket
        ASX_LOG(log, 7, fmt::format("UDP listener for {} started on port {} ({}).", kindName(), port_, failures));
        started_ = true;  // after its line: whoever sees it started finds the line in the log
        return true;
      }
      const int err = errno;
      reason = fmt::format("Cannot bind UDP port {}: {}", port_, std::strerror(err));
      if (err == EADDRINUSE) return fail(Error(reason), "Listener Start failed: AddressAlreadyInUse");
    }
    if (failures + 1 >= kBindAttempts || stop_) return fail(Error(reason), "Listener Start");
    const auto until = std::chrono::steady_clock::now() + bindRetryDelay_;
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool RadiusListener::receiveOne(const UniqueFd& socket, std::vector<uint8_t>& buffer) {
  const LogDispatcher& log = *log_;
  RadiusRequest request;
  try {
    socklen_t len = sizeof request.client;
    const ssize_t n = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&request.client), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;  // time-out: expiry, stop flag
      ASX_LOG_EXC(log, Error(fmt::format("recvfrom: {}", std::strerror(errno))), "Listener");
      return false;
    }
    if (n == 0 && stop_) return false;  // woken by requestStop (an empty datagram otherwise)
    request.arrival = std::chrono::system_clock::now();
    request.datagram.assign(buffer.begin(), buffer.begin() + n);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Listener2");
    return false;
  }
  try {
    if (config_->mode > 2) throw Error(fmt::format("No worker for mode {}", config_->mode));
    if (dropUnsigned(request)) return true;
    request.auth = auth_;
    request.config = config_;
    request.log = log_;
    request.socket = socket_;
    request.stateCache = stateCache_;
    request.duplicates = duplicates_;
    request.replyTimer = replyTimer_;
    // The sender's text only for the rare lines that name it.
    const sockaddr_in from = request.client;
    const size_t size = request.datagram.size();
    std::function<void()> body = makeWorker ? makeWorker(std::move(request)) : nullptr;
    if (!body) {
      ASX_LOG(log, 7, fmt::format("Datagram of {} bytes from {} dropped: no worker.", size, TcpSocket::endpointText(from)));
      return true;
    }
    const size_t limit = config_->maxWorkers == 0 ? 1 : config_->maxWorkers;
    const size_t active = workers_->run(std::move(body), limit);
    if (active == 0) {
      warnDropped(from);
      return true;
    }
    ASX_LOG(log, 5, fmt::format("activeThreads: {}", active));
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "Listener Receive");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool RadiusListener::dropUnsigned(const RadiusRequest& request) {
  if (!auth_ || config_->requireMessageAuthenticator == 0) return false;
  // What does not parse, or is no Access-Request, the worker reports as such.
  const NaxRadius::RadiusPacket packet(request.datagram);
  if (!packet.Valid() || packet.code() != NaxRadius::RadiusCode::ACCESS_REQUEST) return false;
  const bool present = packet.hasMessageAuthenticator();
  if (present && packet.verifyMessageAuthenticator(config_->sharedSecret)) return false;
  const std::string from = TcpSocket::endpointText(request.client);
  warnRefused(present ? 1 : 0, present ? "Message-Authenticator of the request from " + from + " does not match: discarded"
                                       : "Request without a Message-Authenticator from " + from + " discarded");
  return true;
}

void RadiusListener::warnRefused(size_t kind, const std::string& line) {
  Refusals& r = refused_[kind];
  const auto now = std::chrono::steady_clock::now();
  if (now - r.lastLine < std::chrono::seconds(10)) {
    ++r.since;
    return;
  }
  ASX_LOG(*log_, 3, r.since == 0 ? line : fmt::format("{} ({} more such since the last line)", line, r.since));
  r.since = 0;
  r.lastLine = now;
}

void RadiusListener::warnDropped(const sockaddr_in& from) {
  ++dropped_;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDropWarning_ < std::chrono::seconds(10)) return;
  ASX_LOG(*log_, 3,
          fmt::format("{} request threads are running: {} datagram(s) dropped since the last warning, the latest from {}",
                      config_->maxWorkers, dropped_, TcpSocket::endpointText(from)));
  dropped_ = 0;
  lastDropWarning_ = now;
}

}  // namespace asx
