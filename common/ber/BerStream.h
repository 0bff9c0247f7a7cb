#pragma once
// Cuts complete LDAP messages (BER SEQUENCEs) out of a growing receive buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace asx {

class BerStream {
 public:
  // received holds every byte received so far; readPosition is the first one
  // not yet consumed. When a whole message starts there, copies it into
  // message, moves readPosition past it and returns true; otherwise returns
  // false with readPosition unchanged. Throws FormatError "Illegal BER start"
  // when the first byte is not 0x30, "Illegal BER length" for the indefinite
  // form or more than four length octets, and "BER message too long" as soon as
  // the length announces more than Asn1Limits::kLdapMessageContent bytes of
  // content; the caller then drops the connection.
  static bool fullPacketAvailable(std::span<const uint8_t> received, size_t& readPosition,
                                  std::vector<uint8_t>& message);
  // The size (header and content) of the message that pending starts with,
  // once its header is there; none before. Throws as fullPacketAvailable,
  // with "BER message too long" for content above maxContent.
  static std::optional<size_t> messageSize(std::span<const uint8_t> pending, uint64_t maxContent);
};

}  // namespace asx
