#pragma once
// Start-and-expiry timer in milliseconds. Not synchronised: a timer shared by
// threads needs its owner's lock.
#include <chrono>
#include <cstdint>

namespace asx {

class TTLTimer {
 public:
  using Clock = std::chrono::steady_clock;  // immune to changes of the wall clock

  explicit TTLTimer(int32_t ms) { init(ms); }

  void init(int32_t ms);
  // Moves the expiry to start + ms, keeping the start.
  void setExpiryFromStart(int64_t ms);
  bool isTimeout() const;
  // Milliseconds until expiry, truncated toward zero; negative once expired.
  int32_t getTimeRemaining() const;
  int32_t getTimeSinceStart() const;
  int32_t ttl() const { return ttl_; }
  Clock::time_point expiry() const { return expiry_; }

 private:
  int32_t ttl_ = 0;
  Clock::time_point start_;
  Clock::time_point expiry_;
};

}  // namespace asx
