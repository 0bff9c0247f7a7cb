#pragma once
// One RADIUS attribute: type octet, length octet (value length + 2) and value.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "radiusgw/RadiusTypes.h"

namespace asx::NaxRadius {

class RadiusAttribute {
 public:
  static constexpr size_t kMaxValueLength = 253;

  // Throws RangeError for a value of more than 253 octets and for a type
  // outside 0..255, which one octet cannot carry.
  RadiusAttribute(RadiusAttributeType type, std::span<const uint8_t> value);
  // The text's octets unchanged (UTF-8).
  RadiusAttribute(RadiusAttributeType type, std::string_view text);

  RadiusAttributeType type() const { return type_; }
  uint8_t length() const { return encoded_[1]; }
  std::span<const uint8_t> value() const { return std::span<const uint8_t>(encoded_).subspan(2); }
  // Type, length and value, as on the wire.
  std::span<const uint8_t> encoded() const { return encoded_; }

 private:
  RadiusAttributeType type_;
  std::vector<uint8_t> encoded_;
};

}  // namespace asx::NaxRadius
