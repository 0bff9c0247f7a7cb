#include "proxy/request/PasswordPolicy.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(PasswordPolicy, ValidateComplexity) {
  struct Case {
    const char* password;
    const char* user;
    bool ok;
  } cases[] = {
      {"xAnna9y", "anna", false},       // holds the user name, case ignored
      {"Abcdef12", "anna", true},       // three classes
      {"abcdefgh", "anna", false},      // one class
      {"A1", "anna", false},            // too short
      {"ab1!", "anna", true},           // lower, digit, punctuation
      {"ab c1", "anna", true},          // a blank is the fifth class
      {"Gr\xC3\xBC\xC3\x9F" "e1", "x", true},  // non-ASCII counts as the fifth class
      {"Abcdef12", "", false},          // an empty user name is in every password
  };
  for (const auto& c : cases)
    EXPECT_EQ(PasswordPolicy::validateComplexity(c.password, c.user), c.ok) << c.password << " / " << c.user;
}

}  // namespace
}  // namespace asx
