#pragma once
// A calendar date and time with 100-nanosecond resolution from 0001-01-01 to
// 9999-12-31, marked as UTC or as having no time zone. This is the form in which
// stored records and the web API carry times (ISO 8601 text).
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace asx {

class DateTime {
 public:
  enum class Kind { Unspecified, Utc };

  static constexpr int64_t kTicksPerSecond = 10'000'000;
  // Ticks of 9999-12-31T23:59:59.9999999.
  static constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999LL;

  // The minimum value: 0001-01-01T00:00:00, no time zone.
  DateTime() = default;
  // Throws RangeError when ticks lie outside [0, kMaxTicks].
  DateTime(int64_t ticks, Kind kind);
  // Throws RangeError for a day or time that does not exist.
  static DateTime fromParts(int year, int month, int day, int hour, int minute, int second, int64_t fractionTicks,
                            Kind kind);
  static DateTime fromUnixSeconds(int64_t seconds);  // UTC
  static DateTime fromTimePoint(std::chrono::system_clock::time_point tp);  // UTC
  static DateTime utcNow();
  static DateTime minValue() { return DateTime(); }

  int64_t ticks() const { return ticks_; }
  Kind kind() const { return kind_; }
  int64_t toUnixSeconds() const;  // floor
  // A UTC time as it is; a time without a zone read as this machine's local
  // time (TZ) and converted to UTC. The minimum value stays the minimum.
  DateTime toUniversalTime() const;

  // "yyyy-MM-ddTHH:mm:ss", then "." and up to seven fraction digits (trailing
  // zeros dropped) when there is a fraction, then "Z" for UTC.
  std::string toIso8601() const;
  // Accepts yyyy-MM-dd, optionally followed by "T" or " " and HH:mm, :ss and a
  // fraction of any length (cut after seven digits), then "Z" (UTC), an offset
  // "+hh:mm"/"-hh:mm" (converted to UTC) or nothing (no time zone).
  // Throws FormatError for anything else.
  static DateTime parseIso8601(std::string_view text);
  // "MM/dd/yyyy HH:mm:ss", the general date and time form used in log lines.
  std::string toGeneralString() const;

  // Times compare by their date and time values alone, whatever their kind.
  friend bool operator==(const DateTime& a, const DateTime& b) { return a.ticks_ == b.ticks_; }
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) { return a.ticks_ <=> b.ticks_; }

 private:
  int64_t ticks_ = 0;
  Kind kind_ = Kind::Unspecified;
};

}  // namespace asx
