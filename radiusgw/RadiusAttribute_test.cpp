#include "radiusgw/RadiusAttribute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "radiusgw/BH.h"
#include "radiusgw/VendorSpecificAttribute.h"

namespace asx::NaxRadius {
namespace {

using T = RadiusAttributeType;

std::vector<uint8_t> bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(RadiusAttribute, EncodesTypeLengthAndValue) {
  const RadiusAttribute a(T::USER_NAME, std::string_view("nemo"));
  EXPECT_EQ(a.type(), T::USER_NAME);
  EXPECT_EQ(a.length(), 6);
  EXPECT_EQ(BH::hexPlain(a.encoded()), "01066E656D6F");
  EXPECT_EQ(bytes(a.value()), (std::vector<uint8_t>{'n', 'e', 'm', 'o'}));
  EXPECT_EQ(BH::hexPlain(RadiusAttribute(T::STATE, std::span<const uint8_t>()).encoded()), "1802");
  // Text goes out as its UTF-8 octets.
  EXPECT_EQ(BH::hexPlain(RadiusAttribute(T::USER_NAME, std::string_view("j\xC3\xBCrgen")).value()), "6AC3BC7267656E");
}

TEST(RadiusAttribute, RefusesWhatOneAttributeCannotCarry) {
  EXPECT_EQ(RadiusAttribute(T::CLASS, std::vector<uint8_t>(253, 1)).length(), 255);
  EXPECT_THROW(RadiusAttribute(T::CLASS, std::vector<uint8_t>(254, 1)), RangeError);
  EXPECT_EQ(RadiusAttribute(static_cast<T>(255), std::string_view("")).encoded()[0], 255);
  EXPECT_THROW(RadiusAttribute(static_cast<T>(256), std::string_view("")), RangeError);
  EXPECT_THROW(RadiusAttribute(static_cast<T>(-1), std::string_view("")), RangeError);
}

TEST(VendorSpecificAttribute, Forms) {
  EXPECT_EQ(BH::hexDashed(VendorSpecificAttribute::getBytes(4660, 1, int32_t{1})), "00-00-12-34-01-06-00-00-00-01");
  EXPECT_EQ(BH::hexDashed(VendorSpecificAttribute::getBytes(4660, 1, std::string_view("ab"))),
            "00-00-12-34-01-04-61-62");
  EXPECT_EQ(BH::hexDashed(VendorSpecificAttribute::getBytes(0x01020304, 255, int32_t{-2})),
            "01-02-03-04-FF-06-FF-FF-FF-FE");
  EXPECT_EQ(BH::hexDashed(VendorSpecificAttribute::getBytesDataOnly(0xDEADBEEF)), "DE-AD-BE-EF");
  // A text outside ASCII keeps its UTF-8 octets: nothing becomes "?".
  EXPECT_EQ(BH::hexDashed(VendorSpecificAttribute::getBytes(9, 1, std::string_view("\xC3\xA9"))),
            "00-00-00-09-01-04-C3-A9");
  EXPECT_EQ(VendorSpecificAttribute::getBytes(9, 1, std::string_view("")).size(), 6u);
}

TEST(VendorSpecificAttribute, TextLimitAndVendorTypeRange) {
  const auto max = VendorSpecificAttribute::getBytes(9, 1, std::string(247, 'x'));
  EXPECT_EQ(max.size(), 253u);
  EXPECT_EQ(max[5], 249);
  EXPECT_EQ(RadiusAttribute(T::VENDOR_SPECIFIC, max).length(), 255);
  EXPECT_THROW(VendorSpecificAttribute::getBytes(9, 1, std::string(248, 'x')), RangeError);
  EXPECT_THROW(VendorSpecificAttribute::getBytes(9, 256, int32_t{1}), RangeError);
  EXPECT_THROW(VendorSpecificAttribute::getBytes(9, 256, std::string_view("a")), RangeError);
}

}  // namespace
}  // namespace asx::NaxRadius
