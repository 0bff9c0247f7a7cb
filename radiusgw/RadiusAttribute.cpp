#include "radiusgw/RadiusAttribute.h"

#include <fmt/format.h>

#include "common/util/Error.h"
#include "radiusgw/BH.h"

namespace asx::NaxRadius {

RadiusAttribute::RadiusAttribute(RadiusAttributeType type, std::span<const uint8_t> value) : type_(type) {
  const auto t = static_cast<int32_t>(type);
  if (t < 0 || t > 255) throw RangeError(fmt::format("RADIUS attribute type {} does not fit one octet", t));
  if (value.size() > kMaxValueLength)
    throw RangeError(
        fmt::format("RADIUS attribute value of {} octets exceeds {} octets", value.size(), kMaxValueLength));
  encoded_.reserve(value.size() + 2);
  encoded_.push_back(static_cast<uint8_t>(t));
  encoded_.push_back(static_cast<uint8_t>(value.size() + 2));
  encoded_.insert(encoded_.end(), value.begin(), value.end());
}

RadiusAttribute::RadiusAttribute(RadiusAttributeType type, std::string_view text)
    : RadiusAttribute(type, BH::octets(text)) {}

}  // namespace asx::NaxRadius
