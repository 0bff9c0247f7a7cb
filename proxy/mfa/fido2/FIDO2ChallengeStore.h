#pragma once
// FIDO2 challenges handed out for requests: 32 random bytes each, bound to
// the request's key, usable once and only until they expire. Thread-safe;
// one store serves all request threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace asx {

class FIDO2ChallengeStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kChallengeBytes = 32;

  // Challenges live for lifetime; at most maxPending are held at a time.
  FIDO2ChallengeStore(std::chrono::milliseconds lifetime, size_t maxPending, Clock clock = std::chrono::steady_clock::now);

  // A new challenge for key; one still pending for the same key is dropped.
  // Throws asx::Error when maxPending live challenges are held or the random
  // generator fails.
  std::vector<uint8_t> issue(const std::string& key);

  // The challenge issued for key, removed from the store. Throws asx::Error
  // "FIDO2 challenge unknown, expired or already used" otherwise.
  std::vector<uint8_t> consume(const std::string& key);

  // Live challenges held (expired ones are dropped first).
  size_t pending();

  // 32 bytes from OpenSSL's generator; asx::Error when it fails.
  static std::vector<uint8_t> newChallenge();

 private:
  struct Entry {
    std::vector<uint8_t> challenge;
    std::chrono::steady_clock::time_point expires;
  };
  void dropExpired(std::chrono::steady_clock::time_point now);

  const std::chrono::milliseconds lifetime_;
  const size_t maxPending_;
  const Clock clock_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace asx
