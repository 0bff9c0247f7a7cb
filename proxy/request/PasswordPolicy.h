#pragma once
// Complexity rule for new passwords.
#include <string>

namespace asx {

class PasswordPolicy {
 public:
  // At least 3 characters, not containing the user name (case ignored), and
  // characters of at least three of: lower case, upper case, digits, ASCII
  // punctuation, anything else.
  static bool validateComplexity(const std::string& newPassword, const std::string& userName);
};

}  // namespace asx
