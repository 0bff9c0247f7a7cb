#pragma once
// The analytics file that Quorin appends one line per request to, read for
// the console's reports: a typed header, then lines of values each followed
// by ";", with a counted group of domain values. The file is read whole at
// construction (Quorin may be appending meanwhile); nothing is cached.
//
// A line that does not read (a value of the wrong type, too short to reach
// Username, ending inside a group, longer than kMaxLineBytes) is skipped and
// logged at level 3 with its line number; a bad header fails the whole read.
// Rows keep only what the statistics use, so that a year of requests stays small.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Log.h"
#include "webapi/MonitorMessages.h"
#include "webconsole/reports/ParseHelper.h"
#include "webconsole/reports/VarsEntry.h"

namespace asx::webconsole {

class APXAnalytics {
 public:
  static constexpr size_t kMaxLineBytes = 1 << 20;
  static constexpr int kDays = 31;
  static constexpr uint32_t kTimeCap = 5000;

  struct Row {
    std::optional<DateTime> time;
    std::optional<int64_t> status;
    std::optional<int64_t> statusAuth;
    std::optional<int64_t> timeTotal;
  };

  // A missing or empty file has no columns and no rows. Throws Error for a
  // file that cannot be read and FormatError for a header it cannot use.
  APXAnalytics(const std::string& fileName, const LogDispatcher& log);
  // Header and lines given as text (lines without their line end).
  APXAnalytics(std::string_view header, const std::vector<std::string>& lines, const LogDispatcher& log);

  // One line read into its typed values; throws FormatError.
  VarsEntry parseLine(std::string_view line) const;

  // The 31 days up to the local date of now, oldest first: the logons of
  // each day (the day of Time as written).
  std::vector<webapi::DailyStat> getDailyStats(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  // One entry per row of the UTC year of now that has a TimeTotal, in file
  // order; rows with the same Time are all kept.
  std::vector<webapi::TimimgStat> getTimingStats(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  const std::vector<AnalyticsColumn>& columns() const { return columns_; }
  const std::vector<Row>& rows() const { return rows_; }
  // "MM/dd/yyyy" of the day that t falls on.
  static std::string shortDate(const DateTime& t);

 private:
  void readHeader(std::string_view header);
  // Reads one line (numbered from 1, the header) and keeps its row; a line
  // that does not read is logged and left out (quietly when it is the
  // unfinished last line of a file being written).
  void addLine(std::string_view line, size_t number, bool unfinished);
  // The group columns of the count column at index i: the following
  // columns whose names begin with its name.
  size_t groupEnd(size_t i) const;

  const LogDispatcher& log_;
  std::vector<AnalyticsColumn> columns_;
  std::vector<Row> rows_;
};

}  // namespace asx::webconsole
