/*
 * Checks TextLines::split with a table of short texts, comparing both the lines and the returned
 * flag for a final "\r".
 */
#include "webconsole/logs/TextLines.h"

#include <gtest/gtest.h>

namespace asx::webconsole {
namespace {

// In "a\r\r\nb" the first "\r" ends a, and the second joins the "\n" to end an empty line.
TEST(TextLines, EveryLineEndAndALastLineWithoutOne) {
  struct Case {
    std::string text;
    bool skipLeadingLf;
    std::vector<std::string> lines;
    bool endsWithCr;
  } cases[] = {
      {"", false, {}, false},
      {"a", false, {"a"}, false},
      {"a\nb\n", false, {"a", "b"}, false},
      {"a\r\nb\r\n", false, {"a", "b"}, false},
      {"a\rb\r", false, {"a", "b"}, true},
      {"a\n\nb", false, {"a", "", "b"}, false},
      {"\n", false, {""}, false},
      {"a\r\r\nb", false, {"a", "", "b"}, false},
      // The "\n" of a "\r\n" that a previous part cut in two.
      {"\nb\n", true, {"b"}, false},
      {"b\n", true, {"b"}, false},
      {"\n\n", true, {""}, false},
  };
  for (const auto& c : cases) {
    // The entry put in first shows that split appends to out and does not clear it.
    std::vector<std::string> got = {"kept"};
    EXPECT_EQ(TextLines::split(c.text, got, c.skipLeadingLf), c.endsWithCr) << c.text;
    std::vector<std::string> want = {"kept"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(got, want) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace asx::webconsole
