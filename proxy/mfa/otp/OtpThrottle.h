#pragma once
// Throttling of guessed codes (RFC 4226 7.3): consecutive wrong codes of one
// user's device are counted; from the limit on, the second factor refuses
// every code for a while, a period that doubles with each further wrong code.
// A right code clears the count.
//
// The count is kept twice: in the device itself (persisted with the user's
// account-management value, so that it survives a restart) and in this
// process (for devices whose value cannot be written back). What counts is
// the larger of the two. The caller holds the user's OtpUserLocks guard from
// reading the device to storing it, so that parallel requests count each
// wrong code. Memory: one entry per user with wrong codes not yet cleared;
// users are the canonical users that have a device.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/store/AccountManagementAttribute.h"
#include "proxy/mfa/otp/OtpUserKey.h"

namespace asx {

class OtpThrottle {
 public:
  // The longest lock, whatever the count.
  static constexpr int64_t kMaxLockSeconds = 86400;

  struct State {
    uint32_t failures = 0;    // consecutive wrong codes
    int64_t lockedUntil = 0;  // Unix second; codes are refused before it
  };

  // The throttle of this process (never destroyed, so late threads may use it).
  static OtpThrottle& process();

  OtpThrottle() = default;
  OtpThrottle(const OtpThrottle&) = delete;
  OtpThrottle& operator=(const OtpThrottle&) = delete;

  // The larger of what this process and the device hold (a damaged count
  // in the device reads as none).
  State state(const OtpUserKey& user, const AccountManagementAttribute::OTP& device) const;
  // A wrong code: the count grows by one; at limit and beyond the lock runs
  // for lockSeconds * 2^(count - limit) seconds from now (at most
  // kMaxLockSeconds). Written to the device and to this process; limit 0
  // counts nothing. Returns the new state.
  State failed(const OtpUserKey& user, AccountManagementAttribute::OTP& device, uint32_t limit, uint32_t lockSeconds,
               int64_t now);
  // A right code (or a new device): the count is cleared in both places.
  void cleared(const OtpUserKey& user, AccountManagementAttribute::OTP& device);

  // Users with a count at the moment.
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, State> states_;
};

}  // namespace asx
