#include "common/util/DecimalText.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(DecimalText, Int32WithBlanksAndOneSign) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
    bool outOfRange;
  } cases[] = {
      {"30000", 30000, false},  {" 42 ", 42, false},       {"\t+7\n", 7, false},
      {"-2147483648", INT32_MIN, false}, {"2147483647", INT32_MAX, false},
      {"2147483648", std::nullopt, true}, {"-2147483649", std::nullopt, true},
      {"99999999999999999999999", std::nullopt, true},
      {"", std::nullopt, false},  {" ", std::nullopt, false}, {"+", std::nullopt, false},
      {"1a", std::nullopt, false}, {"++1", std::nullopt, false}, {"1 2", std::nullopt, false},
      {"0x10", std::nullopt, false}, {"abc", std::nullopt, false}, {"99999999999999999999x", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const DecimalText d = DecimalText::parseInt32(c.text);
    EXPECT_EQ(d.value, c.value) << "'" << c.text << "'";
    EXPECT_EQ(d.outOfRange, c.outOfRange) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace asx
