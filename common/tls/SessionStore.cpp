#include "common/tls/SessionStore.h"

#include <utility>

namespace asx {

SessionStore::SessionStore(size_t capacity, Clock::duration lifetime)
    : capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime) {
  entries_.reserve(capacity_);
}

std::optional<KeptSession> SessionStore::find(const std::string& key, Clock::time_point now) {
  std::optional<Entries::node_type> expired;  // freed outside the lock
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.kept.since >= lifetime_) {
    order_.erase(it->second.at);
    expired = entries_.extract(it);
    return std::nullopt;
  }
  // Copied under the lock: the copy reads the whole session object, whose
  // reference count another find or put may be changing.
  KeptSession copy;
  copy.session.reset(SSL_SESSION_dup(it->second.kept.session.get()));
  if (!copy.session) return std::nullopt;
  copy.validFrom = it->second.kept.validFrom;
  copy.validUntil = it->second.kept.validUntil;
  copy.since = it->second.kept.since;
  return copy;
}

std::optional<SessionStore::Clock::time_point> SessionStore::since(const std::string& key,
                                                                   Clock::time_point now) const {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || now - it->second.kept.since >= lifetime_) return std::nullopt;
  return it->second.kept.since;
}

void SessionStore::put(const std::string& key, KeptSession kept) {
  // What the put displaces is freed after the lock is released.
  std::optional<Entries::node_type> evicted;
  {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
      // A new session under a known key counts as stored now.
      order_.splice(order_.end(), order_, it->second.at);
      std::swap(it->second.kept, kept);
      return;
    }
    if (entries_.size() >= capacity_) {
      evicted = entries_.extract(order_.front());
      // The evicted key's list node is reused for the new key.
      order_.splice(order_.end(), order_, order_.begin());
      order_.back() = key;
    } else {
      order_.push_back(key);
    }
    entries_.emplace(key, Entry{std::move(kept), std::prev(order_.end())});
  }
}

void SessionStore::erase(const std::string& key) {
  std::optional<Entries::node_type> erased;
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  order_.erase(it->second.at);
  erased = entries_.extract(it);
}

size_t SessionStore::size() const {
  std::lock_guard<std::mutex> g(mutex_);
  return entries_.size();
}

}  // namespace asx
