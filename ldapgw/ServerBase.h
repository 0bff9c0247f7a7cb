#pragma once
// Base of the LDAP gateway's connection objects (one per accepted client, one
// per back end kind). The listener runs wThreadProc on one of its kept
// connection threads (which then serves later clients) and forgets the object
// once running is cleared.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace asx {

class ServerBase {
 public:
  virtual ~ServerBase() = default;
  // The connection's thread body; must return soon after stopRequested is set.
  // The listener clears running when it returns.
  virtual void wThreadProc() = 0;
  // Asks the thread to end soon; a thread blocked in a read is woken.
  virtual void requestStop() { stopRequested = true; }
  // Called by the listener now and then: ends a connection past its deadline.
  virtual void checkDeadline(std::chrono::steady_clock::time_point) {}
  // Milliseconds since the connection last carried data, for the listener's
  // choice of whom to close when every place is taken; none when not known
  // (such a connection is taken only when none tells).
  virtual std::optional<int64_t> silentMillis(std::chrono::steady_clock::time_point) const { return std::nullopt; }

  std::atomic<bool> stopRequested{false};  // set by the listener when it stops
  std::atomic<bool> running{true};         // true from creation until the thread ends
  std::atomic<bool> readCompleted{true};   // true at creation: the first read starts at once
};

}  // namespace asx
