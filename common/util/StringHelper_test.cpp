#include "common/util/StringHelper.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(StringHelper, Separate) {
  struct Case {
    const char* text;
    char c;
    const char* before;
    const char* after;
  } cases[] = {
      {"a=b=c", '=', "a", "b=c"}, {"a=", '=', "a", ""}, {"a==", '=', "a", "="}, {"abc", '=', "abc", ""},
      {"=x", '=', "", "x"},       {"", '=', "", ""},    {" a = b ", '=', " a ", " b "},
  };
  for (const auto& c : cases) {
    auto [b, a] = StringHelper::separate(c.text, c.c);
    EXPECT_EQ(b, c.before) << c.text;
    EXPECT_EQ(a, c.after) << c.text;
  }
  EXPECT_EQ(StringHelper::separate("a=b", std::string_view("")), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(StringHelper::separate("abc", std::string_view("=")), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(StringHelper::separate("a=:b", std::string_view("=:")), std::make_pair(std::string("a"), std::string(":b")));
}

TEST(StringHelper, DumpStringList) {
  EXPECT_EQ(StringHelper::dumpStringList({"a", "b"}, false), "'a', 'b'");
  EXPECT_EQ(StringHelper::dumpStringList({"a", "b"}, true), "0:'a', 1:'b'");
  EXPECT_EQ(StringHelper::dumpStringList({}, true), "");
  EXPECT_EQ(StringHelper::dumpStringList({"x, "}, false), "'x, '");
}

TEST(StringHelper, CompareTo) {
  struct Case {
    const char* a;
    const char* b;
    bool ignoreCase, wildcard;
    int expected;
  } cases[] = {
      {"Foo", "foo", false, false, 1}, {"Foo", "foo", true, false, 0},    {"foobar", "foo*", false, true, 0},
      {"fo", "foo*", true, true, 1},   {"anything", "*", true, true, 0},  {"", "", true, true, 0},
      {"x", "", true, false, 1},       {"FOObar", "foo*", false, true, 1}, {"FOObar", "foo*", true, true, 0},
      {"foo*", "foo*", false, false, 0}, {"foox", "foo*", true, false, 1}, {"foo", "foo*", false, true, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringHelper::compareTo(c.a, c.b, c.ignoreCase, c.wildcard), c.expected)
        << c.a << " vs " << c.b << " ic=" << c.ignoreCase << " wc=" << c.wildcard;
}

TEST(StringListHelper, ContainsString) {
  EXPECT_TRUE(StringListHelper::containsString({"admins", "salesteam"}, "Sales*", true, true));
  EXPECT_FALSE(StringListHelper::containsString({"admins", "salesteam"}, "Sales*", false, true));
  EXPECT_FALSE(StringListHelper::containsString({"sales*"}, "salesteam", true, true)) << "the value is the pattern";
  EXPECT_FALSE(StringListHelper::containsString({}, "*", true, true));
}

TEST(StringHelper, IsNumeric) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"0", true},          {"-12", true},        {"+12", true},          {"  42 ", true},
      {"2147483647", true}, {"-2147483648", true}, {"2147483648", false}, {"", false},
      {" ", false},         {"12a", false},        {"1.5", false},        {"+-1", false},
      {"--1", false},       {"0x10", false},       {"+", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StringHelper::isNumeric(std::string_view(c.text)), c.expected) << c.text;
  EXPECT_FALSE(StringHelper::isNumeric(std::optional<std::string>()));
}

TEST(StringHelper, NormalizeDN) {
  EXPECT_EQ(StringHelper::normalizeDN("cn=a , dc=b"), "cn=a,dc=b");
  EXPECT_EQ(StringHelper::normalizeDN(" cn=a,  ou=x ,dc=b "), "cn=a,ou=x,dc=b");
  EXPECT_EQ(StringHelper::normalizeDN(",, cn=a,dc=b"), "cn=a,dc=b");
  EXPECT_EQ(StringHelper::normalizeDN("cn=a,,dc=b"), "cn=a,,dc=b");
  EXPECT_EQ(StringHelper::normalizeDN("cn=a\\, b,dc=c"), "cn=a\\,b,dc=c");
  EXPECT_EQ(StringHelper::normalizeDN(""), "");
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

TEST(StringHelper, CaseOfUnicodeText) {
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
    EXPECT_EQ(StringHelper::toLowerText(c.in), c.lower) << c.in;
    EXPECT_EQ(StringHelper::toUpperText(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(StringHelper::toLower("\xc3\x84" "A"), "\xc3\x84" "a") << "the ASCII form leaves other letters";
}

}  // namespace
}  // namespace asx
