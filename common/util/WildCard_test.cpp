#include "common/util/WildCard.h"

#include <gtest/gtest.h>

#include <string>

namespace asx {
namespace {

bool noLineBreak(char c) { return c != '\n'; }

TEST(WildCard, MatchesTheWholeText) {
  const struct {
    const char* pattern;
    std::string text;
    bool any, noBreak;  // without and with a rule for what "*" takes
  } cases[] = {
      {"", "", true, true},
      {"", "a", false, false},
      {"*", "", true, true},
      {"a*c", "abbbc", true, true},
      {"a*c", "abbbcd", false, false},
      {"*b*", "aaab", true, true},
      {"a**b", "ab", true, true},
      {"ab", "aB", false, false},  // letter case counts
      {"a*b", "a\nb", true, false},
      {"a\n*", "a\nb", true, true},  // a literal line break is no star's
      {"a*a*a*a*b", std::string(5000, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildCardMatches(c.pattern, c.text), c.any) << c.pattern << " ~ " << c.text.substr(0, 20);
    EXPECT_EQ(wildCardMatches(c.pattern, c.text, noLineBreak), c.noBreak) << c.pattern << " ~ " << c.text.substr(0, 20);
  }
  EXPECT_TRUE(wildCardMatches("x*", "x" + std::string(1 << 20, 'y')));  // a megabyte, no deep stack
}

}  // namespace
}  // namespace asx
