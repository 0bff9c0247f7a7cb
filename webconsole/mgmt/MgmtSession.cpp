/*
 * Converts session times to ISO 8601 text in local time and back, in ticks of
 * DateTime::kTicksPerSecond, so anything finer than a tick is lost.
 */
#include "webconsole/mgmt/MgmtSession.h"

#include <fmt/format.h>

#include <ctime>

#include "common/util/DateTime.h"

namespace asx::webconsole {

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, DateTime::kTicksPerSecond>>;

// DateTime ticks of 1970-01-01T00:00:00.
constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000LL;

}  // namespace

std::string MgmtSession::formatTime(TimePoint t) {
  const int64_t ticks = std::chrono::floor<Ticks>(t.time_since_epoch()).count();
  // The double modulo keeps the fraction from 0 up to one second before 1970 too: tick -1 becomes
  // second -1 with the last fraction of it, where a plain % would give -1.
  const int64_t fraction = ((ticks % DateTime::kTicksPerSecond) + DateTime::kTicksPerSecond) % DateTime::kTicksPerSecond;
  const std::time_t seconds = static_cast<std::time_t>((ticks - fraction) / DateTime::kTicksPerSecond);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const std::string clock = DateTime::fromParts(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                                local.tm_min, local.tm_sec, fraction, DateTime::Kind::Unspecified)
                                .toIso8601();
  // tm_gmtoff is in seconds east of UTC: -12600 becomes -210 minutes, printed as -03:30. The sign
  // is split off so that hours and minutes are both divided from a positive number.
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  return clock + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

TimePoint MgmtSession::parseTime(const std::string& text) {
  const DateTime d = DateTime::parseIso8601(text);
  int64_t unixTicks = d.ticks() - kUnixEpochTicks;
  if (d.kind() == DateTime::Kind::Unspecified) {
    // A time without offset is local: find the offset in force then.
    const int64_t fraction = ((unixTicks % DateTime::kTicksPerSecond) + DateTime::kTicksPerSecond) %
                             DateTime::kTicksPerSecond;
    const std::time_t asUtc = static_cast<std::time_t>((unixTicks - fraction) / DateTime::kTicksPerSecond);
    std::tm fields{};
    ::gmtime_r(&asUtc, &fields);
    // With -1 mktime itself decides whether summer time applies on that date.
    fields.tm_isdst = -1;
    const std::time_t local = ::mktime(&fields);
    unixTicks = static_cast<int64_t>(local) * DateTime::kTicksPerSecond + fraction;
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Ticks(unixTicks)));
}

}  // namespace asx::webconsole
