#include "common/util/UnicodeCase.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

struct CaseRow {
  const char* text;
  const char* upper;
  const char* lower;
};

TEST(UnicodeCase, MapsLettersOfEveryScriptNotOnlyAscii) {
  const CaseRow rows[] = {
      {"jürgen", "JÜRGEN", "jürgen"},
      {"Zoë", "ZOË", "zoë"},
      {"straße", "STRASSE", "straße"},     // full mapping: longer than the text
      {"ÅSA-Östlund", "ÅSA-ÖSTLUND", "åsa-östlund"},
      {"Δημήτρης", "ΔΗΜΉΤΡΗΣ", "δημήτρης"},
      {"ИВАН", "ИВАН", "иван"},
      {"alice", "ALICE", "alice"},
      {"", "", ""},
      {"a.b@c-1_2", "A.B@C-1_2", "a.b@c-1_2"},
  };
  for (const CaseRow& r : rows) {
    EXPECT_EQ(UnicodeCase::toUpper(r.text), r.upper) << r.text;
    EXPECT_EQ(UnicodeCase::toLower(r.text), r.lower) << r.text;
  }
}

TEST(UnicodeCase, RootLocaleKeepsTheLatinIOfEveryLanguage) {
  // Not the Turkish rules: "i" is "I", never the dotted capital.
  EXPECT_EQ(UnicodeCase::toUpper("ivan"), "IVAN");
  EXPECT_EQ(UnicodeCase::toLower("IVAN"), "ivan");
}

TEST(UnicodeCase, ComparesIgnoringCaseWithFullFolding) {
  EXPECT_TRUE(UnicodeCase::equalsIgnoreCase("JÜRGEN", "jürgen"));
  EXPECT_TRUE(UnicodeCase::equalsIgnoreCase("STRASSE", "straße"));
  EXPECT_TRUE(UnicodeCase::equalsIgnoreCase("Alice", "aLICE"));
  EXPECT_FALSE(UnicodeCase::equalsIgnoreCase("jurgen", "jürgen"));
  EXPECT_FALSE(UnicodeCase::equalsIgnoreCase("alice", "alice2"));
  EXPECT_EQ(UnicodeCase::compareIgnoreCase("ÄB", "äb"), 0);
  EXPECT_LT(UnicodeCase::compareIgnoreCase("a", "B"), 0);
  EXPECT_GT(UnicodeCase::compareIgnoreCase("é", "z"), 0);  // code-point order
}

TEST(UnicodeCase, TextThatIsNotUtf8KeepsItsOtherOctets) {
  const std::string latin1 = "j\xFCrgen";  // Latin-1, not UTF-8
  EXPECT_EQ(UnicodeCase::toUpper(latin1), "J\xFCRGEN");
  EXPECT_EQ(UnicodeCase::toLower("J\xDCRGEN"), "j\xDCrgen");
  EXPECT_EQ(UnicodeCase::fold(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_TRUE(UnicodeCase::equalsIgnoreCase(latin1, "J\xFCRGEN"));
}

}  // namespace
TEST(UnicodeCase, MappingOfTextsAndDns) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"CN=Test User,OU=Staff", "cn=test user,ou=staff", "CN=TEST USER,OU=STAFF"},
      {"\xc3\x84rger \xc3\xb6l", "\xc3\xa4rger \xc3\xb6l", "\xc3\x84RGER \xc3\x96L"},  // Ärger öl
      {"stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "STRASSE"},                               // ß grows
      {"a\xff" "B", "a\xff" "b", "A\xff" "B"},                                              // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnicodeCase::toLower(c.in), c.lower) << c.in;
    EXPECT_EQ(UnicodeCase::toUpper(c.in), c.upper) << c.in;
  }
}

}  // namespace asx
