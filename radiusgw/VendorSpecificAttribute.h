#pragma once
// Values of Vendor-Specific attributes (type 26, RFC 2865 section 5.26) and of
// integer-valued standard attributes, as the Access-Accept carries them.
#include <cstdint>
#include <string_view>
#include <vector>

namespace asx::NaxRadius {

class VendorSpecificAttribute {
 public:
  // Vendor-Id (4 octets), Vendor-Type, Vendor-Length 6, the value (4 octets,
  // two's complement); all big-endian. Throws RangeError for a Vendor-Type
  // above 255.
  static std::vector<uint8_t> getBytes(uint32_t vendorId, uint32_t vendorType, int32_t value);
  // Vendor-Id, Vendor-Type, Vendor-Length n + 2, then the n octets of the
  // text as they are (UTF-8). Throws RangeError when the text exceeds 247
  // octets, which no attribute can carry, and for a Vendor-Type above 255.
  static std::vector<uint8_t> getBytes(uint32_t vendorId, uint32_t vendorType, std::string_view text);
  // The integer alone, 4 octets big-endian: the value of a standard attribute.
  static std::vector<uint8_t> getBytesDataOnly(uint32_t value);

  static constexpr size_t kMaxTextLength = 247;  // 253 - 6 header octets
};

}  // namespace asx::NaxRadius
