/*
 * Decides whether a user's code is fresh and records it in the same step. One mutex_ covers the
 * check and the Add, so of two parallel requests with the same code only one sees it as unused.
 */
#include "proxy/mfa/otp/TotpRingTable.h"

#include <algorithm>
#include <limits>

#include "common/util/Error.h"

namespace asx {

TotpRingTable& TotpRingTable::process() {
  static TotpRingTable* const table = new TotpRingTable;
  return *table;
}

TotpRingTable::Result TotpRingTable::useCode(const OtpUserKey& user, std::string_view code, int64_t periodSeconds,
                                             Clock::time_point now, std::optional<int64_t> stepStart) {
  if (code.empty()) throw ArgumentError("code");
  if (periodSeconds < 1 || periodSeconds > std::numeric_limits<int32_t>::max()) throw RangeError("periodSeconds");
  std::lock_guard<std::mutex> lock(mutex_);
  // Sweeping comes before the ring is looked up, since it may erase this user's own expired ring
  // and leave the reference dangling.
  if (rings_.size() >= sweepAt_) sweep(now);
  TotpRingBuffer& ring = rings_[user.text()];
  Result result;
  result.cleaned = ring.Cleanup(now);
  // A code of an earlier step than the latest accepted one is refused even if it was never used.
  result.reused = ring.Contains(code, now) || (stepStart && *stepStart < ring.latestStepStart());
  if (!result.reused) {
    ring.Add(code, periodSeconds, now);
    if (stepStart) ring.acceptedStep(*stepStart);
  }
  return result;
}

size_t TotpRingTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rings_.size();
}

void TotpRingTable::sweep(Clock::time_point now) {
  std::erase_if(rings_, [&](const auto& entry) { return entry.second.empty(now); });
  // Waiting until the table has doubled spreads the cost of full scans over many insertions.
  sweepAt_ = std::max(kSweepFloor, 2 * rings_.size());
}

}  // namespace asx
