#include "radiusgw/StateCacheEntry.h"

#include "radiusgw/BH.h"

namespace asx::NaxRadiusGateway {

using NaxRadius::BH;

StateCacheEntry::StateCacheEntry() : created(std::chrono::system_clock::now()) { newState(); }

StateCacheEntry::StateCacheEntry(const StateCacheEntry& from, TakeOver)
    : state(from.state), identifier(from.identifier), created(std::chrono::system_clock::now()) {}

void StateCacheEntry::newState() { state = BH::hexDashed(BH::randomBytes(kStateLength)); }

std::vector<uint8_t> StateCacheEntry::stateToBytes() const {
  std::string hex;
  hex.reserve(state.size());
  for (char c : state)
    if (c != '-') hex += c;
  return BH::hexToByteArray(hex);
}

std::string StateCacheEntryMD5::traceDetails() const {
  return ", " + (challenge ? BH::hexDashed(*challenge) : std::string());
}

}  // namespace asx::NaxRadiusGateway
