#pragma once
// TCP listener of the token protocol. Accepts on one thread and gives every
// connection a worker on a thread of its own; the worker makes the TLS
// handshake (performHandshake) as the first step of its request.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/log/Log.h"
#include "common/tls/TlsStream.h"

namespace asx {

// Bits of trustOptionsClient. Only CERT_FQDN changes the client check.
enum TrustOptions : uint32_t { NO_CHECK = 0x0, ACCEPT_LIST = 0x1, CERT_OIDS = 0x2, CERT_FQDN = 0x100 };

// What the listener and the handshake read of the service's core settings.
struct APXListenerSettings {
  int listenerPort = 2003;
  uint32_t rcvTimeout = 4;  // seconds
  std::string tlsPkcs12Name;
  std::string tlsPkcs12Password;
  std::string tlsCAFile;
  uint32_t tlsProtocols = 0;  // TlsVersions bits; 0 = library defaults
  uint32_t trustOptionsClient = 0;
};

// One accepted connection's work. run() is called on the worker's own thread
// and must clear running when it ends.
class ListenerWorker {
 public:
  virtual ~ListenerWorker() = default;
  virtual void run() = 0;
  std::atomic<bool> running{true};
};

class APXListener {
 public:
  // Makes the worker of an accepted connection (fd is owned by the worker).
  using WorkerFactory = std::function<std::shared_ptr<ListenerWorker>(int fd, const std::string& peer)>;

  APXListener(const LogDispatcher& log, APXListenerSettings settings, WorkerFactory factory);
  ~APXListener();

  // Starts run() on a thread of its own.
  void start();
  // The thread procedure: listens, then accepts until stop is set.
  void run();
  void requestStop() { stop_ = true; }
  // Waits for the listener thread (tests; the service never does).
  void join();

  bool started() const { return started_; }
  std::exception_ptr startError() const;
  size_t activeWorkers() const;  // listener thread only, or after join()

  // Accepted connections of the process so far; the first client is number 0.
  static int32_t connectionCount() { return connectionCounter_.load(); }

  // The TLS server handshake with the client-certificate check; null when it
  // failed (logged at level 3). Takes ownership of fd.
  static std::unique_ptr<TlsStream> performHandshake(const APXListenerSettings& settings, const LogDispatcher& log,
                                                     int fd);
  // Reverse lookup of the peer compared with the certificate's common name.
  static bool ValidateCertificateSubjectAgainstFQDN(int fd, X509* cert);
  static std::optional<std::string> GetCommonName(const std::string& subject);

 private:
  const LogDispatcher& log_;
  APXListenerSettings settings_;
  WorkerFactory factory_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr startError_;
  std::list<std::shared_ptr<ListenerWorker>> workers_;
  std::thread thread_;
  int listenFd_ = -1;
  static std::atomic<int32_t> connectionCounter_;
};

}  // namespace asx
