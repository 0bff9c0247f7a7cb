#pragma once
// The sessions a TLS context keeps for resumption, by key (a client's
// session key, a server's session ID): at most a fixed number, the one stored
// longest ago going first, each for a fixed lifetime from its full handshake.
// Every operation takes constant time under one lock, so a full handshake on
// a busy listener never walks the store; copying a session and freeing the
// one that makes room happen outside the lock. Thread-safe.
#include <chrono>
#include <cstddef>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/tls/OpenSslPtr.h"

namespace asx {

struct KeptSession {
  SslSessionPtr session;
  // Server: the span of wall-clock time (seconds since the epoch) in which
  // every certificate the client's chain was verified through is valid.
  std::time_t validFrom = 0, validUntil = 0;
  std::chrono::steady_clock::time_point since;  // of the full handshake
};

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;

  SessionStore(size_t capacity, Clock::duration lifetime);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // A copy of the kept session of key (the session duplicated), none when
  // there is none or it has lived its lifetime at now (then it is dropped).
  std::optional<KeptSession> find(const std::string& key, Clock::time_point now = Clock::now());
  // When the full handshake of the live session of key was, if there is one.
  std::optional<Clock::time_point> since(const std::string& key, Clock::time_point now = Clock::now()) const;
  // Keeps kept under key, in place of what key held; when the store is full,
  // the session stored longest ago makes room.
  void put(const std::string& key, KeptSession kept);
  void erase(const std::string& key);
  size_t size() const;

 private:
  using Order = std::list<std::string>;  // keys, the one stored longest ago first
  struct Entry {
    KeptSession kept;
    Order::iterator at;
  };

  using Entries = std::unordered_map<std::string, Entry>;

  const size_t capacity_;
  const Clock::duration lifetime_;
  mutable std::mutex mutex_;
  Entries entries_;
  Order order_;
};

}  // namespace asx
