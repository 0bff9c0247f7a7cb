#pragma once
// Small text helpers shared by both programs.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asx {

class StringHelper {
 public:
  // Splits at the first c: (before, after). Without c: (text, ""). When the
  // first c is the last character: (text without its trailing c's, "").
  static std::pair<std::string, std::string> separate(std::string_view text, char c);
  // ("", "") when the separator is empty or absent from the text; otherwise
  // separate() at its first character.
  static std::pair<std::string, std::string> separate(std::string_view text, std::string_view separator);
  // 'a', 'b'  or, with index, 0:'a', 1:'b'
  static std::string dumpStringList(const std::vector<std::string>& list, bool withIndex);
  // 0 when equal, 1 otherwise. With wildcard, a pattern b ending in "*" matches
  // every a that starts with the rest of b. ignoreCase: full Unicode folding
  // (UnicodeCase), since the texts are names.
  static int compareTo(std::string_view a, std::string_view b, bool ignoreCase, bool wildcard);
  // A 32-bit signed decimal integer, optional sign, white space around allowed.
  static bool isNumeric(const std::optional<std::string>& text);
  static bool isNumeric(std::string_view text) { return isNumeric(std::optional<std::string>(std::string(text))); }
  // Parts of a DN trimmed and joined by "," again.
  static std::string normalizeDN(std::string_view dn);
  // The form a DN is compared and stored in: lower-cased (Unicode), its
  // parts trimmed and joined by ",", trailing commas gone. Only unescaped
  // commas separate parts: "cn=Smith\\, John,ou=People" has two.
  static std::string cleanDN(std::string_view dn);

  // ASCII letters only; UnicodeCase maps every letter.
  static std::string toLower(std::string_view s);
  static std::string toUpper(std::string_view s);
  static std::string trim(std::string_view s);
  static bool equalsIgnoreCase(std::string_view a, std::string_view b);
};

class StringListHelper {
 public:
  // True when compareTo(item, value, ...) is 0 for some item.
  static bool containsString(const std::vector<std::string>& list, std::string_view value, bool ignoreCase,
                             bool wildcard);
};

}  // namespace asx
