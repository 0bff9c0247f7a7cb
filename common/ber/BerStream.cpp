#include "common/ber/BerStream.h"

#include "common/util/Error.h"
#include "common/ber/Asn1Node.h"

namespace asx {

bool BerStream::fullPacketAvailable(std::span<const uint8_t> received, size_t& readPosition,
                                    std::vector<uint8_t>& message) {
  if (readPosition > received.size() || received.size() - readPosition < 2) return false;
  const std::span<const uint8_t> pending = received.subspan(readPosition);
  if (pending[0] != 0x30) throw FormatError("Illegal BER start");
  size_t header = 2;
  uint64_t length = pending[1];
  if (pending[1] >= 0x80) {
    const size_t n = pending[1] & 0x7F;
    if (n < 1 || n > 4) throw FormatError("Illegal BER length");
    if (pending.size() < 2 + n) return false;
    length = 0;
    for (size_t i = 0; i < n; ++i) length = (length << 8) | pending[2 + i];
    header += n;
  }
  // Refused before it is buffered: a hostile length must not make us wait for gigabytes.
  if (length > Asn1Limits::kLdapMessageContent) throw FormatError("BER message too long");
  const size_t total = header + static_cast<size_t>(length);
  if (pending.size() < total) return false;
  message.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
  readPosition += total;
  return true;
}

}  // namespace asx
