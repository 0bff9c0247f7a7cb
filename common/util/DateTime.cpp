#include "common/util/DateTime.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/util/Error.h"

namespace asx {

namespace {

constexpr int64_t kTicksPerDay = 86400 * DateTime::kTicksPerSecond;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 719162;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

struct Parts {
  int year, month, day, hour, minute, second;
  int64_t fraction;
};

Parts split(int64_t ticks) {
  Parts p{};
  const int64_t days = ticks / kTicksPerDay;
  int64_t rest = ticks % kTicksPerDay;
  civilFromDays(days - kUnixEpochDays, p.year, p.month, p.day);
  p.hour = static_cast<int>(rest / (3600 * DateTime::kTicksPerSecond));
  rest %= 3600 * DateTime::kTicksPerSecond;
  p.minute = static_cast<int>(rest / (60 * DateTime::kTicksPerSecond));
  rest %= 60 * DateTime::kTicksPerSecond;
  p.second = static_cast<int>(rest / DateTime::kTicksPerSecond);
  p.fraction = rest % DateTime::kTicksPerSecond;
  return p;
}

}  // namespace

DateTime::DateTime(int64_t ticks, Kind kind) : ticks_(ticks), kind_(kind) {
  if (ticks < 0 || ticks > kMaxTicks) throw RangeError("DateTime ticks out of range: " + std::to_string(ticks));
}

DateTime DateTime::fromParts(int year, int month, int day, int hour, int minute, int second, int64_t fractionTicks,
                             Kind kind) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || fractionTicks < 0 ||
      fractionTicks >= kTicksPerSecond) {
    throw RangeError(fmt::format("Invalid date or time: {}-{}-{} {}:{}:{}", year, month, day, hour, minute, second));
  }
  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kUnixEpochDays;
  return DateTime(days * kTicksPerDay + ((hour * 60 + minute) * 60 + second) * kTicksPerSecond + fractionTicks, kind);
}

DateTime DateTime::fromUnixSeconds(int64_t seconds) {
  return DateTime((kUnixEpochDays * 86400 + seconds) * kTicksPerSecond, Kind::Utc);
}

DateTime DateTime::fromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Floor division keeps times before 1970 right.
  int64_t t = since / 100;
  if (since % 100 < 0) --t;
  return DateTime(kUnixEpochDays * kTicksPerDay + t, Kind::Utc);
}

DateTime DateTime::utcNow() { return fromTimePoint(std::chrono::system_clock::now()); }

int64_t DateTime::toUnixSeconds() const {
  const int64_t rel = ticks_ - kUnixEpochDays * kTicksPerDay;
  int64_t s = rel / kTicksPerSecond;
  if (rel % kTicksPerSecond < 0) --s;
  return s;
}

DateTime DateTime::toUniversalTime() const {
  if (kind_ == Kind::Utc) return *this;
  if (ticks_ == 0) return DateTime(0, Kind::Utc);
  const int64_t localSeconds = toUnixSeconds();
  const int64_t fraction = ticks_ - (kUnixEpochDays * 86400 + localSeconds) * kTicksPerSecond;
  const time_t asUtc = static_cast<time_t>(localSeconds);
  struct tm fields {};
  if (!gmtime_r(&asUtc, &fields)) throw RangeError("DateTime out of the range of local time conversion");
  fields.tm_isdst = -1;  // the zone's rules decide for that day
  const time_t utc = mktime(&fields);
  if (utc == static_cast<time_t>(-1) && localSeconds != -1) throw RangeError("local time cannot be converted");
  const int64_t ticks = (kUnixEpochDays * 86400 + static_cast<int64_t>(utc)) * kTicksPerSecond + fraction;
  return DateTime(std::clamp<int64_t>(ticks, 0, kMaxTicks), Kind::Utc);
}

std::string DateTime::toIso8601() const {
  const Parts p = split(ticks_);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
  if (p.fraction != 0) {
    std::string f = fmt::format("{:07}", p.fraction);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (kind_ == Kind::Utc) out += "Z";
  return out;
}

std::string DateTime::toGeneralString() const {
  const Parts p = split(ticks_);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.month, p.day, p.year, p.hour, p.minute, p.second);
}

namespace {

// Reads a text from left to right; no read goes past its end.
struct Cursor {
  std::string_view text;
  size_t pos = 0;

  bool atEnd() const { return pos == text.size(); }
  bool at(char c) const { return pos < text.size() && text[pos] == c; }
  bool atDigit() const { return pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; }
  // Exactly n decimal digits into value.
  bool digits(size_t n, int& value) {
    if (pos + n > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos += n;
    return true;
  }
  bool expect(char c) {
    if (!at(c)) return false;
    ++pos;
    return true;
  }
};

// The fields of an ISO 8601 text, zero where the text leaves them out.
struct IsoFields {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int64_t frac = 0;  // ticks
  DateTime::Kind kind = DateTime::Kind::Unspecified;
  int64_t offsetMinutes = 0;
};

// One or more digits after the seconds' "." as ticks: the first seven count.
bool readFraction(Cursor& c, int64_t& frac) {
  int n = 0;
  while (c.atDigit()) {
    if (n < 7) frac = frac * 10 + (c.text[c.pos] - '0');
    ++n;
    ++c.pos;
  }
  if (n == 0) return false;
  for (int i = n; i < 7; ++i) frac *= 10;
  return true;
}

// An optional "T" or " " and HH:mm, then optionally :ss and a fraction.
bool readTime(Cursor& c, IsoFields& f) {
  if (!c.at('T') && !c.at(' ')) return true;
  ++c.pos;
  if (!c.digits(2, f.h) || !c.expect(':') || !c.digits(2, f.mi)) return false;
  if (!c.expect(':')) return true;
  if (!c.digits(2, f.s)) return false;
  if (!c.expect('.')) return true;
  return readFraction(c, f.frac);
}

// An optional "Z" or "+hh:mm"/"-hh:mm" (at most 14:59 either way).
bool readZone(Cursor& c, IsoFields& f) {
  if (c.expect('Z')) {
    f.kind = DateTime::Kind::Utc;
  } else if (c.at('+') || c.at('-')) {
    const bool negative = c.at('-');
    ++c.pos;
    int oh = 0, om = 0;
    if (!c.digits(2, oh) || !c.expect(':') || !c.digits(2, om) || oh > 14 || om > 59) return false;
    f.offsetMinutes = (negative ? -1 : 1) * (oh * 60 + om);
    f.kind = DateTime::Kind::Utc;
  }
  return true;
}

bool readIso8601(std::string_view text, IsoFields& f) {
  Cursor c{text};
  if (!c.digits(4, f.y) || !c.expect('-') || !c.digits(2, f.mo) || !c.expect('-') || !c.digits(2, f.d)) return false;
  return readTime(c, f) && readZone(c, f) && c.atEnd();
}

}  // namespace

DateTime DateTime::parseIso8601(std::string_view text) {
  auto fail = [&]() -> DateTime { throw FormatError("Invalid ISO 8601 date and time: '" + std::string(text) + "'"); };
  IsoFields f;
  if (!readIso8601(text, f)) return fail();
  try {
    DateTime local = fromParts(f.y, f.mo, f.d, f.h, f.mi, f.s, f.frac, f.kind);
    if (f.offsetMinutes == 0) return local;
    return DateTime(local.ticks_ - f.offsetMinutes * 60 * kTicksPerSecond, Kind::Utc);
  } catch (const RangeError&) {
    return fail();
  }
}

}  // namespace asx
