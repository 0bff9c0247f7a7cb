#include "common/util/WildCard.h"

#include <string>

namespace asx {

bool wildCardMatches(std::string_view pattern, std::string_view text, bool (*anyChar)(char)) {
  size_t p = 0, t = 0;
  size_t star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos && (!anyChar || anyChar(text[resume]))) {
      // The last star takes one character more, and the rest is tried again.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace asx
