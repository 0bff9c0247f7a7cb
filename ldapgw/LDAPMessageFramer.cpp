#include "ldapgw/LDAPMessageFramer.h"

#include "common/ber/BerStream.h"

namespace asx {

void LDAPMessageFramer::append(std::span<const uint8_t> bytes) {
  // Handed-out messages leave the buffer, so that a long connection keeps at most one partial message.
  if (readPosition_ > 0) {
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(readPosition_));
    readPosition_ = 0;
  }
  received_.insert(received_.end(), bytes.begin(), bytes.end());
}

bool LDAPMessageFramer::next(std::vector<uint8_t>& message) {
  if (!BerStream::fullPacketAvailable(received_, readPosition_, message)) return false;
  if (readPosition_ == received_.size()) {
    received_.clear();
    readPosition_ = 0;
  }
  return true;
}

void LDAPMessageFramer::clear() {
  received_.clear();
  received_.shrink_to_fit();
  readPosition_ = 0;
}

std::vector<uint8_t> LDAPMessageFramer::take() {
  std::vector<uint8_t> rest(received_.begin() + static_cast<std::ptrdiff_t>(readPosition_), received_.end());
  clear();
  return rest;
}

}  // namespace asx
