/*
 * Turns the type names and value texts of an analytics file into typed values. ParseAsType picks a
 * rule from the column, hands numbers to parseInteger and dates to parseDateTime, and turns their
 * false into a FormatError naming the column. parseDateTime tries three layouts in turn, reading
 * the first two with a Cursor that moves forward through the trimmed text. Nothing is kept between
 * calls.
 */
#include "webconsole/reports/ParseHelper.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "common/util/Error.h"

namespace asx::webconsole {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A decimal number within [lo, hi]: blanks around it, one leading sign.
bool parseInteger(std::string_view text, int64_t lo, int64_t hi, int64_t& out) {
  std::string_view s = trimmed(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits stay below the int64_t limit of about 9.22e18, so neither the casts nor the
  // negation below can overflow. A lone sign arrives here empty and fails. Twenty zeros followed
  // by 42 shrink to "42", while a text of zeros keeps its last one and gives 0.
  if (s.empty() || s.size() > 18) {
    // More than 18 digits can only fit when they are leading zeros.
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    if (s.empty() || s.size() > 18) return false;
  }
  uint64_t magnitude = 0;
  // For an unsigned type from_chars takes no sign, so a second one, as in "+-5", fails here;
  // comparing end rejects trailing text such as "12a".
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// A cursor over the digits of a date and time text.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  // Reads at most maxCount digits and leaves the rest: with (1, 2), "123" gives 12 and i stops at
  // the 3. On false i may still have moved, which is why parseDateTime starts each layout with a
  // new Cursor.
  bool digits(int minCount, int maxCount, int& value) {
    value = 0;
    int n = 0;
    while (i < s.size() && n < maxCount && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i++] - '0');
      ++n;
    }
    return n >= minCount;
  }
  bool take(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool takeAny(const char* set, char& got) {
    // strchr also finds the terminating zero of set, so a zero character in the text has to be
    // ruled out first.
    if (i < s.size() && s[i] != '\0' && std::strchr(set, s[i])) {
      got = s[i++];
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
};

// " HH:mm[:ss[.fraction]]" or nothing.
bool timeOfDay(Cursor& c, int& hour, int& minute, int& second, int64_t& fraction) {
  hour = minute = second = 0;
  fraction = 0;
  if (c.done()) return true;
  if (!c.take(' ') && !c.take('T')) return false;
  if (!c.digits(1, 2, hour) || !c.take(':') || !c.digits(2, 2, minute)) return false;
  if (c.take(':')) {
    if (!c.digits(2, 2, second)) return false;
    if (c.take('.')) {
      int64_t scale = DateTime::kTicksPerSecond;
      int n = 0;
      while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
        // Digits past the seventh are read over without adding to the fraction. ".25" adds 2
        // tenths and 5 hundredths of kTicksPerSecond.
        if (n < 7) {
          scale /= 10;
          fraction += (c.s[c.i] - '0') * scale;
        }
        ++c.i;
        ++n;
      }
      if (n == 0) return false;
    }
  }
  return c.done();
}

bool fromParts(int y, int mo, int d, int h, int mi, int s, int64_t f, DateTime& out) {
  try {
    out = DateTime::fromParts(y, mo, d, h, mi, s, f, DateTime::Kind::Unspecified);
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

AnalyticsType ParseHelper::TypeStringToType(std::string_view name) {
  const std::string l = lowerAscii(name);
  if (l == "int") return AnalyticsType::Int;
  if (l == "uint") return AnalyticsType::UInt;
  if (l == "string") return AnalyticsType::String;
  if (l == "datetime") return AnalyticsType::DateTime;
  if (l == "bint") return AnalyticsType::BInt;
  if (l == "bool") return AnalyticsType::Bool;
  throw FormatError("Invalid DataType: " + std::string(name));
}

bool ParseHelper::parseDateTime(std::string_view text, DateTime& out) {
  const std::string_view s = trimmed(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  int64_t f = 0;
  {
    Cursor c{s};
    char sep = 0;
    // take(sep) demands the separator found first, so "2024-01/05" does not match. Once a layout
    // matches, the answer of fromParts is final and no later layout is tried.
    if (c.digits(4, 4, y) && c.takeAny(".-/", sep) && c.digits(1, 2, mo) && c.take(sep) && c.digits(1, 2, d) &&
        timeOfDay(c, h, mi, sec, f))
      return fromParts(y, mo, d, h, mi, sec, f, out);
  }
  {
    Cursor c{s};
    if (c.digits(1, 2, mo) && c.take('/') && c.digits(1, 2, d) && c.take('/') && c.digits(4, 4, y) &&
        timeOfDay(c, h, mi, sec, f))
      return fromParts(y, mo, d, h, mi, sec, f, out);
  }
  try {
    // "2024-01-05T10:00Z" gets this far: timeOfDay wants the text to end after the minutes, so the
    // Z makes the first layout fail.
    out = DateTime::parseIso8601(s);
    return true;
  } catch (const Error&) {
    return false;
  }
}

AnalyticsValue ParseHelper::ParseAsType(std::string_view text, const AnalyticsColumn& column) {
  auto fail = [&]() -> AnalyticsValue {
    throw FormatError("Couldn't parse \"" + column.fullName + "=" + std::string(text) + "\" as :" +
                      (column.groupCount ? std::string("int") : column.typeName));
  };
  int64_t n = 0;
  if (column.groupCount) {
    if (!parseInteger(text, 0, std::numeric_limits<int32_t>::max(), n)) return fail();
    return static_cast<int32_t>(n);
  }
  switch (column.type) {
    case AnalyticsType::Int:
      if (!parseInteger(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), n))
        return fail();
      return static_cast<int32_t>(n);
    case AnalyticsType::UInt:
    case AnalyticsType::BInt:
      if (!parseInteger(text, 0, std::numeric_limits<uint32_t>::max(), n)) return fail();
      // bint and uint32_t cover the same range; the wrapper selects a different alternative of the
      // variant.
      if (column.type == AnalyticsType::BInt) return bint{static_cast<uint32_t>(n)};
      return static_cast<uint32_t>(n);
    case AnalyticsType::String:
      // Strings are kept untrimmed, unlike the other types, and an empty text is a valid value.
      return std::string(text);
    case AnalyticsType::DateTime: {
      DateTime t;
      if (!parseDateTime(text, t)) return fail();
      return t;
    }
    case AnalyticsType::Bool: {
      const std::string l = lowerAscii(trimmed(text));
      if (l == "true" || l == "1") return true;
      if (l == "false" || l == "0") return false;
      return fail();
    }
  }
  return fail();
}

}  // namespace asx::webconsole
