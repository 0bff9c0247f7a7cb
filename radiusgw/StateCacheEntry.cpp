/*
 * Creates the State text that keys a conversation, turns it back into octets, and writes each
 * kind's part of the trace line. A conversation starts as a plain entry; a kind's entry built from
 * it keeps State and identifier.
 */
#include "radiusgw/StateCacheEntry.h"

#include "radiusgw/BH.h"
#include "radiusgw/TtlsServerEngine.h"

namespace asx::NaxRadiusGateway {

using NaxRadius::BH;

StateCacheEntry::StateCacheEntry() : created(std::chrono::system_clock::now()) { newState(); }

// Only State and identifier carry over: created is now, and found is false again.
StateCacheEntry::StateCacheEntry(const StateCacheEntry& from, TakeOver)
    : state(from.state), identifier(from.identifier), created(std::chrono::system_clock::now()) {}

void StateCacheEntry::newState() { state = BH::hexDashed(BH::randomBytes(kStateLength)); }

// Reverses newState: 47 characters lose 15 dashes, and the 32 digits left give 16 octets.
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

StateCacheEntryTTLS::StateCacheEntryTTLS() = default;
StateCacheEntryTTLS::StateCacheEntryTTLS(const StateCacheEntry& from) : StateCacheEntry(from, TakeOver{}) {}
// Defined here because the unique_ptr can delete the engine only where its type is complete.
StateCacheEntryTTLS::~StateCacheEntryTTLS() = default;

std::string StateCacheEntryTTLS::stateName(HandshakeState s) {
  switch (s) {
    case HandshakeState::None: return "None";
    case HandshakeState::StartTls: return "StartTls";
    case HandshakeState::ServerHello: return "ServerHello";
    case HandshakeState::ChangeCipher: return "ChangeCipher";
    case HandshakeState::HandshakeCompleted: return "HandshakeCompleted";
  }
  // Reached only by a value outside the enumeration: 7 gives "7".
  return std::to_string(static_cast<int>(s));
}

std::string StateCacheEntryTTLS::traceDetails() const {
  return ", handshakeState " + stateName(handshakeState) + ", toSend " + std::to_string(toSend.size());
}

}  // namespace asx::NaxRadiusGateway
