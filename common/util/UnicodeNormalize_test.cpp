#include "common/util/UnicodeNormalize.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(UnicodeNormalize, CompatibilityFormsBecomeTheirOrdinaryLetters) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"henry", "henry"},
      {"\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x8E\xEF\xBD\x92\xEF\xBD\x99", "henry"},  // full-width
      {"\xEF\xBC\xA8\xEF\xBD\x85nry", "Henry"},                                 // case is kept
      {"e\xCC\x81mile", "\xC3\xA9mile"},                                         // composed
      {"\xEF\xAC\x81le", "file"},                                                // ligature fi
      {"\xE2\x84\xAA", "K"},                                                     // Kelvin sign
      {"", ""},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // no UTF-8: the replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeNormalize::nfkc(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace asx
