#include "ldapgw/LDAPMessageFramer.h"

#include <algorithm>
#include <array>

#include "common/ber/BerStream.h"

namespace asx {

void LDAPMessageFramer::append(std::span<const uint8_t> bytes) {
  // Handed-out messages leave the buffer, so that a long connection keeps at most one partial message.
  if (readPosition_ > 0) {
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(readPosition_));
    readPosition_ = 0;
  }
  makeRoom(received_.size() + bytes.size(), bytes);
  received_.insert(received_.end(), bytes.begin(), bytes.end());
}

void LDAPMessageFramer::makeRoom(size_t need, std::span<const uint8_t> incoming) {
  // The front message's header, from what is held and what comes (at most 6 bytes).
  std::array<uint8_t, 6> head{};
  size_t n = std::min(received_.size(), head.size());
  std::copy_n(received_.begin(), n, head.begin());
  const size_t more = std::min(head.size() - n, incoming.size());
  std::copy_n(incoming.begin(), more, head.begin() + static_cast<std::ptrdiff_t>(n));
  n += more;
  if (need <= received_.capacity()) return;
  std::optional<size_t> front;
  try {
    front = BerStream::messageSize(std::span<const uint8_t>(head.data(), n),
                                   std::min<uint64_t>(maxContent_, Asn1Limits::kLdapMessageContent));
  } catch (const std::exception&) {
    // next() tells; until then the bytes are held as they came.
  }
  size_t capacity = need;
  // Doubling keeps a message that comes a byte at a time from being copied
  // at every byte; the declared size bounds it, so that memory follows the
  // bytes received and not a length that a client merely announces.
  if (front && need <= *front) capacity = std::min(std::max(need, received_.capacity() * 2), *front);
  received_.reserve(capacity);
}

bool LDAPMessageFramer::next(std::vector<uint8_t>& message) {
  const std::span<const uint8_t> pending = std::span<const uint8_t>(received_).subspan(readPosition_);
  const std::optional<size_t> size =
      BerStream::messageSize(pending, std::min<uint64_t>(maxContent_, Asn1Limits::kLdapMessageContent));
  if (!size || pending.size() < *size) return false;
  message.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*size));
  readPosition_ += *size;
  if (readPosition_ == received_.size()) {
    received_.clear();
    readPosition_ = 0;
    if (received_.capacity() > kKeptCapacity) received_ = std::vector<uint8_t>();
  }
  return true;
}

void LDAPMessageFramer::clear() {
  received_ = std::vector<uint8_t>();
  readPosition_ = 0;
}

std::vector<uint8_t> LDAPMessageFramer::take() {
  std::vector<uint8_t> rest(received_.begin() + static_cast<std::ptrdiff_t>(readPosition_), received_.end());
  clear();
  return rest;
}

}  // namespace asx
