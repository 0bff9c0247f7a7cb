/*
 * Keeps used codes in a fixed set of slots, each with its own end time. A slot counts as live
 * while its code is not empty and until is later than now; at until itself it is free, and all
 * methods follow this same boundary.
 */
#include "proxy/mfa/otp/TotpRingBuffer.h"

#include <algorithm>

#include "proxy/mfa/otp/OtpGenerator.h"

namespace asx {

// Does not look for an equal code, so adding one twice fills two slots; TotpRingTable::useCode
// asks Contains first.
void TotpRingBuffer::Add(std::string_view code, int64_t periodSeconds, Clock::time_point now) {
  auto free = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.code.empty() || s.until <= now; });
  if (free == slots_.end())
    free = std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.until < b.until; });
  free->code.assign(code);
  free->until = now + std::chrono::seconds(kKeptPeriods * periodSeconds);
}

bool TotpRingBuffer::Contains(std::string_view code, Clock::time_point now) const {
  bool found = false;
  // The loop goes on after a match, so the number of comparisons does not show which slot matched.
  for (const Slot& s : slots_) found |= !s.code.empty() && s.until > now && OtpGenerator::codesEqual(s.code, code);
  return found;
}

bool TotpRingBuffer::Cleanup(Clock::time_point now) {
  bool emptied = false;
  for (Slot& s : slots_) {
    if (!s.code.empty() && s.until <= now) {
      s.code.clear();
      emptied = true;
    }
  }
  return emptied;
}

bool TotpRingBuffer::empty(Clock::time_point now) const {
  return std::none_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return !s.code.empty() && s.until > now; });
}

}  // namespace asx
