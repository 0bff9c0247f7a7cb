#include "radiusgw/RadiusDuplicateCache.h"

#include <cstring>
#include <random>

namespace asx::NaxRadiusGateway {

RadiusDuplicateCache::RadiusDuplicateCache() : RadiusDuplicateCache(Limits{}) {}

RadiusDuplicateCache::RadiusDuplicateCache(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

RadiusDuplicateCache::Key RadiusDuplicateCache::keyOf(const sockaddr_in& client, uint8_t identifier,
                                                      const NaxRadius::Authenticator& auth) {
  Key key{};
  std::memcpy(key.data(), &client.sin_addr.s_addr, 4);
  std::memcpy(key.data() + 4, &client.sin_port, 2);
  key[6] = identifier;
  std::memcpy(key.data() + 7, auth.data(), auth.size());
  return key;
}

uint64_t RadiusDuplicateCache::processSeed() {
  static const uint64_t seed = [] {
    std::random_device r;
    return (static_cast<uint64_t>(r()) << 32 | r()) | 1;
  }();
  return seed;
}

size_t RadiusDuplicateCache::KeyHash::operator()(const Key& k) const {
  // Mixes every octet in 8-octet words (the last word overlaps): a client
  // that repeats its authenticator still spreads over address, port and identifier.
  uint64_t h = seed;
  for (size_t at : {size_t{0}, size_t{8}, k.size() - 8}) {
    uint64_t w;
    std::memcpy(&w, k.data() + at, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  return static_cast<size_t>(h);
}

RadiusDuplicateCache::Seen RadiusDuplicateCache::begin(const Key& key, std::vector<uint8_t>& answer) {
  std::lock_guard<std::mutex> g(lock_);
  const auto now = clock_();
  dropOldLocked(now);
  if (auto it = map_.find(key); it != map_.end()) {
    if (!it->second.answered) return Seen::InProgress;
    answer = it->second.answer;
    return Seen::Answered;
  }
  while (!order_.empty() && map_.size() >= limits_.maxEntries) popOldestLocked();
  map_[key] = Slot{false, {}, now};
  order_.emplace_back(key, now);
  return Seen::New;
}

void RadiusDuplicateCache::finish(const Key& key, std::vector<uint8_t> answer) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second.answered) return;  // dropped meanwhile: nothing to answer from
  if (answer.size() > limits_.maxAnswerBytes) {  // cannot be kept: a copy is handled anew
    map_.erase(it);
    return;
  }
  it->second.answered = true;
  answerBytes_ += answer.size();
  it->second.answer = std::move(answer);
  while (answerBytes_ > limits_.maxAnswerBytes && !order_.empty()) popOldestLocked();
}

void RadiusDuplicateCache::forget(const Key& key) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = map_.find(key);
  if (it != map_.end() && !it->second.answered) map_.erase(it);
}

size_t RadiusDuplicateCache::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return map_.size();
}

size_t RadiusDuplicateCache::answerBytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return answerBytes_;
}

void RadiusDuplicateCache::popOldestLocked() {
  auto it = map_.find(order_.front().first);
  // A key forgotten and registered again has a newer time: keep it.
  if (it != map_.end() && it->second.stored == order_.front().second) {
    answerBytes_ -= it->second.answer.size();
    map_.erase(it);
  }
  order_.pop_front();
}

void RadiusDuplicateCache::dropOldLocked(std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && now - order_.front().second >= limits_.maxAge) popOldestLocked();
  // Forgotten keys leave stale order entries; keep the queue bounded too.
  while (order_.size() > 2 * limits_.maxEntries + 16) popOldestLocked();
}

}  // namespace asx::NaxRadiusGateway
