#pragma once
// Cuts whole LDAP messages out of the bytes that one side of a connection
// sends, in arrival order. A message split over several reads waits for its
// rest; several messages in one read come out one by one. What it holds is
// bounded: a message whose declared content is above the limit fails as soon
// as its header is there, and the buffer grows with the bytes received,
// never past the declared size of the message it waits for.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/ber/Asn1Node.h"

namespace asx {

class LDAPMessageFramer {
 public:
  // Above this capacity, an emptied buffer is given back.
  static constexpr size_t kKeptCapacity = 16384;

  void append(std::span<const uint8_t> bytes);
  // Moves the next whole message into message and returns true; false while
  // it is incomplete. Throws FormatError (as BerStream::fullPacketAvailable)
  // for bytes that cannot start or size a message, or that declare more
  // content than the limit; the framer must then be cleared before it is
  // used again.
  bool next(std::vector<uint8_t>& message);
  // Drops every byte held and frees the buffer.
  void clear();
  // Hands out every byte held (for a side that is no longer framed) and clears.
  std::vector<uint8_t> take();
  // Bytes held that are not yet part of a message handed out.
  size_t buffered() const { return received_.size() - readPosition_; }
  // Memory held for the buffer.
  size_t capacity() const { return received_.capacity(); }
  // Memory held for a message not yet whole (0 when none is under way).
  size_t partialHeld() const { return buffered() > 0 ? capacity() : 0; }
  // The largest message content accepted from now on (at most the codec's own limit).
  void setLimit(uint64_t maxContent) { maxContent_ = maxContent; }
  uint64_t limit() const { return maxContent_; }

 private:
  // Capacity for need bytes: doubling, but never past the front message's declared size.
  void makeRoom(size_t need, std::span<const uint8_t> incoming);

  std::vector<uint8_t> received_;
  size_t readPosition_ = 0;
  uint64_t maxContent_ = Asn1Limits::kLdapMessageContent;
};

}  // namespace asx
