#pragma once
// Authenticator data (the raw bytes: RP ID hash, flags, counter, then the
// attested credential and extensions) checked for well-formed CBOR before
// libfido2 reads it. libcbor allocates and clears an array or map of the
// size a header declares before reading a single element, so a few hostile
// bytes could otherwise make the service claim gigabytes.
#include <cstdint>
#include <vector>

namespace asx {

class FIDO2AuthData {
 public:
  static constexpr uint8_t kFlagAttested = 0x40;
  static constexpr int kMaxDepth = 8;

  // Every CBOR item behind the fixed fields (and behind the credential ID
  // when the attested-data flag is set) must be of definite length, declare
  // no more elements or bytes than remain, nest at most kMaxDepth deep and
  // end exactly with the data. Throws asx::Error
  // "FIDO2 authenticator data malformed" otherwise. Data shorter than the
  // fixed fields is left to libfido2 to refuse.
  static void CheckWellFormed(const std::vector<uint8_t>& raw);
};

}  // namespace asx
