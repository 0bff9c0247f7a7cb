#pragma once
// Cuts whole LDAP messages out of the bytes that one side of a connection
// sends, in arrival order. A message split over several reads waits for its
// rest; several messages in one read come out one by one. What it holds is
// bounded: a length above the BER codec's limit fails at once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace asx {

class LDAPMessageFramer {
 public:
  void append(std::span<const uint8_t> bytes);
  // Moves the next whole message into message and returns true; false while
  // it is incomplete. Throws FormatError (as BerStream::fullPacketAvailable)
  // for bytes that cannot start or size a message; the framer must then be
  // cleared before it is used again.
  bool next(std::vector<uint8_t>& message);
  // Drops every byte held.
  void clear();
  // Hands out every byte held (for a side that is no longer framed) and clears.
  std::vector<uint8_t> take();
  // Bytes held that are not yet part of a message handed out.
  size_t buffered() const { return received_.size() - readPosition_; }

 private:
  std::vector<uint8_t> received_;
  size_t readPosition_ = 0;
};

}  // namespace asx
