#include "radiusgw/VendorSpecificAttribute.h"

#include <fmt/format.h>

#include "common/util/Error.h"

namespace asx::NaxRadius {

namespace {

void putUInt32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint8_t vendorTypeOctet(uint32_t vendorType) {
  if (vendorType > 255) throw RangeError(fmt::format("Vendor-Type {} does not fit one octet", vendorType));
  return static_cast<uint8_t>(vendorType);
}

}  // namespace

std::vector<uint8_t> VendorSpecificAttribute::getBytes(uint32_t vendorId, uint32_t vendorType, int32_t value) {
  std::vector<uint8_t> out;
  out.reserve(10);
  putUInt32(out, vendorId);
  out.push_back(vendorTypeOctet(vendorType));
  out.push_back(6);
  putUInt32(out, static_cast<uint32_t>(value));
  return out;
}

std::vector<uint8_t> VendorSpecificAttribute::getBytes(uint32_t vendorId, uint32_t vendorType, std::string_view text) {
  const uint8_t typeOctet = vendorTypeOctet(vendorType);
  if (text.size() > kMaxTextLength)
    throw RangeError(fmt::format("Vendor-Specific text of {} octets exceeds {} octets", text.size(), kMaxTextLength));
  std::vector<uint8_t> out;
  out.reserve(6 + text.size());
  putUInt32(out, vendorId);
  out.push_back(typeOctet);
  out.push_back(static_cast<uint8_t>(text.size() + 2));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

std::vector<uint8_t> VendorSpecificAttribute::getBytesDataOnly(uint32_t value) {
  std::vector<uint8_t> out;
  out.reserve(4);
  putUInt32(out, value);
  return out;
}

}  // namespace asx::NaxRadius
