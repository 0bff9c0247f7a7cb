#pragma once
// Letter case of names under the full Unicode rules (ICU, root locale): the
// one place where a user or group name is upper-cased, lower-cased or
// compared ignoring case, so that "jürgen" is "JÜRGEN" everywhere.
//
// Texts are UTF-8. A text that is not valid UTF-8 changes only in its ASCII
// letters, and its other octets are kept as they are.
#include <string>
#include <string_view>

namespace asx {

class UnicodeCase {
 public:
  // Full case mappings: a result may be longer than the text ("ß" gives "SS").
  static std::string toUpper(std::string_view text);
  static std::string toLower(std::string_view text);
  // Full case folding, for comparisons only (never shown or stored).
  static std::string fold(std::string_view text);
  // fold(a) == fold(b).
  static bool equalsIgnoreCase(std::string_view a, std::string_view b);
  // -1, 0 or 1 as fold(a) compares with fold(b) octet by octet (code-point order).
  static int compareIgnoreCase(std::string_view a, std::string_view b);
};

}  // namespace asx
