/*
 * Checks that folding equates directory values across letter case, several scripts and full-width
 * forms, keeps accented letters apart from plain ones, and changes only ASCII letters in invalid
 * UTF-8.
 */
#include "ldapgw/LDAPCaseFold.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(LDAPCaseFold, FoldsBeyondAscii) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"José", "JOSÉ", true},
      {"Ærøskøbing", "ÆRØSKØBING", true},
      {"straße", "STRASSE", true},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", true},
      {"ПРИВЕТ", "привет", true},
      {"Jose", "José", false},
      {"abc", "ABD", false},
      {"ｈｅｎｒｙ", "Henry", true},  // full-width letters are their ordinary ones
      {"uid=ＨＥＮＲＹ,ou=people", "UID=henry,OU=People", true},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LDAPCaseFold::equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(LDAPCaseFold::fold("MiXeD 123"), "mixed 123");
}

TEST(LDAPCaseFold, BytesThatAreNotUtf8FoldOnlyTheirAsciiLetters) {
  // 0xC3 opens a two-byte sequence that 0xFF cannot complete.
  const std::string bad = std::string("AB\xC3", 3) + "\xFF" + "Z";
  EXPECT_EQ(LDAPCaseFold::fold(bad), std::string("ab\xC3", 3) + "\xFF" + "z");
  // The explicit length keeps the NUL inside the string; folding must not stop there.
  EXPECT_EQ(LDAPCaseFold::fold(std::string("A\0B", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace asx
