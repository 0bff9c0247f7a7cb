#include "proxy/service/APXListener.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/util/Error.h"
#include "common/util/FileStamp.h"
#include "common/tls/ListenerLimits.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/ServerContextCache.h"
#include "common/util/StringHelper.h"
#include "common/tls/TcpSocket.h"
#include "proxy/service/ClientConnection.h"

namespace asx {

std::atomic<int32_t> APXListener::connectionCounter_{0};

namespace {

constexpr auto kLimitReportInterval = std::chrono::seconds(10);
// Connections taken per wake at most, so that a stop request or a due limit
// report waits for no flood.
constexpr int kAcceptBatch = 64;
constexpr auto kWorkersEndWait = std::chrono::seconds(10);
constexpr auto kIdleKeep = std::chrono::seconds(5);
// Idle threads end as soon as they are told to; this only bounds the wait.
constexpr auto kIdleThreadsEndWait = std::chrono::seconds(2);

}  // namespace

int APXListenerSettings::rcvTimeoutMs() const {
  const uint32_t seconds = rcvTimeout == 0 ? kDefaultRcvTimeout : std::min(rcvTimeout, kMaxRcvTimeout);
  return static_cast<int>(seconds * 1000);
}

// The bodies of the workers started and not yet ended, shared with them: a
// body that outlives the listener's bounded wait for it touches nothing freed.
struct APXListener::RunningWorkers {
  std::mutex lock;
  std::condition_variable ended;  // count fell
  size_t count = 0;               // guarded by lock

  void add() {
    std::lock_guard<std::mutex> g(lock);
    ++count;
  }
  void remove() {
    std::lock_guard<std::mutex> g(lock);
    --count;
    ended.notify_all();
  }
  bool waitForNone(Clock::time_point deadline) {
    std::unique_lock<std::mutex> g(lock);
    return ended.wait_until(g, deadline, [this] { return count == 0; });
  }
};

APXListener::APXListener(const LogDispatcher& log, APXListenerSettings settings, WorkerFactory factory)
    : log_(log), settings_(std::move(settings)), factory_(std::move(factory)),
      running_(std::make_shared<RunningWorkers>()),
      // A thread whose body ended waits kIdleKeep for the next one instead of
      // ending: ending a thread releases its stack, and the kernel then
      // flushes the TLB of every CPU, which cost more than a resumed logon
      // itself. OpenSSL's state of the thread goes as it ends: none outlives
      // the listener holding it.
      threads_(0, kIdleKeep, [] { OPENSSL_thread_stop(); }, "apx-worker") {
  startThread_ = [this](std::function<void()> body) {
    const size_t started = threads_.run([body = std::move(body)] {
      // A client's TLS errors must not show in the next client's handshake.
      ERR_clear_error();
      body();
    });
    if (started == 0) throw Error("The worker threads have stopped");
  };
  if (!wake_.valid()) throw Error(std::string("eventfd: ") + std::strerror(errno));
}

APXListener::~APXListener() {
  requestStop();
  join();
  // Workers use the log and settings that their creator owns: let running
  // requests end (bounded) before those go away.
  running_->waitForNone(Clock::now() + kWorkersEndWait);
  threads_.stop(Clock::now() + kIdleThreadsEndWait);
  workers_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void APXListener::requestStop() {
  stop_ = true;
  wake_.signal();
}

std::shared_ptr<ListenerWorker> APXListener::live(const Entry& e) {
  std::shared_ptr<ListenerWorker> w = e.worker.lock();
  return w && w->running ? w : nullptr;
}

void APXListener::removeEnded() {
  workers_.remove_if([](const Entry& e) { return !live(e); });
}

void APXListener::start() {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "apx-listener");
    run();
  });
}

void APXListener::join() {
  if (thread_.joinable()) thread_.join();
}

std::exception_ptr APXListener::startError() const { return failed_ ? startError_ : nullptr; }

size_t APXListener::activeWorkers() const { return workers_.size(); }

int APXListener::listenBacklog() { return ListenerLimits::listenBacklog(); }

uint32_t APXListener::effectiveConnectionLimit(uint32_t configured, uint64_t fileLimit, uint64_t openFiles) {
  if (configured == 0) configured = APXListenerSettings::kDefaultMaxClientConnections;
  return ListenerLimits::effectiveConnectionLimit(configured, fileLimit, openFiles);
}

void APXListener::listen() {
  // Non-blocking: one wake of the listener takes every connection queued.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) throw Error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = TcpSocket::listenAddress(settings_.listenerInterface, settings_.listenerPort);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw Error(fmt::format("Cannot bind port {}: {}", settings_.listenerPort, std::strerror(errno)));
  // A burst of connects waits in the kernel's queue instead of being dropped.
  if (::listen(listenFd_, listenBacklog()) != 0) throw Error(std::string("listen: ") + std::strerror(errno));
}

void APXListener::run() {
  try {
    listen();
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "Listener Start");
    startError_ = std::current_exception();
    failed_ = true;
    return;
  }
  const uint64_t fileLimit = ListenerLimits::fileLimit();
  connectionLimit_ = effectiveConnectionLimit(settings_.maxClientConnections, fileLimit, ListenerLimits::openFileCount());
  ASX_LOG(log_, 7, fmt::format("TCP Listener started on port {}.", settings_.listenerPort));
  const uint32_t configured = settings_.maxClientConnections == 0 ? APXListenerSettings::kDefaultMaxClientConnections
                                                                  : settings_.maxClientConnections;
  if (connectionLimit_ < configured) {
    ASX_LOG(log_, 3,
            fmt::format("maxClientConnections {} lowered to {}: the process may open {} files", configured,
                        connectionLimit_, fileLimit));
  } else {
    ASX_LOG(log_, 7, fmt::format("Clients served at a time: at most {}", connectionLimit_));
  }
  // Announced after its lines: whoever sees it started finds them in the log.
  started_ = true;

  while (!stop_) {
    // No timer while idle: a client or requestStop() ends the wait, or a limit report falling due.
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    const int n = ::poll(p, 2, pollTimeoutMs());
    if (n < 0 && errno != EINTR) wake_.wait(AcceptBackoff::kMaxDelayMs);  // out of memory: nothing to do but wait
    if (n > 0 && (p[1].revents & POLLIN)) wake_.drain();
    if (n > 0 && !stop_ && (p[0].revents & POLLIN)) acceptQueued();
    reportLimit();
  }
  removeEnded();
  ASX_LOG(log_, 7, "Thread Listener terminated on request.");
}

int APXListener::pollTimeoutMs() const {
  if ((cutSinceReport_ == 0 && refusedSinceReport_ == 0) || !lastLimitReport_) return -1;
  const auto due = std::chrono::ceil<std::chrono::milliseconds>(*lastLimitReport_ + kLimitReportInterval - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(due.count(), 0, std::numeric_limits<int>::max()));
}

void APXListener::acceptQueued() {
  // Ended workers leave the list once per wake, not once per connection:
  // the walk costs a step per client served.
  removeEnded();
  for (int i = 0; i < kAcceptBatch && !stop_; ++i)
    if (!acceptOne()) break;
}

bool APXListener::acceptOne() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;  // the queue is empty
    acceptFailed(err);
    return AcceptBackoff::transient(err);
  }
  backoff_.succeeded(log_);
  UniqueFd guard(fd);
  // At the limit, those that ended since the wake make room first.
  if (workers_.size() >= connectionLimit_) removeEnded();
  if (!makeRoom()) {
    ++refusedSinceReport_;
    reportLimit();
    return true;  // closed at once
  }
  try {
    const int timeoutMs = settings_.rcvTimeoutMs();
    TcpSocket::setTimeouts(fd, timeoutMs, timeoutMs);
    const std::string peer = TcpSocket::peerEndpoint(fd);
    if (log_.admits(7))  // this loop is the bottleneck of a connection flood
      ASX_LOG(log_, 7, fmt::format("Accepted client: {}, (Connection Nr: {})", peer, connectionCounter_.load()));
    connectionCounter_++;
    startWorker(guard.release(), peer);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "Listener Accept");
  }
  return true;
}

void APXListener::acceptFailed(int err) {
  if (AcceptBackoff::transient(err)) return;
  // Out of descriptors or memory: the pending connection stays queued and
  // would fail again at once. Free a place and wait a little, longer each time.
  const int delayMs = backoff_.failed(log_, err);
  if (AcceptBackoff::outOfResources(err) && cutOffIdlest()) {
    ++cutSinceReport_;
    reportLimit();
  }
  wake_.wait(delayMs);  // a stop request ends it
}

bool APXListener::cutOffIdlest() {
  // Only the oldest few are compared: the choice costs a system call each.
  constexpr int kCandidates = 16;
  Entry* idlest = nullptr;
  std::shared_ptr<ListenerWorker> idlestWorker;
  uint32_t most = 0;
  int seen = 0;
  for (auto& e : workers_) {
    if (e.cut) continue;
    std::shared_ptr<ListenerWorker> w = live(e);
    if (!w) continue;
    const std::optional<uint32_t> idle = w->idleWhileReading();
    if (!idle) continue;
    if (!idlest || *idle > most) {
      idlest = &e;
      idlestWorker = std::move(w);
      most = *idle;
    }
    if (++seen == kCandidates) break;
  }
  if (idlest && idlestWorker->cutOff()) {
    idlest->cut = true;
    return true;
  }
  // Its request arrived meanwhile, or the workers tell no idle time: the oldest still being read.
  for (auto& e : workers_) {
    if (e.cut) continue;
    const std::shared_ptr<ListenerWorker> w = live(e);
    if (w && w->cutOff()) {
      e.cut = true;
      return true;
    }
  }
  return false;
}

bool APXListener::makeRoom() {
  if (workers_.size() < connectionLimit_) return true;
  const auto uncut = std::count_if(workers_.begin(), workers_.end(), [](const Entry& e) { return !e.cut; });
  if (static_cast<uint64_t>(uncut) < connectionLimit_) return true;
  if (!cutOffIdlest()) return false;
  ++cutSinceReport_;
  reportLimit();
  return true;
}

void APXListener::reportLimit() {
  if (cutSinceReport_ == 0 && refusedSinceReport_ == 0) return;
  const auto now = Clock::now();
  if (lastLimitReport_ && now - *lastLimitReport_ < kLimitReportInterval) return;
  ASX_LOG(log_, 3,
          fmt::format("Connection limit of {} clients reached: {} clients still being read were cut off, {} new "
                      "clients were refused",
                      connectionLimit_, cutSinceReport_, refusedSinceReport_));
  cutSinceReport_ = 0;
  refusedSinceReport_ = 0;
  lastLimitReport_ = now;
}

void APXListener::startWorker(int fd, const std::string& peer) {
  std::shared_ptr<ListenerWorker> worker;
  try {
    worker = factory_(fd, peer);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Listed only once its thread runs: a worker without a thread would stay
  // "running" for ever and keep its connection.
  running_->add();
  try {
    startThread_([worker, running = running_]() mutable {
      // Counted out however the body ends: a worker left listed would keep
      // its connection and hold up the listener's end.
      struct Done {
        std::shared_ptr<ListenerWorker>& worker;
        RunningWorkers& running;
        ~Done() {
          worker->running = false;
          worker.reset();  // its connection and TLS state go now, not at the listener's next turn
          running.remove();
        }
      } done{worker, *running};
      worker->run();
    });
  } catch (...) {
    running_->remove();
    throw;
  }
  workers_.push_back(Entry{worker});
}

std::optional<std::string> APXListener::GetCommonName(const std::string& subject) {
  size_t pos = 0;
  while (pos <= subject.size()) {
    size_t comma = subject.find(',', pos);
    if (comma == std::string::npos) comma = subject.size();
    const std::string part = StringHelper::trim(subject.substr(pos, comma - pos));
    if (part.size() >= 3 && (part[0] == 'C' || part[0] == 'c') && (part[1] == 'N' || part[1] == 'n') && part[2] == '=')
      return StringHelper::trim(part.substr(3));
    pos = comma + 1;
  }
  return std::nullopt;
}

namespace {
// The subject as "CN=x, O=y" (RFC 2253 order reversed, as certificate viewers show it).
std::string subjectForCommonName(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}
}  // namespace

bool APXListener::ValidateCertificateSubjectAgainstFQDN(int fd, X509* cert) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    throw Error("Reverse lookup of the client address failed");
  const auto cn = GetCommonName(subjectForCommonName(cert));
  return cn && StringHelper::equalsIgnoreCase(*cn, host);
}

namespace {

constexpr std::string_view kHandshakeFailed = "TLS handshake failed: ";

// The stream's own failure text starts with the words of the log line, which
// the line then shows once.
std::string_view withoutHandshakePrefix(std::string_view what) {
  if (what.substr(0, kHandshakeFailed.size()) == kHandshakeFailed) what.remove_prefix(kHandshakeFailed.size());
  return what;
}

// The log of the handshake running on this thread, for the trust check's
// refusal line (the context is shared by handshakes of several listeners).
thread_local const LogDispatcher* handshakeLog = nullptr;


// The server context built from the certificate files. Reading and
// deciphering the PKCS#12 file costs more than the handshake itself, so the
// context is kept while the files and settings stay the same.
struct ServerContext {
  Pkcs12Bundle bundle;  // owns what the context's settings point at
  std::shared_ptr<TlsContext> ctx;
  std::vector<std::string> p12CaSubjects;
  size_t totalCas = 0;
};
ServerContextCache<ServerContext> contextCache;

// The cached server context of these settings, built when the files or settings changed.
std::shared_ptr<const ServerContext> serverContextFor(const APXListenerSettings& settings) {
  const std::string key = ServerContextCache<ServerContext>::keyOf(
      {settings.tlsPkcs12Name, settings.tlsCAFile},
      fmt::format("{}\n{}\n{}", settings.tlsProtocols, settings.trustOptionsClient, settings.tlsPkcs12Password));
  return contextCache.get(key, [&] {
    auto built = std::make_shared<ServerContext>();
    built->bundle = Pkcs12Bundle::load(settings.tlsPkcs12Name, settings.tlsPkcs12Password);
    const Pkcs12Bundle& bundle = built->bundle;
    std::vector<X509Ptr> caList;
    for (const auto& ca : bundle.caCertificates()) {
      built->p12CaSubjects.push_back(subjectText(ca.get()));
      caList.push_back(upRef(ca.get()));
    }
    if (!bundle.certificate() || !bundle.privateKey())
      throw Error("Server certificate not found in the PKCS12 file.");
    for (auto& c : CertificateTrust::caList(Pkcs12Bundle(), settings.tlsCAFile)) caList.push_back(std::move(c));
    built->totalCas = caList.size();
    const bool checkFqdn = (settings.trustOptionsClient & CERT_FQDN) != 0;

    TlsSettings ts;
    ts.certificate = bundle.certificate();
    ts.privateKey = bundle.privateKey();
    ts.caList = std::move(caList);
    ts.versions = settings.tlsProtocols;
    ts.requirePeerCertificate = true;
    ts.peerUsage = CertificateTrust::Usage::TlsClient;
    // Clients that offer a session of this context skip the key exchange; the
    // check below is made again on the session's certificate every time.
    ts.resumeSessions = true;
    ts.onRefused = [](const std::string& why) {
      if (handshakeLog)
        ASX_LOG(*handshakeLog, 7,
                why == "No CA certificates available" ? why : std::string("Certificate chain is not valid"));
    };
    if (checkFqdn) {
      ts.afterChainCheck = [](SSL* ssl, X509* peer) {
        try {
          return APXListener::ValidateCertificateSubjectAgainstFQDN(SSL_get_fd(ssl), peer);
        } catch (const std::exception&) {
          return false;  // a failed reverse lookup refuses the client
        }
      };
    }
    built->ctx = TlsContext::server(std::move(ts));
    return std::shared_ptr<const ServerContext>(std::move(built));
  });
}

// Context, log lines and the failure line around one server handshake.
std::unique_ptr<TlsStream> runHandshake(const APXListenerSettings& settings, const LogDispatcher& log,
                                        const std::function<std::unique_ptr<TlsStream>(std::shared_ptr<TlsContext>)>& accept,
                                        const ClientConnection* connection) {
  try {
    const std::shared_ptr<const ServerContext> sc = serverContextFor(settings);
    for (const auto& subject : sc->p12CaSubjects) ASX_LOG(log, 7, "Found CA cert in p12: " + subject);
    ASX_LOG(log, 7, fmt::format("Total CA certs: {}", sc->totalCas));
    handshakeLog = &log;
    struct Reset {
      ~Reset() { handshakeLog = nullptr; }
    } reset;
    ASX_LOG(log, 7, "Performing TLS handshake...");
    std::unique_ptr<TlsStream> stream;
    try {
      stream = accept(sc->ctx);
    } catch (const std::exception&) {
      if (connection && connection->wasCutOff())
        throw Error("the connection was cut off to make room for a new client");
      throw;
    }
    ASX_LOG(log, 7, "TLS handshake done.");
    return stream;
  } catch (const std::exception& e) {
    std::string inner;
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& i) {
      inner = i.what();
    } catch (...) {
    }
    // The listener reports cut-offs itself, once per 10 s: one line each would flood the log.
    const bool cut = connection && connection->wasCutOff();
    ASX_LOG(log, cut ? 7 : 3, fmt::format("{}{} ({})", kHandshakeFailed, withoutHandshakePrefix(e.what()), inner));
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<TlsStream> APXListener::performHandshake(const APXListenerSettings& settings,
                                                         const LogDispatcher& log, int rawFd) {
  UniqueFd fd(rawFd);  // closed here when the context cannot be made
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.rcvTimeoutMs());
  return runHandshake(
      settings, log, [&](std::shared_ptr<TlsContext> ctx) { return TlsStream::accept(fd.release(), ctx, deadline); },
      nullptr);
}

std::unique_ptr<TlsStream> APXListener::performHandshake(const APXListenerSettings& settings,
                                                         const LogDispatcher& log, ClientConnection& connection,
                                                         std::chrono::steady_clock::time_point deadline) {
  return runHandshake(
      settings, log,
      [&](std::shared_ptr<TlsContext> ctx) { return TlsStream::acceptBorrowed(connection.fd(), ctx, deadline); },
      &connection);
}

}  // namespace asx
