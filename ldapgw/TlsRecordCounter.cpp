#include "ldapgw/TlsRecordCounter.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/util/Error.h"

namespace asx {

size_t TlsRecordCounter::feed(std::span<const uint8_t> bytes) {
  size_t records = 0;
  while (!bytes.empty()) {
    if (remaining_ > 0) {
      const size_t n = std::min(remaining_, bytes.size());
      remaining_ -= n;
      bytes = bytes.subspan(n);
      if (remaining_ == 0) ++records;
      continue;
    }
    const size_t n = std::min(sizeof header_ - headerHave_, bytes.size());
    std::copy_n(bytes.begin(), n, header_ + headerHave_);
    headerHave_ += n;
    bytes = bytes.subspan(n);
    if (headerHave_ < sizeof header_) break;
    headerHave_ = 0;
    // change_cipher_spec, alert, handshake, application_data, heartbeat.
    const uint8_t type = header_[0];
    const size_t length = size_t{header_[3]} << 8 | header_[4];
    if (type < 20 || type > 24 || header_[1] != 3 || length > kMaxRecordLength)
      throw Error(fmt::format("No TLS record: type {}, version {}.{}, length {}", type, header_[1], header_[2], length));
    remaining_ = length;
    if (length == 0) ++records;
  }
  return records;
}

}  // namespace asx
