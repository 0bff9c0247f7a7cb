#pragma once
// Base of the LDAP gateway's connection objects (one per accepted client, one
// per back end kind). The listener runs wThreadProc on a thread of its own and
// forgets the object once running is cleared.
#include <atomic>

namespace asx {

class ServerBase {
 public:
  virtual ~ServerBase() = default;
  // The connection's thread body; must return soon after stopRequested is set.
  // The listener clears running when it returns.
  virtual void wThreadProc() = 0;

  std::atomic<bool> stopRequested{false};  // set by the listener when it stops
  std::atomic<bool> running{true};         // true from creation until the thread ends
  std::atomic<bool> readCompleted{true};   // true at creation: the first read starts at once
};

}  // namespace asx
