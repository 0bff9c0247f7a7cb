#pragma once
// Second-factor checks of one verification. Static members only: each works on
// the device object of the request that calls it and keeps no state, so
// concurrent requests need no lock here (see OtpUserLocks and TotpRingTable
// for what is shared between requests of one user).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/store/AccountManagementAttribute.h"
#include "common/log/Log.h"

namespace asx {

class APXWorker;

class AccountMgmt {
 public:
  using Clock = std::chrono::system_clock;

  // Most HOTP counter values tried by one check, whatever window is asked
  // for: one request's work stays bounded.
  static constexpr int64_t kMaxHotpWindow = 1000;

  // Whether the last device.digits characters of password are the current
  // code of the enrolled "totp", "qotp" or "hotp" device. Returns digits when
  // the code is accepted, -1 otherwise (one level-7 line, never the code).
  //   totp, qotp: key = Base32 secret + Base64 supplement (the given one, or
  //               device.secretSupplement when none or an empty one is given);
  //               steps of device.period seconds, one step either side of now.
  //               A qotp success stores the supplement used in the device.
  //   hotp:       counters hotpCounter .. hotpCounter + window - 1; a success
  //               sets hotpCounter to the counter matched + 1. The caller holds
  //               the user's OtpUserLocks guard from reading the device to
  //               storing it, so that one code is accepted once.
  // A rejected code leaves the device unchanged. sessionId, user, workstation
  // and worker are not used. Throws FormatError or RangeError for digits,
  // period or hotpCounter that are not numbers in range, a missing secret, or
  // a secret or supplement that cannot be decoded (the texts of these errors
  // never hold secret bytes); Error "Unsuported token type" for other types.
  static int validateOTP2(const LogDispatcher& log, const std::string& sessionId,
                          AccountManagementAttribute::OTP& device, const std::string& user,
                          const std::string& workstation, const std::string& password, int64_t window,
                          APXWorker* worker, const std::optional<std::string>& supplement,
                          Clock::time_point now = Clock::now());
};

}  // namespace asx
