#pragma once
// The EAP state cache of one UDP listener: the conversation of every
// outstanding Access-Challenge under the State text that the challenge
// carried. A lookup takes the entry out; the worker stores it again only with
// a further challenge. Shared by the listener's worker threads; one lock.
//
// Bounded: an entry stored longer than maxAge is never found again, and when
// the cache holds maxEntries, storing drops the entry stored longest ago.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "radiusgw/StateCacheEntry.h"

namespace asx {
class LogDispatcher;
}

namespace asx::NaxRadiusGateway {

class StateCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    size_t maxEntries = 16384;
    std::chrono::milliseconds maxAge{60000};  // a client's time to answer a challenge
  };

  // log: the gateway's log, for the level-7 trace line of every lookup.
  explicit StateCache(std::shared_ptr<const LogDispatcher> log);
  StateCache(std::shared_ptr<const LogDispatcher> log, Limits limits, Clock clock = std::chrono::steady_clock::now);
  StateCache(const StateCache&) = delete;
  StateCache& operator=(const StateCache&) = delete;

  // The entry stored under the State octets, removed and marked found; a new
  // StateCacheEntry (not stored) when there is no State, no such entry, or
  // it expired. Logs "StateCache FOUND|NOTFOUND, type ..., created hh:mm:ss.mmm ...".
  std::shared_ptr<StateCacheEntry> getAndRemove(const std::optional<std::vector<uint8_t>>& state);
  // Stores the entry under its State text. False, and the cache unchanged,
  // when the text is already a key or the entry is null.
  bool add(std::shared_ptr<StateCacheEntry> entry);

  // Drops the entries stored longer than maxAge (and what they hold, such as
  // a TLS engine) now, without waiting for the next lookup; returns how many.
  size_t expire();

  size_t size() const;
  // Entries dropped to keep within maxEntries, since the start.
  uint64_t evicted() const;

 private:
  struct Slot {
    std::shared_ptr<StateCacheEntry> entry;
    std::chrono::steady_clock::time_point stored;
    std::list<std::string>::iterator order;
  };
  using Map = std::unordered_map<std::string, Slot>;

  size_t dropExpiredLocked(std::chrono::steady_clock::time_point now);
  void eraseLocked(Map::iterator it);
  void traceLocked(const StateCacheEntry& entry) const;

  const std::shared_ptr<const LogDispatcher> log_;
  const Limits limits_;
  const Clock clock_;
  mutable std::mutex lock_;
  Map map_;
  std::list<std::string> order_;  // keys, stored longest ago first
  uint64_t evicted_ = 0;
};

}  // namespace asx::NaxRadiusGateway
