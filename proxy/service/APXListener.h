#pragma once
// TCP listener of the token protocol. Accepts on one thread and gives every
// connection a worker on a thread of its own; the worker makes the TLS
// handshake (performHandshake) as the first step of its request.
//
// Bounds against slow and numerous clients: at most connectionLimit() clients
// at a time (maxClientConnections, lowered to what the descriptor limit
// allows). A client past the limit takes the place of one whose handshake or
// request is still being read, which is cut off: of the longest waiting ones,
// the one whose connection has carried nothing for the longest time, either
// way (a client that sends a byte now and then, rather than one in the
// middle of its handshake, or one waiting for our part of it). When
// every client is being served, the new one is closed at once. Both are
// reported in one warning per 10 s at most.
//
// An idle listener sleeps: its thread ("apx-listener") waits, without a
// time-out, for a connection or for requestStop(). Workers run on threads
// named "apx-worker", kept a few seconds for the next connection after their
// worker ends; a worker is freed when it ends, its place in the list at the
// next connection. The listener's end leaves no idle thread behind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/log/Log.h"
#include "common/tls/ListenerLimits.h"
#include "common/tls/TlsStream.h"
#include "common/util/KeptThreads.h"
#include "common/util/WakeEvent.h"

namespace asx {

// Bits of trustOptionsClient. Only CERT_FQDN changes the client check.
enum TrustOptions : uint32_t { NO_CHECK = 0x0, ACCEPT_LIST = 0x1, CERT_OIDS = 0x2, CERT_FQDN = 0x100 };

class ClientConnection;

// What the listener and the handshake read of the service's core settings.
struct APXListenerSettings {
  static constexpr uint32_t kDefaultRcvTimeout = 4;      // seconds
  static constexpr uint32_t kMaxRcvTimeout = 3600;       // larger values are clamped to it
  static constexpr uint32_t kDefaultMaxClientConnections = 1000;

  int listenerPort = 2003;
  std::string listenerInterface;  // an IPv4 address; empty: every address
  // Seconds: the longest wait for one read or write, and the deadline of the
  // handshake and of reading the whole request, each.
  uint32_t rcvTimeout = kDefaultRcvTimeout;
  uint32_t maxClientConnections = kDefaultMaxClientConnections;
  std::string tlsPkcs12Name;
  std::string tlsPkcs12Password;
  std::string tlsCAFile;
  uint32_t tlsProtocols = 0;  // TlsVersions bits; 0 = library defaults
  uint32_t trustOptionsClient = 0;

  // rcvTimeout in milliseconds, 0 taken as the default and clamped to kMaxRcvTimeout.
  int rcvTimeoutMs() const;
};

// One accepted connection's work. run() is called on the worker's own thread
// and must clear running when it ends.
class ListenerWorker {
 public:
  virtual ~ListenerWorker() = default;
  virtual void run() = 0;
  // Listener thread: when the connection's handshake or request is still
  // being read, ends it at once (the worker's thread then ends the request)
  // and returns true. A worker whose request is read is never cut off.
  virtual bool cutOff() { return false; }
  // Listener thread: while the handshake or request is being read, the
  // milliseconds since the connection last carried data; none otherwise.
  virtual std::optional<uint32_t> idleWhileReading() const { return std::nullopt; }
  std::atomic<bool> running{true};
};

class APXListener {
 public:
  // Makes the worker of an accepted connection (fd is owned by the worker).
  using WorkerFactory = std::function<std::shared_ptr<ListenerWorker>(int fd, const std::string& peer)>;
  // Starts a worker's thread; throws when it cannot (std::system_error).
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  APXListener(const LogDispatcher& log, APXListenerSettings settings, WorkerFactory factory);
  // Stops the listener and waits up to 10 s for the requests still running.
  ~APXListener();

  // Starts run() on a thread of its own.
  void start();
  // The thread procedure: listens, then accepts until stop is set.
  void run();
  // Ends the wait of the listener thread at once; any thread may call it.
  void requestStop();
  // Tests: replaces the start of worker threads; call before start().
  void setThreadStarter(ThreadStarter starter) { startThread_ = std::move(starter); }
  // Waits for the listener thread (tests; the service never does).
  void join();

  bool started() const { return started_; }
  std::exception_ptr startError() const;
  size_t activeWorkers() const;  // listener thread only, or after join()
  // Clients served at a time, known once started.
  uint32_t connectionLimit() const { return connectionLimit_; }

  // The backlog of the listening socket: the system's largest
  // (/proc/sys/net/core/somaxconn, else SOMAXCONN).
  static int listenBacklog();
  // The configured limit, lowered so that the clients and what serving them
  // opens (two descriptors each) fit below the descriptor limit, with a
  // reserve for the rest of the service. fileLimit 0 means no limit.
  static uint32_t effectiveConnectionLimit(uint32_t configured, uint64_t fileLimit, uint64_t openFiles);

  // Accepted connections of the process so far; the first client is number 0.
  static int32_t connectionCount() { return connectionCounter_.load(); }

  // The TLS server handshake with the client-certificate check; null when it
  // failed (logged at level 3). Takes ownership of fd.
  // The handshake ends by rcvTimeout from now at the latest. A client may
  // resume a session made under the same certificate files and settings; the
  // check is then made again on the session's certificate.
  static std::unique_ptr<TlsStream> performHandshake(const APXListenerSettings& settings, const LogDispatcher& log,
                                                     int fd);
  // The same on a connection the caller keeps (the stream borrows its
  // descriptor), ending by deadline; a connection cut off by the listener
  // fails with a text that says so.
  static std::unique_ptr<TlsStream> performHandshake(const APXListenerSettings& settings, const LogDispatcher& log,
                                                     ClientConnection& connection,
                                                     std::chrono::steady_clock::time_point deadline);
  // Reverse lookup of the peer compared with the certificate's common name.
  static bool ValidateCertificateSubjectAgainstFQDN(int fd, X509* cert);
  static std::optional<std::string> GetCommonName(const std::string& subject);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::weak_ptr<ListenerWorker> worker;  // owned by its thread
    bool cut = false;                      // cut off; its thread is ending
  };
  struct RunningWorkers;

  // The worker when its thread still runs it.
  static std::shared_ptr<ListenerWorker> live(const Entry& e);
  void removeEnded();
  // What the accept wait may last: until a pending limit report is due, else no limit.
  int pollTimeoutMs() const;

  void listen();
  // Takes the connections queued, a bounded number per call.
  void acceptQueued();
  // One connection; false when the queue is empty or accepting failed for a while.
  bool acceptOne();
  void acceptFailed(int err);
  // Room for one more client: true when below the limit or after cutting
  // another off.
  bool makeRoom();
  // Cuts off the most idle of the longest waiting clients still being read.
  bool cutOffIdlest();
  void startWorker(int fd, const std::string& peer);
  // The limit's warning: at once, then at most once per 10 s with the counts.
  void reportLimit();

  const LogDispatcher& log_;
  APXListenerSettings settings_;
  WorkerFactory factory_;
  ThreadStarter startThread_;
  uint32_t connectionLimit_ = 0;
  AcceptBackoff backoff_;
  uint64_t cutSinceReport_ = 0;
  uint64_t refusedSinceReport_ = 0;
  std::optional<Clock::time_point> lastLimitReport_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr startError_;
  std::list<Entry> workers_;  // in order of acceptance
  std::thread thread_;
  std::shared_ptr<RunningWorkers> running_;
  KeptThreads threads_;  // the workers' threads, unless a test replaced startThread_
  int listenFd_ = -1;
  WakeEvent wake_;  // requestStop() wakes the listener thread
  static std::atomic<int32_t> connectionCounter_;
};

}  // namespace asx
