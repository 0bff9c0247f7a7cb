#include "common/util/TTLTimer.h"

#include <algorithm>
#include <limits>

namespace asx {

namespace {
int32_t clampMs(std::chrono::steady_clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  const auto ms = us / 1000;  // integer division truncates toward zero
  return static_cast<int32_t>(std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}
}  // namespace

void TTLTimer::init(int32_t ms) {
  ttl_ = ms;
  start_ = Clock::now();
  expiry_ = start_ + std::chrono::milliseconds(ms);
}

void TTLTimer::setExpiryFromStart(int64_t ms) {
  ttl_ = static_cast<int32_t>(std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
  expiry_ = start_ + std::chrono::milliseconds(ms);
}

bool TTLTimer::isTimeout() const { return Clock::now() >= expiry_; }

int32_t TTLTimer::getTimeRemaining() const { return clampMs(expiry_ - Clock::now()); }

int32_t TTLTimer::getTimeSinceStart() const { return clampMs(Clock::now() - start_); }

}  // namespace asx
