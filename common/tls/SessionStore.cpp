#include "common/tls/SessionStore.h"

namespace asx {

SessionStore::SessionStore(size_t capacity, Clock::duration lifetime)
    : capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime) {
  entries_.reserve(capacity_);
}

std::optional<KeptSession> SessionStore::find(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.kept.since >= lifetime_) {
    order_.erase(it->second.at);
    entries_.erase(it);
    return std::nullopt;
  }
  KeptSession copy;
  copy.session.reset(SSL_SESSION_dup(it->second.kept.session.get()));
  if (!copy.session) return std::nullopt;
  for (const auto& c : it->second.kept.chain) copy.chain.push_back(upRef(c.get()));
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
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = entries_.find(key);
  if (it != entries_.end()) {
    // A new session under a known key counts as stored now.
    order_.splice(order_.end(), order_, it->second.at);
    it->second.kept = std::move(kept);
    return;
  }
  if (entries_.size() >= capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_.emplace(key, Entry{std::move(kept), std::prev(order_.end())});
}

void SessionStore::erase(const std::string& key) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  order_.erase(it->second.at);
  entries_.erase(it);
}

size_t SessionStore::size() const {
  std::lock_guard<std::mutex> g(mutex_);
  return entries_.size();
}

}  // namespace asx
