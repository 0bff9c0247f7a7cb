/*
 * Merges the wrong-code count stored in a device with the one held in states_ and writes each new
 * result to both. A failure starts from the merged state, adds one and derives the lock end; a
 * success empties both places. mutex_ guards only states_, not the whole step from reading to
 * storing, so the caller's per-user guard has to cover that.
 */
#include "proxy/mfa/otp/OtpThrottle.h"

#include <algorithm>
#include <charconv>

namespace asx {

namespace {

// A whole decimal number; none for an empty or damaged text.
template <class I>
bool parse(const std::string& text, I& value) {
  // Text such as 12x leaves 12 in value although the result is false, so callers reset it on
  // failure. Empty text succeeds with 0.
  value = 0;
  if (text.empty()) return true;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

OtpThrottle& OtpThrottle::process() {
  static OtpThrottle* const throttle = new OtpThrottle;
  return *throttle;
}

OtpThrottle::State OtpThrottle::state(const OtpUserKey& user, const AccountManagementAttribute::OTP& device) const {
  // Whoever can damage the stored value can replace the device's secret as
  // well: a count that cannot be read counts as none.
  State stored;
  if (!parse(device.failedCodes, stored.failures)) stored.failures = 0;
  if (!parse(device.lockedUntil, stored.lockedUntil)) stored.lockedUntil = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = states_.find(user.text());
  if (it == states_.end()) return stored;
  return State{std::max(stored.failures, it->second.failures), std::max(stored.lockedUntil, it->second.lockedUntil)};
}

OtpThrottle::State OtpThrottle::failed(const OtpUserKey& user, AccountManagementAttribute::OTP& device, uint32_t limit,
                                       uint32_t lockSeconds, int64_t now) {
  if (limit == 0) return State{};
  // state() takes mutex_ itself and the mutex is not recursive, so this call must come before the
  // lock below.
  State s = state(user, device);
  if (s.failures < UINT32_MAX) ++s.failures;
  if (s.failures >= limit) {
    // With limit 10 and lockSeconds 60, the twelfth failure gives 60 << 2 = 240 seconds. Capping
    // the shift at 20 keeps any 32-bit lockSeconds within int64_t.
    const uint32_t doublings = std::min<uint32_t>(s.failures - limit, 20);
    const int64_t seconds = std::min<int64_t>(static_cast<int64_t>(lockSeconds) << doublings, kMaxLockSeconds);
    // The maximum keeps a lock that already ends later from being shortened.
    s.lockedUntil = std::max(s.lockedUntil, now + seconds);
  }
  device.failedCodes = std::to_string(s.failures);
  device.lockedUntil = s.lockedUntil == 0 ? "" : std::to_string(s.lockedUntil);
  std::lock_guard<std::mutex> lock(mutex_);
  states_[user.text()] = s;
  return s;
}

void OtpThrottle::cleared(const OtpUserKey& user, AccountManagementAttribute::OTP& device) {
  device.failedCodes.clear();
  device.lockedUntil.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  states_.erase(user.text());
}

size_t OtpThrottle::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_.size();
}

}  // namespace asx
