/*
 * Reads a semicolon-separated request log into typed columns and small rows, and counts those rows
 * into daily logon figures and a list of request times. The header has to be read first, because
 * parseLine walks columns_ to know the name and type of each value. Each later line goes through
 * addLine, which parses it into a temporary VarsEntry and keeps four of its fields in rows_. The
 * statistics only read rows_ and take the current time as an argument, so the object does not
 * change once it is constructed.
 */
#include "webconsole/reports/APXAnalytics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/util/Error.h"

namespace asx::webconsole {

namespace {

constexpr int64_t kTicksPerDay = DateTime::kTicksPerSecond * 86400;

// Gives one piece more than there are separators: "a;b;" yields "a", "b" and an empty piece, and
// an empty text yields one empty piece. The pieces are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char c) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t at = s.find(c, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Widens the integer types to int64_t, so a uint32_t above the int32_t range keeps its value. A
// missing column or a value of another type gives no number, and the statistics then pass over the
// row.
std::optional<int64_t> numberOf(const AnalyticsValue* v) {
  if (!v) return std::nullopt;
  if (auto* i = std::get_if<int32_t>(v)) return *i;
  if (auto* u = std::get_if<uint32_t>(v)) return *u;
  if (auto* b = std::get_if<bint>(v)) return b->value;
  return std::nullopt;
}

// Whole days counted from tick 0; the division drops the time of day, so two times on one date
// give the same number.
int64_t dayOf(const DateTime& t) { return t.ticks() / kTicksPerDay; }

// The start of the day (or of 1 January) given in broken-down time.
DateTime dayStart(int year, int month, int day) {
  return DateTime::fromParts(year, month, day, 0, 0, 0, 0, DateTime::Kind::Unspecified);
}

// Reads fd line by line; a line is handed on without its CR LF, with
// whether it was cut at kMaxLineBytes and whether it ended the file unended.
template <class F>
void forEachLine(int fd, const std::string& fileName, F&& onLine) {
  // Kept outside the read loop, because a line may begin in one buffer and end in a later one.
  std::string line;
  bool cut = false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; this is no error and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("Reading " + fileName + " failed: " + std::strerror(errno));
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!cut) {
        // While cut is false the line holds at most kMaxLineBytes, so room is at least 1 and
        // cannot wrap. The one extra byte is what shows that the limit was passed. Once cut is
        // set, the rest of the line is dropped up to its line feed, which bounds the memory used.
        const size_t room = APXAnalytics::kMaxLineBytes + 1 - line.size();
        line.append(part.substr(0, room));
        cut = part.size() > room || line.size() > APXAnalytics::kMaxLineBytes;
      }
      if (nl == std::string_view::npos) break;
      // Done only when the line feed has been found, so a CR at the end of one buffer and an LF at
      // the start of the next are still taken as one line end.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onLine(std::string_view(line), cut, false);
      line.clear();
      cut = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A file that ends in a line feed leaves nothing here, so no empty extra line is reported.
  if (!line.empty() || cut) onLine(std::string_view(line), cut, true);
}

}  // namespace

APXAnalytics::APXAnalytics(const std::string& fileName, const LogDispatcher& log) : log_(log) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw Error("Opening " + fileName + " failed: " + std::strerror(errno));
  }
  // Closes the file also when reading or the header throws; the destructor of APXAnalytics would
  // not run then, as its constructor has not finished.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  size_t number = 0;
  forEachLine(fd, fileName, [&](std::string_view line, bool cut, bool unfinished) {
    ++number;
    if (number == 1) {
      if (cut) throw FormatError("The header of " + fileName + " is longer than " + std::to_string(kMaxLineBytes) + " bytes");
      // A UTF-8 byte order mark would otherwise become part of the first column's name, and a
      // lookup by that name would fail.
      if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
      readHeader(line);
      return;
    }
    if (cut) {
      ASX_LOG(log_, 3, "Analytics file line " + std::to_string(number) + " skipped: longer than " +
                           std::to_string(kMaxLineBytes) + " bytes");
      return;
    }
    addLine(line, number, unfinished);
  });
}

APXAnalytics::APXAnalytics(std::string_view header, const std::vector<std::string>& lines, const LogDispatcher& log)
    : log_(log) {
  readHeader(header);
  for (size_t i = 0; i < lines.size(); ++i) addLine(lines[i], i + 2, false);
}

void APXAnalytics::readHeader(std::string_view header) {
  auto items = split(header, ';');
  // A header that ends in ";" has no column after it.
  if (items.size() > 1 && items.back().empty()) items.pop_back();
  // "Domain[].Name:string" gives the full name "Domain[].Name", the short name "Name" and the type
  // name "string". An item ending in "]" is the count of a group and carries no type name. An
  // unknown type throws here and so fails the construction.
  for (std::string_view item : items) {
    AnalyticsColumn c;
    const size_t colon = item.find(':');
    c.fullName = std::string(item.substr(0, colon));
    const size_t dot = c.fullName.find('.');
    c.shortName = dot == std::string::npos ? c.fullName : c.fullName.substr(dot + 1);
    if (!item.empty() && item.back() == ']') {
      c.groupCount = true;
    } else {
      c.typeName = colon == std::string_view::npos ? std::string() : std::string(item.substr(colon + 1));
      c.type = ParseHelper::TypeStringToType(c.typeName);
    }
    columns_.push_back(std::move(c));
  }
}

size_t APXAnalytics::groupEnd(size_t i) const {
  // The prefix includes the brackets, so "Domain[]" takes in "Domain[].Name" but not a column
  // named "DomainX". Without any group columns the result is i + 1.
  size_t end = i + 1;
  while (end < columns_.size() && columns_[end].fullName.starts_with(columns_[i].fullName)) ++end;
  return end;
}

// Walks columns (c) and values (v) with separate positions, because a group uses its columns as
// often as its count says. Values beyond the last column are ignored, and columns beyond the last
// value stay unset, which is accepted as long as Username was reached.
VarsEntry APXAnalytics::parseLine(std::string_view line) const {
  const auto values = split(line, ';');
  VarsEntry row;
  size_t v = 0;
  for (size_t c = 0; c < columns_.size() && v < values.size();) {
    const AnalyticsColumn& col = columns_[c];
    if (!col.groupCount) {
      row.set(col.fullName, ParseHelper::ParseAsType(values[v++], col));
      ++c;
      continue;
    }
    // With a count of 2, the columns between c and end are read twice, as "Domain[1].Name" and so
    // on, then "Domain[2].Name". A count of 0 uses up no further value, and the next value belongs
    // to the column at end.
    const int32_t n = std::get<int32_t>(ParseHelper::ParseAsType(values[v++], col));
    const size_t end = groupEnd(c);
    const std::string stem = col.fullName.substr(0, col.fullName.size() - 2);  // without "[]"
    for (int32_t k = 1; k <= n; ++k) {
      for (size_t g = c + 1; g < end; ++g) {
        // The count comes from the line itself and may promise more than follows, so the position
        // is checked before each value.
        if (v >= values.size())
          throw FormatError("The line ends inside group " + std::to_string(k) + " of " + col.fullName);
        row.set(stem + "[" + std::to_string(k) + "]." + columns_[g].shortName,
                ParseHelper::ParseAsType(values[v++], columns_[g]));
      }
    }
    c = end;
  }
  if (!row.has("Username")) throw FormatError("The line ends before the column Username");
  return row;
}

void APXAnalytics::addLine(std::string_view line, size_t number, bool unfinished) {
  try {
    const VarsEntry entry = parseLine(line);
    Row r;
    // A row without a usable Time is still kept, but both statistics leave it out.
    if (const auto* t = entry.find("Time"); t && std::holds_alternative<DateTime>(*t)) r.time = std::get<DateTime>(*t);
    r.status = numberOf(entry.find("Status"));
    r.statusAuth = numberOf(entry.find("StatusAuth"));
    r.timeTotal = numberOf(entry.find("TimeTotal"));
    rows_.push_back(r);
  } catch (const FormatError& e) {
    // Quorin writes each line whole; a last line without its end is one
    // being written just now and is read complete the next time.
    ASX_LOG(log_, unfinished ? 5 : 3, "Analytics file line " + std::to_string(number) + " skipped: " + e.what());
  }
}

std::string APXAnalytics::shortDate(const DateTime& t) {
  return DateTime(dayOf(t) * kTicksPerDay, DateTime::Kind::Unspecified).toGeneralString().substr(0, 10);
}

std::vector<webapi::DailyStat> APXAnalytics::getDailyStats(std::chrono::system_clock::time_point now) const {
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  // The local date is turned into a day number without a zone, so that it compares directly with
  // the Time values as written in the file.
  const int64_t today = dayOf(dayStart(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday));
  // Today is one of the days: with today 3 January 2027, first is 4 December 2026 and 20 December
  // gets index 16.
  const int64_t first = today - (kDays - 1);
  std::vector<webapi::DailyStat> days(kDays);
  for (int i = 0; i < kDays; ++i) days[i].name = shortDate(DateTime((first + i) * kTicksPerDay, DateTime::Kind::Unspecified));
  for (const Row& r : rows_) {
    if (!r.time || !r.status || !r.statusAuth) continue;
    const int64_t day = dayOf(*r.time);
    // This check keeps the index below within 0 to kDays - 1.
    if (day < first || day > today) continue;
    webapi::DailyStat& d = days[static_cast<size_t>(day - first)];
    // Each row raises exactly one counter. Status 19 with a statusAuth other than 2 or 7 falls
    // through to the general failure.
    if (*r.status == 0) ++d.success;
    else if (*r.status == 19 && *r.statusAuth == 2) ++d.failureWrongPwd;
    else if (*r.status == 19 && *r.statusAuth == 7) ++d.failureUnknownUser;
    else ++d.failure;
  }
  return days;
}

std::vector<webapi::TimimgStat> APXAnalytics::getTimingStats(std::chrono::system_clock::time_point now) const {
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  // The year is taken in UTC, unlike the local day in getDailyStats. The range runs from 1 January
  // inclusive to the next 1 January exclusive.
  const DateTime yearStart = dayStart(utc.tm_year + 1900, 1, 1);
  // A year 10000 cannot be formed, so in 9999 the largest tick value serves as the end.
  const DateTime nextYear = utc.tm_year + 1900 < 9999 ? dayStart(utc.tm_year + 1901, 1, 1)
                                                       : DateTime(DateTime::kMaxTicks, DateTime::Kind::Unspecified);
  std::vector<webapi::TimimgStat> out;
  for (const Row& r : rows_) {
    if (!r.time || !r.timeTotal || *r.time < yearStart || *r.time >= nextYear) continue;
    webapi::TimimgStat t;
    t.name = shortDate(*r.time);
    // Limited before the narrowing: 12000 becomes 5000, and a negative value becomes 0 and not a
    // huge unsigned number.
    t.timeTotal = static_cast<uint32_t>(std::clamp<int64_t>(*r.timeTotal, 0, kTimeCap));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace asx::webconsole
