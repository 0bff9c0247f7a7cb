/*
 * Scans the text once, cutting a line at each end it meets, and reports a final "\r" so that a
 * caller can set skipLeadingLf for the next part.
 */
#include "webconsole/logs/TextLines.h"

namespace asx::webconsole {

bool TextLines::split(std::string_view text, std::vector<std::string>& out, bool skipLeadingLf) {
  size_t i = 0;
  if (skipLeadingLf && !text.empty() && text[0] == '\n') i = 1;
  size_t start = i;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    out.emplace_back(text.substr(start, i - start));
    i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    start = i;
  }
  // After "a\n" start equals the size, so no empty line is added.
  if (start < text.size()) out.emplace_back(text.substr(start));
  return !text.empty() && text.back() == '\r';
}

}  // namespace asx::webconsole
