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

  static std::string keyOf(const sockaddr_in& client, uint8_t identifier, const NaxRadius::Authenticator& auth);

  Seen begin(const std::string& key, std::vector<uint8_t>& answer);
  // Records the answer sent for a request registered by begin.
  void finish(const std::string& key, std::vector<uint8_t> answer);
  // A registered request that got no answer: a later copy is handled anew.
  void forget(const std::string& key);
  size_t size() const;
  size_t answerBytes() const;

 private:
  struct Slot {
    bool answered = false;
    std::vector<uint8_t> answer;
    std::chrono::steady_clock::time_point stored;
  };
  void dropOldLocked(std::chrono::steady_clock::time_point now);
  // Pops the oldest order entry, and its slot unless the key was registered again since.
  void popOldestLocked();

  const Limits limits_;
  const Clock clock_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Slot> map_;
  size_t answerBytes_ = 0;  // the sum of the stored answers' sizes
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> order_;  // oldest first
};

}  // namespace asx::NaxRadiusGateway
