#pragma once
// The receiving end of the RADIUS gateway for one UDP port (authentication or
// accounting) on every IPv4 address. A request thread whose worker ended
// stays on the socket and receives the next datagram itself (the kernel wakes
// one receiver per datagram, no hand-over between threads); while none waits
// there the listener's own thread receives and gives each datagram to a
// request thread. At most maxWorkers requests run at once over both
// listeners: a datagram beyond is dropped (counted, with a warning every 10
// seconds at most). An idle listener sleeps until a datagram or the stop
// comes; while conversations wait in the state cache or workers run, it wakes
// at least every kExpiryInterval to drop abandoned conversations.
// With requireMessageAuthenticator, an Access-Request without a valid
// Message-Authenticator is dropped by whoever received it, before any worker.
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
  // maxWorkers running at once): each waits on its listener's socket for the
  // next datagram, kIdleKeep at most, since a new thread per datagram would
  // cost more than the request itself. Each frees OpenSSL's state of the
  // thread (HMAC-MD5, EAP-TTLS) as it ends.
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
  bool stopRequested() const;
  // The error that ended the binding, or null.
  std::exception_ptr startError() const { return failed_ ? startError_ : nullptr; }
  bool auth() const { return auth_; }
  const std::shared_ptr<NaxRadiusGateway::StateCache>& stateCache() const;
  uint32_t port() const { return port_; }
  // Answers held back that the reply timer has still to send.
  size_t replyTimerPending() const;
  // Request threads waiting on the socket for the next datagram.
  size_t threadsWaiting() const;
  const char* kindName() const { return auth_ ? "Auth" : "Acct"; }

  // Filled by the worker kinds; without one every datagram is dropped.
  WorkerFactory makeWorker;

 private:
  struct Shared;
  bool bind();
  // Receives and dispatches one datagram; false when the receive ended without one.
  bool receiveOne(std::vector<uint8_t>& buffer);
  // While request threads work and none waits on the socket: starts one
  // more to wait there (within the bound), so that the listener need not
  // receive. False when none was started.
  bool startSpare();
  // While request threads wait on the socket: sleeps until none does, the
  // stop, or (busy) the next expiry pass.
  void waitWhileReceiversWait(bool busy, std::chrono::steady_clock::time_point nextExpiry);
  // Whether the receive wait ends by itself after kExpiryInterval (else only for a datagram or the stop).
  void setTicking(bool ticking);

  const bool auth_;
  const uint32_t port_;
  const std::chrono::milliseconds bindRetryDelay_;
  // What the request threads use too; they may outlive the listener.
  std::shared_ptr<Shared> shared_;
  bool ticking_ = true;  // the socket's receive time-out; the listener's thread only
  std::atomic<bool> started_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr startError_;
  std::thread thread_;
};

}  // namespace asx
