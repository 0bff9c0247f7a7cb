#include "common/util/StringHelper.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>

#include <unicode/ucasemap.h>

namespace asx {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// One case map per thread: ICU's maps are not to be shared while in use.
std::string mapCase(std::string_view s, CaseFn fn, std::string (*fallback)(std::string_view)) {
  struct Closer {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  thread_local std::unique_ptr<UCaseMap, Closer> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, Closer>(ucasemap_open("", 0, &err));
  }();
  if (!map || s.size() > INT32_MAX / 4) return fallback(s);
  std::string out(s.size() + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                         static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) return fallback(s);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return fallback(s);
}
}  // namespace

std::string StringHelper::toLowerText(std::string_view s) { return mapCase(s, ucasemap_utf8ToLower, toLower); }

std::string StringHelper::toUpperText(std::string_view s) { return mapCase(s, ucasemap_utf8ToUpper, toUpper); }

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
  auto same = [ignoreCase](std::string_view x, std::string_view y) {
    return ignoreCase ? equalsIgnoreCase(x, y) : x == y;
  };
  if (wildcard && b.back() == '*') {
    const size_t n = b.size() - 1;
    if (a.size() < n) return 1;
    return same(a.substr(0, n), b.substr(0, n)) ? 0 : 1;
  }
  return same(a, b) ? 0 : 1;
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

bool StringListHelper::containsString(const std::vector<std::string>& list, std::string_view value,
                                      bool ignoreCase, bool wildcard) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    return StringHelper::compareTo(item, value, ignoreCase, wildcard) == 0;
  });
}

}  // namespace asx
