#pragma once
// The answers a listener sent lately, by request (client address and port,
// Identifier, Request Authenticator), so that a retransmitted request gets
// the same answer again instead of a second verification (which would spend
// a one-time code twice). Shared by the listener's workers; one lock.
//
// Bounded: an entry older than maxAge is never found again, and when the
// cache holds maxEntries, or its answers more than maxAnswerBytes, the
// oldest entries go first.
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "radiusgw/RadiusTypes.h"

namespace asx::NaxRadiusGateway {

class RadiusDuplicateCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Limits {
    size_t maxEntries = 16384;
    std::chrono::milliseconds maxAge{30000};  // longer than a client's retransmissions
    size_t maxAnswerBytes = 8u << 20;         // relayed answers can be large
  };
  enum class Seen {
    New,         // now registered as being handled: the caller answers and calls finish or forget
    InProgress,  // the first copy is still being handled: send nothing
    Answered,    // answer holds the octets sent for the first copy
  };

  RadiusDuplicateCache();
  explicit RadiusDuplicateCache(Limits limits, Clock clock = std::chrono::steady_clock::now);

  // Address (4 octets), port (2), Identifier (1), Request Authenticator (16):
  // a fixed size, so that a request's key needs no allocation.
  using Key = std::array<uint8_t, 4 + 2 + 1 + 16>;
  static Key keyOf(const sockaddr_in& client, uint8_t identifier, const NaxRadius::Authenticator& auth);

  Seen begin(const Key& key, std::vector<uint8_t>& answer);
  // Records the answer sent for a request registered by begin.
  void finish(const Key& key, std::vector<uint8_t> answer);
  // A registered request that got no answer: a later copy is handled anew.
  void forget(const Key& key);
  size_t size() const;
  size_t answerBytes() const;

 private:
  // Seeded per process: clients choose their authenticators, and with them
  // the buckets of a hash that they could compute.
  struct KeyHash {
    uint64_t seed;
    size_t operator()(const Key& k) const;
  };
  struct Slot {
    bool answered = false;
    std::vector<uint8_t> answer;
    std::chrono::steady_clock::time_point stored;
  };
  static uint64_t processSeed();
  void dropOldLocked(std::chrono::steady_clock::time_point now);
  // Pops the oldest order entry, and its slot unless the key was registered again since.
  void popOldestLocked();

  const Limits limits_;
  const Clock clock_;
  mutable std::mutex lock_;
  std::unordered_map<Key, Slot, KeyHash> map_{0, KeyHash{processSeed()}};
  size_t answerBytes_ = 0;  // the sum of the stored answers' sizes
  std::deque<std::pair<Key, std::chrono::steady_clock::time_point>> order_;  // oldest first
};

}  // namespace asx::NaxRadiusGateway
