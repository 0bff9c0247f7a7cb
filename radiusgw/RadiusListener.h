#pragma once
// The receiving end of the RADIUS gateway for one UDP port (authentication or
// accounting) on every IPv4 address. Receives on a thread of its own and gives
// every datagram to a new worker thread, at most maxWorkers at once: a
// datagram beyond is dropped (counted, with a warning every 10 seconds at most).
// An idle listener sleeps in its receive until a datagram or the stop comes;
// while datagrams come, conversations wait in the state cache or workers run,
// it wakes at least every kExpiryInterval to drop abandoned conversations.
// With requireMessageAuthenticator, an Access-Request without a valid
// Message-Authenticator is dropped here, before any worker.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/Log.h"
#include "common/tls/TcpSocket.h"
#include "common/util/KeptThreads.h"
#include "radiusgw/NaxRadiusGatewayConfig.h"
#include "radiusgw/RadiusDuplicateCache.h"
#include "radiusgw/RadiusReplyTimer.h"
#include "radiusgw/StateCache.h"

namespace asx {

// What a worker receives with its datagram. The socket stays open as long as
// a worker holds it, also after the listener ended.
struct RadiusRequest {
  std::chrono::system_clock::time_point arrival;
  bool auth = true;  // received on the authentication port
  std::shared_ptr<const NaxRadiusGateway::Config> config;
  std::shared_ptr<const LogDispatcher> log;
  std::shared_ptr<const UniqueFd> socket;  // answers go out through it
  std::vector<uint8_t> datagram;           // the received octets, whole
  sockaddr_in client{};
  // The listener's, shared by its workers.
  std::shared_ptr<NaxRadiusGateway::StateCache> stateCache;
  std::shared_ptr<NaxRadiusGateway::RadiusDuplicateCache> duplicates;
  // Sends the held-back rejects; none: the worker waits itself.
  std::shared_ptr<RadiusReplyTimer> replyTimer;
};

class RadiusListener {
 public:
  // Makes the worker of one datagram for the configured mode and the port's
  // kind: its thread body, or an empty function to drop the datagram.
  using WorkerFactory = std::function<std::function<void()>(RadiusRequest request)>;

  static constexpr int kBindAttempts = 60;
  // Octets of the socket's receive queue asked for (the kernel caps it at net.core.rmem_max).
  static constexpr int kReceiveBuffer = 4 << 20;
  // An idle request thread ends after this long without a datagram.
  static constexpr std::chrono::seconds kIdleKeep{5};

  // The request threads that both listeners share (with the limit of
  // maxWorkers running at once): kept kIdleKeep for the next datagram, since
  // a new thread per datagram would cost more than the request itself. Each
  // frees OpenSSL's state of the thread (HMAC-MD5, EAP-TTLS) as it ends.
  static std::shared_ptr<KeptThreads> makeRequestThreads();
  // How often abandoned conversations are dropped from the state cache.
  static constexpr std::chrono::milliseconds kExpiryInterval{1000};

  // auth: the authentication listener (else accounting); bindRetryDelay: the
  // pause between two failed binds (other than "address in use").
  RadiusListener(std::shared_ptr<const LogDispatcher> log, std::shared_ptr<const NaxRadiusGateway::Config> config,
                 bool auth, uint32_t port, std::shared_ptr<KeptThreads> workers,
                 std::chrono::milliseconds bindRetryDelay = std::chrono::milliseconds(500),
                 NaxRadiusGateway::StateCache::Limits stateLimits = {});
  // Stops the thread and waits for it (not for its workers).
  ~RadiusListener();
  RadiusListener(const RadiusListener&) = delete;
  RadiusListener& operator=(const RadiusListener&) = delete;

  void start();
  // The thread body: binds, then receives and dispatches until the stop flag is set.
  void run();
  // Sets the stop flag and ends a receive that waits for a datagram; any thread.
  void requestStop();
  void join();

  bool started() const { return started_; }
  bool stopRequested() const { return stop_; }
  // The error that ended the binding, or null.
  std::exception_ptr startError() const { return failed_ ? startError_ : nullptr; }
  bool auth() const { return auth_; }
  const std::shared_ptr<NaxRadiusGateway::StateCache>& stateCache() const { return stateCache_; }
  uint32_t port() const { return port_; }
  // Answers held back that the reply timer has still to send.
  size_t replyTimerPending() const { return replyTimer_->pending(); }
  const char* kindName() const { return auth_ ? "Auth" : "Acct"; }

  // Filled by the worker kinds; without one every datagram is dropped.
  WorkerFactory makeWorker;

 private:
  bool bind();
  // Receives and dispatches one datagram; false when the receive ended without one.
  bool receiveOne(const UniqueFd& socket, std::vector<uint8_t>& buffer);
  // Whether the receive wait ends by itself after kExpiryInterval (else only for a datagram or the stop).
  void setTicking(const UniqueFd& socket, bool ticking);
  // At the worker bound: counts the datagram and warns at most every 10 seconds.
  void warnDropped(const sockaddr_in& from);
  // With requireMessageAuthenticator on the authentication port: true for an
  // Access-Request without a Message-Authenticator that verifies, dropped
  // here. A flood from a sender without the secret then costs one check on
  // this thread per datagram, no worker, and one log line per 10 seconds.
  bool dropUnsigned(const RadiusRequest& request);
  // kind: 0 without a Message-Authenticator, 1 with one that does not match.
  void warnRefused(size_t kind, const std::string& line);

  std::shared_ptr<const LogDispatcher> log_;
  std::shared_ptr<const NaxRadiusGateway::Config> config_;
  const bool auth_;
  const uint32_t port_;
  std::shared_ptr<KeptThreads> workers_;
  const std::chrono::milliseconds bindRetryDelay_;
  std::shared_ptr<const UniqueFd> socket_;  // set and reset by the thread; requestStop reads it: under socketLock_
  std::mutex socketLock_;
  std::shared_ptr<NaxRadiusGateway::StateCache> stateCache_;
  std::shared_ptr<NaxRadiusGateway::RadiusDuplicateCache> duplicates_ =
      std::make_shared<NaxRadiusGateway::RadiusDuplicateCache>();
  std::shared_ptr<RadiusReplyTimer> replyTimer_;
  // Datagrams dropped at the worker bound since the last warning, and when it was written.
  uint64_t dropped_ = 0;
  std::chrono::steady_clock::time_point lastDropWarning_{};
  struct Refusals {
    uint64_t since = 0;  // refused since the last line about them
    std::chrono::steady_clock::time_point lastLine{};
  };
  Refusals refused_[2];
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr startError_;
  std::thread thread_;
};

}  // namespace asx
