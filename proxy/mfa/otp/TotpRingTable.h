#pragma once
// The used TOTP codes of every user of the process, for refusing a code that
// is presented a second time while it could still be accepted. Shared by all
// request threads; the whole sequence Cleanup - Contains - Add of one check
// runs under one lock, so of two requests with the same code exactly one
// gets it. Rings are not persisted: a restart forgets the used codes.
//
// Memory: a ring whose codes have all run out is dropped by a sweep over the
// table, run whenever the table has doubled since the last one (and not below
// kSweepFloor rings). So the table holds at most about twice the rings of the
// users that used a code in the last three periods, and never less than what
// refusing a reuse needs; rings are only made for codes that were accepted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxy/mfa/otp/OtpUserKey.h"
#include "proxy/mfa/otp/TotpRingBuffer.h"

namespace asx {

class TotpRingTable {
 public:
  using Clock = TotpRingBuffer::Clock;
  static constexpr size_t kSweepFloor = 1024;

  struct Result {
    bool reused = false;   // the code was used before: refuse the logon
    bool cleaned = false;  // the user's ring dropped codes whose time was over
  };

  // The table of this process (never destroyed, so late threads may use it).
  static TotpRingTable& process();

  TotpRingTable() = default;
  TotpRingTable(const TotpRingTable&) = delete;
  TotpRingTable& operator=(const TotpRingTable&) = delete;

  // Call after a code of a "totp" device was accepted. Under the lock: the
  // user's ring (made when missing) drops what has run out; when it holds
  // code, reused is set; otherwise code is kept for three periods of
  // periodSeconds. Given stepStart (the Unix second at which the code's
  // step began), a code of a step before the latest one the user's ring took
  // counts as reused too. Throws ArgumentError ("code") for an empty code and
  // RangeError ("periodSeconds") outside 1 .. 2^31 - 1, before any change.
  Result useCode(const OtpUserKey& user, std::string_view code, int64_t periodSeconds,
                 Clock::time_point now = Clock::now(), std::optional<int64_t> stepStart = std::nullopt);

  // Rings held at the moment.
  size_t size() const;

 private:
  void sweep(Clock::time_point now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, TotpRingBuffer> rings_;
  size_t sweepAt_ = kSweepFloor;
};

}  // namespace asx
