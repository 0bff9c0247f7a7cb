#include "common/ber/BerStream.h"

#include "common/util/Error.h"
#include "common/ber/Asn1Node.h"

namespace asx {

std::optional<size_t> BerStream::messageSize(std::span<const uint8_t> pending, uint64_t maxContent) {
  if (pending.size() < 2) return std::nullopt;
  if (pending[0] != 0x30) throw FormatError("Illegal BER start");
  size_t header = 2;
  uint64_t length = pending[1];
  if (pending[1] >= 0x80) {
    const size_t n = pending[1] & 0x7F;
    if (n < 1 || n > 4) throw FormatError("Illegal BER length");
    if (pending.size() < 2 + n) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | pending[2 + i];
    header += n;
  }
  // Refused before it is buffered: a hostile length must not make us wait for gigabytes.
  if (length > maxContent) throw FormatError("BER message too long");
  return header + static_cast<size_t>(length);
}

bool BerStream::fullPacketAvailable(std::span<const uint8_t> received, size_t& readPosition,
                                    std::vector<uint8_t>& message) {
  if (readPosition > received.size()) return false;
  const std::span<const uint8_t> pending = received.subspan(readPosition);
  const std::optional<size_t> total = messageSize(pending, Asn1Limits::kLdapMessageContent);
  if (!total || pending.size() < *total) return false;
  message.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*total));
  readPosition += *total;
  return true;
}

}  // namespace asx
