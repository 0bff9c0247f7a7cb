#pragma once
// Case-insensitive comparison of directory values the way a directory
// server's caseIgnore rules compare them: full Unicode case folding of UTF-8
// text ("JOSÉ" and "josé", "STRASSE" and "straße" fold alike), so that
// matching does not stop at the ASCII letters.
#include <string>
#include <string_view>

namespace asx {

class LDAPCaseFold {
 public:
  // The folded form of the UTF-8 text, after NFKC (compatibility forms such
  // as full-width letters become ordinary ones). Pure ASCII takes a fast path; bytes
  // that are not UTF-8 fold only their ASCII letters.
  static std::string fold(std::string_view utf8);
  // fold(a) == fold(b).
  static bool equal(std::string_view a, std::string_view b);
};

}  // namespace asx
