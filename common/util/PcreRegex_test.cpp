#include "common/util/PcreRegex.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"

namespace asx {
namespace {

TEST(PcreRegex, SearchAndReplaceEveryMatch) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool found;
    const char* replacement;
    const char* result;
  } cases[] = {
      {"ab(.*)", "abcd", true, "$1", "cd"},
      {"ab(.*)", "xxabcd", true, "$1", "xxcd"},  // a match anywhere; the text before stays
      {"ab(.*)", "xyz", false, "$1", "xyz"},
      {"^(.*)$", "jdoe", true, "$1.corp", "jdoe.corp"},
      {"a", "banana", true, "o", "bonono"},  // every match
      {"(?<first>\\w+)@(?<dom>\\w+)", "jo@corp", true, "${dom}\\${first}", "corp\\jo"},
      {"(\\w+)", "u1", true, "\\\\srv\\home\\$1", "\\\\srv\\home\\u1"},  // backslashes stay literal
      {"(\\w+)", "u1", true, "$$1 ${1}", "$1 u1"},
      {"(a)|(b)", "b", true, "[$1]", "[]"},    // a group that did not take part is empty
      {"(a)", "a", true, "[$7]", "[]"},        // as is a group that does not exist
      {"ABC", "abc", false, "x", "abc"},       // case counts
      {"é(.)", "éa", true, "$1", "a"},         // UTF-8 characters
      {"x*", "ab", true, "-", "-a-b-"},        // empty matches
      // A "$" that starts no reference is a dollar sign.
      {"(\\w+)", "u1", true, "\\\\srv\\C$\\$1", "\\\\srv\\C$\\u1"},
      {"(\\d+)", "5", true, "cost: $1$", "cost: 5$"},
      {"(a)", "a", true, "$x-$1-$ -$-", "$x-a-$ -$-"},
      {"(a)", "a", true, "$$x $$$1 $$$", "$x $a $$"},
  };
  for (const auto& c : cases) {
    const PcreRegex re(c.pattern);
    EXPECT_EQ(re.search(c.subject), c.found) << c.pattern << " / " << c.subject;
    EXPECT_EQ(re.replaceAll(c.subject, c.replacement), c.result) << c.pattern << " / " << c.replacement;
  }
}

TEST(PcreRegex, LongReplacementGrowsTheBuffer) {
  const PcreRegex re("(.)");
  const std::string big(500, 'z');
  EXPECT_EQ(re.replaceAll("abc", big + "$1"), big + "a" + big + "b" + big + "c");
}

TEST(PcreRegex, BadPatternOrReplacementIsAFormatError) {
  for (const char* p : {"(", "a[", "*x", "(?<n>a)(?<n>b)", "\\"}) {
    try {
      PcreRegex re(p);
      ADD_FAILURE() << p;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("Invalid regular expression '") + p + "'"), std::string::npos)
          << e.what();
    }
  }
  const PcreRegex re("(a)");
  EXPECT_THROW(re.replaceAll("a", "${1"), FormatError);
  EXPECT_THROW(re.replaceAll("a", "${a-b}"), FormatError);
  // A replacement that is never used because nothing matches is not examined.
  EXPECT_EQ(re.replaceAll("b", "${1"), "b");
}

TEST(PcreRegex, ReplacementChecksBeforeUse) {
  struct Case {
    const char* pattern;
    const char* replacement;
    const char* error;  // nullptr: usable
  } cases[] = {
      {"(a)(?<name>b)", "$0 $1 ${2} ${name} $$3 $x 5$", nullptr},
      {"(a)", "\\\\srv\\C$\\$1", nullptr},
      {"(a)", "${*MARK}", nullptr},  // a mark name, no group
      {"(a)", "${1", "Invalid replacement: "},
      {"(a)", "x ${", "Invalid replacement: "},
      {"(a)", "${}", "Invalid replacement: "},
      {"(a)", "${a-b}", "Invalid replacement: "},
      {"(a)", "$2", "Replacement refers to group 2, which the regular expression '(a)' does not have"},
      {"(a)", "${12}", "Replacement refers to group 12, which the regular expression '(a)' does not have"},
      {"(a)", "$99999999999", "Replacement refers to group 99999999999, which the regular expression"},
      {"(?<u>a)", "${v}", "Replacement refers to group v, which the regular expression '(?<u>a)' does not have"},
  };
  for (const auto& c : cases) {
    const PcreRegex re(c.pattern);
    const bool syntaxOnly = c.error && std::string(c.error).rfind("Invalid", 0) == 0;
    try {
      re.checkReplacementGroups(c.replacement);
      EXPECT_EQ(c.error, nullptr) << c.replacement << ": accepted";
    } catch (const FormatError& e) {
      ASSERT_NE(c.error, nullptr) << c.replacement << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
    // Without a pattern only the syntax counts.
    if (syntaxOnly) {
      EXPECT_THROW(PcreRegex::checkReplacement(c.replacement), FormatError) << c.replacement;
    } else {
      EXPECT_NO_THROW(PcreRegex::checkReplacement(c.replacement)) << c.replacement;
    }
  }
}

TEST(PcreRegex, BacktrackingIsBounded) {
  const PcreRegex re("(a+)+$");
  EXPECT_THROW(re.search(std::string(40, 'a') + "b"), Error);
}

}  // namespace
}  // namespace asx
