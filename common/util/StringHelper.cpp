#include "common/util/StringHelper.h"

#include "common/util/UnicodeCase.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>


namespace asx {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string StringHelper::toLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string StringHelper::toUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string StringHelper::trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool StringHelper::equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return x == y ||
                  std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::pair<std::string, std::string> StringHelper::separate(std::string_view text, char c) {
  const size_t i = text.find(c);
  if (i == std::string_view::npos) return {std::string(text), ""};
  if (i + 1 < text.size()) return {std::string(text.substr(0, i)), std::string(text.substr(i + 1))};
  size_t e = text.size();
  while (e > 0 && text[e - 1] == c) --e;
  return {std::string(text.substr(0, e)), ""};
}

std::pair<std::string, std::string> StringHelper::separate(std::string_view text, std::string_view separator) {
  if (separator.empty() || text.find(separator) == std::string_view::npos) return {"", ""};
  return separate(text, separator[0]);
}

std::string StringHelper::dumpStringList(const std::vector<std::string>& list, bool withIndex) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (withIndex) out += std::to_string(i) + ":";
    out += "'" + list[i] + "', ";
  }
  while (!out.empty() && (out.back() == ',' || out.back() == ' ')) out.pop_back();
  return out;
}

int StringHelper::compareTo(std::string_view a, std::string_view b, bool ignoreCase, bool wildcard) {
  if (!ignoreCase && !wildcard) return a == b ? 0 : 1;
  if (b.empty()) return a.empty() ? 0 : 1;
  // Names (users, groups, domains): case is ignored with the full Unicode folding.
  if (wildcard && b.back() == '*') {
    const std::string_view prefix = b.substr(0, b.size() - 1);
    if (!ignoreCase) return a.size() >= prefix.size() && a.substr(0, prefix.size()) == prefix ? 0 : 1;
    return UnicodeCase::fold(a).starts_with(UnicodeCase::fold(prefix)) ? 0 : 1;
  }
  return (ignoreCase ? UnicodeCase::equalsIgnoreCase(a, b) : a == b) ? 0 : 1;
}

bool StringHelper::isNumeric(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string t = trim(*text);
  // from_chars takes a leading '-' itself but not a '+'.
  const size_t start = (!t.empty() && t[0] == '+') ? 1 : 0;
  if (start == 1 && t.size() > 1 && t[1] == '-') return false;
  int32_t v = 0;
  const char* last = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data() + start, last, v);
  return !t.empty() && ec == std::errc() && p == last;
}

std::string StringHelper::normalizeDN(std::string_view dn) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t comma = dn.find(',', pos);
    const bool last = comma == std::string_view::npos;
    if (last) comma = dn.size();
    const std::string part = trim(dn.substr(pos, comma - pos));
    // Joining only once something is there drops empty parts at the front.
    if (out.empty()) out = part;
    else out += "," + part;
    if (last) break;
    pos = comma + 1;
  }
  return out;
}

std::string StringHelper::cleanDN(std::string_view dn) {
  // One pass: each part (up to an unescaped comma; an escaped character,
  // commas included, stays in its part) is appended trimmed.
  std::string out;
  out.reserve(dn.size());
  bool ascii = true;
  size_t begin = 0;
  for (size_t i = 0;; ++i) {
    if (i < dn.size() && dn[i] == '\\' && i + 1 < dn.size()) {
      ++i;
      continue;
    }
    if (i < dn.size() && dn[i] != ',') continue;
    size_t b = begin, e = i;
    while (b < e && isSpace(dn[b])) ++b;
    while (e > b && isSpace(dn[e - 1])) --e;
    if (begin != 0) out += ',';
    for (size_t k = b; k < e; ++k) {
      const char c = dn[k];
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      out += c;
    }
    if (i >= dn.size()) break;
    begin = i + 1;
  }
  while (!out.empty() && out.back() == ',') out.pop_back();
  if (!ascii) return UnicodeCase::toLower(out);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool StringListHelper::containsString(const std::vector<std::string>& list, std::string_view value,
                                      bool ignoreCase, bool wildcard) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    return StringHelper::compareTo(item, value, ignoreCase, wildcard) == 0;
  });
}

}  // namespace asx
