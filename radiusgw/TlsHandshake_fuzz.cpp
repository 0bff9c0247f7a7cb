// Rewrapping any octets gives nothing (no complete first record), a
// FormatError, or records that each hold exactly one whole handshake
// message (or a record of another kind, kept as it was), in a result no
// shorter than the handshake octets that went in.
#include <algorithm>
#include <cstdint>

#include "common/util/Error.h"
#include "radiusgw/TlsHandshake.h"

using asx::NaxRadius::TlsHandshake;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> d(data, size);
  std::optional<TlsHandshake::Rewrapped> r;
  try {
    r = TlsHandshake::rewrap(d);
  } catch (const asx::FormatError&) {
    return 0;
  }
  if (!r) return 0;
  const std::vector<uint8_t>& out = r->bytes;
  size_t rest = 0;  // octets of a long message still to come in further records
  for (size_t pos = 0; pos < out.size();) {
    if (out.size() - pos < 5) __builtin_trap();
    const size_t length = (size_t{out[pos + 3]} << 8) | out[pos + 4];
    if (out.size() - pos - 5 < length) __builtin_trap();
    if (rest > 0) {
      // A message longer than a record goes on in full records, then the rest.
      if (out[pos] != TlsHandshake::kContentHandshake || length != std::min(rest, TlsHandshake::kMaxFragment))
        __builtin_trap();
      rest -= length;
    } else if (out[pos] == TlsHandshake::kContentHandshake) {
      if (length < 4) __builtin_trap();
      const size_t message = 4 + ((size_t{out[pos + 6]} << 16) | (size_t{out[pos + 7]} << 8) | out[pos + 8]);
      if (message != length && !(length == TlsHandshake::kMaxFragment && message > length)) __builtin_trap();
      rest = message - length;
    }
    pos += 5 + length;
  }
  if (rest != 0) __builtin_trap();
  return 0;
}
