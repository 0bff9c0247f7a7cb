/*
 * Keeps entries in a hash map for lookup by State text, and the same keys in a list in storing
 * order, so that expiry and eviction both work from the list's front. The two change together
 * under lock_. A worker takes an entry out with getAndRemove and hands it back with add, which
 * starts its age anew.
 */
#include "radiusgw/StateCache.h"

#include <fmt/format.h>

#include <ctime>

#include "common/log/Log.h"
#include "radiusgw/BH.h"

namespace asx::NaxRadiusGateway {

using NaxRadius::BH;

StateCache::StateCache(std::shared_ptr<const LogDispatcher> log) : StateCache(std::move(log), Limits{}) {}

StateCache::StateCache(std::shared_ptr<const LogDispatcher> log, Limits limits, Clock clock)
    : log_(std::move(log)), limits_(limits), clock_(std::move(clock)) {}

std::shared_ptr<StateCacheEntry> StateCache::getAndRemove(const std::optional<std::vector<uint8_t>>& state) {
  std::shared_ptr<StateCacheEntry> entry;
  std::unique_lock<std::mutex> held(lock_, std::defer_lock);
  if (state) {
    held.lock();
    try {
      // Keys are made from 16 octets only; anything else cannot match.
      if (state->size() == StateCacheEntry::kStateLength) {
        const auto now = clock_();
        // Expiry goes first, so an entry past its age cannot be found even if nothing has called
        // expire().
        dropExpiredLocked(now);
        const auto it = map_.find(BH::hexDashed(*state));
        if (it != map_.end()) {
          entry = it->second.entry;
          entry->found = true;
          eraseLocked(it);
        }
      }
    } catch (...) {
      entry.reset();  // a failed lookup counts as not found
    }
  }
  if (!entry) entry = std::make_shared<StateCacheEntry>();
  traceLocked(*entry);
  return entry;
}

bool StateCache::add(std::shared_ptr<StateCacheEntry> entry) {
  if (!entry || limits_.maxEntries == 0) return false;
  std::lock_guard<std::mutex> g(lock_);
  const auto now = clock_();
  dropExpiredLocked(now);
  // Tested before the eviction below, so a refused duplicate pushes no other entry out.
  if (map_.count(entry->state)) return false;
  // With maxEntries 2 and two stored, one goes and the new one makes two again.
  while (!order_.empty() && map_.size() >= limits_.maxEntries) {
    eraseLocked(map_.find(order_.front()));
    ++evicted_;
  }
  order_.push_back(entry->state);
  const std::string& key = order_.back();
  map_.emplace(key, Slot{std::move(entry), now, std::prev(order_.end())});
  return true;
}

size_t StateCache::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return map_.size();
}

uint64_t StateCache::evicted() const {
  std::lock_guard<std::mutex> g(lock_);
  return evicted_;
}

size_t StateCache::expire() {
  std::lock_guard<std::mutex> g(lock_);
  return dropExpiredLocked(clock_());
}

size_t StateCache::dropExpiredLocked(std::chrono::steady_clock::time_point now) {
  size_t n = 0;
  while (!order_.empty()) {
    const auto it = map_.find(order_.front());
    // The list is in storing order, so the first entry young enough ends the search. With maxAge
    // 60000 ms, an age of exactly 60000 stays and 60001 goes.
    if (now - it->second.stored <= limits_.maxAge) break;
    eraseLocked(it);
    ++n;
  }
  return n;
}

void StateCache::eraseLocked(Map::iterator it) {
  // The list goes first: its iterator lives in the slot that the next line destroys.
  order_.erase(it->second.order);
  map_.erase(it);
}

void StateCache::traceLocked(const StateCacheEntry& entry) const {
  try {
    if (!log_ || !log_->admits(7)) return;
    const auto t = std::chrono::system_clock::to_time_t(entry.created);
    std::tm local{};
    localtime_r(&t, &local);
    // The milliseconds within the second: 1700000000123 since the epoch gives 123.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(entry.created.time_since_epoch()).count() % 1000;
    ASX_LOG(
        *log_, 7,
        fmt::format("StateCache {}, type {}, created {:02}:{:02}:{:02}.{:03} {}", entry.found ? "FOUND" : "NOTFOUND",
                    entry.kindName(), local.tm_hour, local.tm_min, local.tm_sec, ms, entry.traceDetails()));
  } catch (...) {
    // the trace line is not worth failing a request for
  }
}

}  // namespace asx::NaxRadiusGateway
