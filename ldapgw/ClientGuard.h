#pragma once
// What the gateway holds every client connection to, whatever its back end
// (served here or relayed to a directory):
//   - the TLS handshake within listenerHandshakeTimeout;
//   - the first whole message within listenerFirstMessageTimeout;
//   - every later message whole within listenerTimeout from its first byte
//     (bytes that trickle in renew nothing), and no longer than
//     listenerTimeout idle between messages;
//   - before a bind with credentials succeeds, messages of at most
//     listenerMaxMessageSizeBeforeBind bytes;
//   - the bytes held in partial messages count against the process's
//     PartialMessageBudget (listenerMaxPartialMessagesTotal);
//   - a failed bind with credentials costs bindFailureDelay on this
//     connection's thread alone.
// The deadlines are enforced from the listener's thread (checkDeadline),
// which shuts the socket down: the connection's thread wakes from whatever
// read, write or pause it is in. Everything else is called by the
// connection's thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/ber/Asn1Node.h"
#include "common/log/Log.h"
#include "ldapgw/NaxLGWConfig.h"
#include "ldapgw/PartialMessageBudget.h"

namespace asx {

class ClientGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // LDAP's saslBindInProgress: a step of a bind, neither success nor failure.
  static constexpr int64_t kSaslBindInProgress = 14;

  // fd is the client's socket; it must stay open until socketClosed().
  ClientGuard(int fd, std::string peer, std::shared_ptr<const NaxLGW::Config> config,
              std::shared_ptr<const LogDispatcher> log);
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;

  // A TLS handshake begins (LDAPS, StartTLS).
  void handshakeStarted();
  // The connection is ready for its first message.
  void servingStarted();
  // A TLS session replaced the plain one (StartTLS): its messages start over.
  void tlsStarted();

  // Bytes of the client have come: its silence ends now, not once they are
  // handled (a connection whose request is being answered is not silent).
  // Returns the framer's state before they are framed, for afterRead().
  struct Mark {
    bool partial = false;
    uint64_t messages = 0;
  };
  Mark received(size_t buffered) {
    touch();
    return {buffered > 0, messages_};
  }
  // A whole message of the client has come.
  void messageReceived();
  // After a read has been framed: buffered is what waits for its rest now.
  void afterRead(Mark before, size_t buffered);
  // Bytes went to the client: the idle time starts over, unless a message of
  // the client is under way (its own deadline holds).
  void wrote();

  // The largest message content the client may send now.
  uint64_t messageLimit() const;
  // Whether the bind request carries credentials (a non-empty third element).
  static bool hasCredentials(const Asn1Node& bindRequest);
  // The answer to a bind: a success with credentials lifts the size limit;
  // a failure with credentials waits bindFailureDelay (before the caller
  // passes it on, where it can).
  void bindAnswered(bool withCredentials, int64_t resultCode);
  bool authenticated() const { return authenticated_; }

  // The connection now holds bytes in partial messages; false when it must
  // end (it holds the most of a total past the cap; logged).
  bool holdPartial(uint64_t bytes);
  // Whether the budget cut the connection off (logged once).
  bool cutOff();

  // Listener thread: ends the connection when its deadline has passed.
  void checkDeadline(Clock::time_point now);
  bool expired() const { return expired_; }
  std::optional<int64_t> silentMillis(Clock::time_point now) const;

  // Shuts the socket down once (any thread): every wait of the connection ends.
  void abort();
  bool aborted() const;
  // Waits up to d, or until abort().
  void pause(std::chrono::milliseconds d);
  // The owner closes the socket now: later aborts leave the descriptor alone.
  void socketClosed();
  // The connection has ended: nothing held counts any more, no deadline runs.
  void release();

 private:
  void setDeadline(uint32_t seconds);
  void touch();

  const int fd_;
  const std::string peer_;
  std::shared_ptr<const NaxLGW::Config> config_;
  std::shared_ptr<const LogDispatcher> log_;
  bool messageSeen_ = false;    // a whole message has come
  uint64_t messages_ = 0;       // whole messages so far
  bool partial_ = false;        // a message of the client is under way
  bool authenticated_ = false;  // a bind with credentials succeeded
  bool cutLogged_ = false;
  // Milliseconds since the clock's epoch after which the socket is shut down; 0 none.
  std::atomic<int64_t> deadline_{0};
  // When the connection last carried data (milliseconds since the clock's epoch).
  std::atomic<int64_t> lastActivity_{0};
  std::atomic<bool> expired_{false};
  mutable std::mutex abortLock_;
  std::condition_variable abortedSignal_;  // with abortLock_: wakes pause()
  bool aborted_ = false;
  bool closed_ = false;
  // Last: it goes first, so that no cut-off reaches a half-destroyed guard.
  PartialMessageBudget::Holder budget_;
};

}  // namespace asx
