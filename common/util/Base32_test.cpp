#include "common/util/Base32.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"

namespace asx {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base32, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"f", "MY"},          {"fo", "MZXQ"},         {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (auto [plain, encoded] : cases) {
    const auto b = bytes(plain);
    EXPECT_EQ(Base32::ToBase32String(b), encoded) << plain;
    EXPECT_EQ(Base32::FromBase32String(encoded), b) << encoded;
  }
}

TEST(Base32, DecodeIsLenient) {
  EXPECT_EQ(Base32::FromBase32String(("mzxw6ytboi======")), bytes("foobar"));
  EXPECT_EQ(Base32::FromBase32String(("  MZXW6YTBOI\n")), bytes("foobar"));
  EXPECT_TRUE(Base32::FromBase32String(("====")).empty());
  EXPECT_EQ(Base32::FromBase32String(("MZXW6YTBO")).size(), 5u) << "leftover bits dropped";
}

TEST(Base32, OffsetAndLength) {
  const auto b = bytes("xxfoobar");
  EXPECT_EQ(Base32::ToBase32String(std::span<const uint8_t>(b), 2, 6), "MZXW6YTBOI");
  EXPECT_EQ(Base32::ToBase32String(std::span<const uint8_t>(b), 8, 0), "");
}

TEST(Base32, Errors) {
  const auto b = bytes("abc");
  EXPECT_THROW(Base32::ToBase32String(std::nullopt, 0, 0), ArgumentError);
  EXPECT_THROW(Base32::ToBase32String(std::span<const uint8_t>(b), -1, 1), RangeError);
  EXPECT_THROW(Base32::ToBase32String(std::span<const uint8_t>(b), 0, -1), RangeError);
  EXPECT_THROW(Base32::ToBase32String(std::span<const uint8_t>(b), 2, 2), RangeError);
  EXPECT_THROW(Base32::FromBase32String(std::optional<std::string>()), ArgumentError);
  const std::pair<const char*, const char*> bad[] = {
      {"MZX W6", "Illegal character: ` `"}, {"MZ0", "Illegal character: `0`"}, {"MZ1", "Illegal character: `1`"},
      {"MZ8", "Illegal character: `8`"},    {"MZ=X", "Illegal character: `=`"}, {"MZ-X", "Illegal character: `-`"},
  };
  for (auto [text, message] : bad) {
    try {
      Base32::FromBase32String((text));
      ADD_FAILURE() << text;
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(Base32, CharToInt) {
  EXPECT_EQ(Base32::CharToInt('A'), 0);
  EXPECT_EQ(Base32::CharToInt('Z'), 25);
  EXPECT_EQ(Base32::CharToInt('2'), 26);
  EXPECT_EQ(Base32::CharToInt('7'), 31);
  EXPECT_EQ(Base32::CharToInt('a'), -1);
  EXPECT_EQ(Base32::CharToInt('1'), -1);
}

TEST(Base32, RoundTripAllLengths) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(Base32::FromBase32String(Base32::ToBase32String(data)), data) << n;
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace asx
