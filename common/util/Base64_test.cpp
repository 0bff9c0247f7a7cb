#include "common/util/Base64.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(Base64::encode(bytes(plain)), text);
    ASSERT_TRUE(Base64::decode(text)) << text;
    EXPECT_EQ(*Base64::decode(text), bytes(plain)) << text;
  }
  EXPECT_EQ(Base64::encode({0xFB, 0xFF}), "+/8=");
}

TEST(Base64, DecodeIsStrict) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "=Zm9", "Zm=v", " Zm9v"})
    EXPECT_FALSE(Base64::decode(bad)) << bad;
}

}  // namespace
}  // namespace asx
