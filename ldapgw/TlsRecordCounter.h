#pragma once
// Follows the TLS records of one direction of a connection without holding
// them: how many have come whole, and whether one is under way. It lets the
// deadlines of whole messages hold for a TLS session that the gateway only
// passes on (the records are its messages).
#include <cstddef>
#include <cstdint>
#include <span>

namespace asx {

class TlsRecordCounter {
 public:
  // The largest record a peer may send: 2^14 bytes plus the expansion allowed (RFC 5246 6.2.3).
  static constexpr size_t kMaxRecordLength = 16384 + 2048;

  // Counts bytes in arrival order; returns the records they complete. Throws
  // Error for a header that is no TLS record (unknown type, a version other
  // than 3.x, a length above kMaxRecordLength); the counter is then spent.
  size_t feed(std::span<const uint8_t> bytes);
  // A record has begun and not ended.
  bool partial() const { return headerHave_ > 0 || remaining_ > 0; }

 private:
  uint8_t header_[5] = {};
  size_t headerHave_ = 0;
  size_t remaining_ = 0;  // body bytes of the current record still to come
};

}  // namespace asx
