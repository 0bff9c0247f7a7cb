/*
 * Keeps one random challenge per key and gives it back a single time, before its end time. issue()
 * stores an entry, consume() takes it out, and both work on the same map under mu_. Expired
 * entries stay in the map until they are consumed, replaced or swept.
 */
#include "proxy/mfa/fido2/FIDO2ChallengeStore.h"

#include <openssl/rand.h>

#include "common/util/Error.h"

namespace asx {

FIDO2ChallengeStore::FIDO2ChallengeStore(std::chrono::milliseconds lifetime, size_t maxPending, Clock clock)
    : lifetime_(lifetime), maxPending_(maxPending), clock_(std::move(clock)) {}

std::vector<uint8_t> FIDO2ChallengeStore::newChallenge() {
  std::vector<uint8_t> c(kChallengeBytes);
  if (RAND_bytes(c.data(), static_cast<int>(c.size())) != 1) throw Error("FIDO2 challenge: random generator failed");
  return c;
}

// Takes no lock itself: the caller must hold mu_.
void FIDO2ChallengeStore::dropExpired(std::chrono::steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires <= now) it = entries_.erase(it);
    else ++it;
  }
}

std::vector<uint8_t> FIDO2ChallengeStore::issue(const std::string& key) {
  std::vector<uint8_t> challenge = newChallenge();
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  // Erased before the size check, so a request renewing its challenge in a full store reuses its
  // own slot.
  entries_.erase(key);
  if (entries_.size() >= maxPending_) dropExpired(now);
  if (entries_.size() >= maxPending_) throw Error("Too many FIDO2 challenges pending");
  entries_[key] = Entry{challenge, now + lifetime_};
  return challenge;
}

std::vector<uint8_t> FIDO2ChallengeStore::consume(const std::string& key) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = entries_.find(key);
  // An entry whose end time equals now already counts as expired, here as in dropExpired.
  if (it == entries_.end() || it->second.expires <= now) {
    if (it != entries_.end()) entries_.erase(it);
    throw Error("FIDO2 challenge unknown, expired or already used");
  }
  // Moved out first, because erase destroys the entry.
  std::vector<uint8_t> challenge = std::move(it->second.challenge);
  entries_.erase(it);
  return challenge;
}

size_t FIDO2ChallengeStore::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  dropExpired(clock_());
  return entries_.size();
}

}  // namespace asx
