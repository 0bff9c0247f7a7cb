#pragma once
// The TOTP codes one user has used lately. A code of step k is accepted from
// the start of step k - 1 to the end of step k + 1, so a used code is kept for
// three periods after its use: as long as it could be accepted again. Each
// slot carries its own end, so a later code never shortens the life of an
// earlier one. Not thread-safe: TotpRingTable guards every ring.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace asx {

class TotpRingBuffer {
 public:
  using Clock = std::chrono::system_clock;

  // Periods a used code is kept for.
  static constexpr int64_t kKeptPeriods = 3;
  // Codes of at most six steps can be accepted within three periods, so no
  // code that is still acceptable is overwritten while the period stays the same.
  static constexpr size_t kSlots = 6;

  // All slots empty.
  TotpRingBuffer() = default;

  // Keeps code until now + kKeptPeriods * periodSeconds, in a free slot or,
  // when all hold codes still kept, in place of the one that ends first.
  // periodSeconds must be at least 1 (TotpRingTable checks it).
  void Add(std::string_view code, int64_t periodSeconds, Clock::time_point now);
  // True when a slot still kept at now holds exactly code.
  bool Contains(std::string_view code, Clock::time_point now) const;
  // Empties the slots whose time is over; true when it emptied one.
  bool Cleanup(Clock::time_point now);
  // True when no slot holds a code still kept at now.
  bool empty(Clock::time_point now) const;
  // The start (Unix second) of the latest step whose code was accepted; 0
  // before the first. Only grows: after a later code an earlier one is spent.
  int64_t latestStepStart() const { return latestStepStart_; }
  void acceptedStep(int64_t stepStart) { latestStepStart_ = std::max(latestStepStart_, stepStart); }

 private:
  struct Slot {
    std::string code;  // empty: free
    Clock::time_point until;
  };
  std::array<Slot, kSlots> slots_{};
  int64_t latestStepStart_ = 0;
};

}  // namespace asx
