/*
 * Checks the path from the text of an analytics file to the answer of a report request:
 * APXAnalytics with its statistics, then the parsing of single values, then ReportData on top of
 * both. Most tests build lines with Record, write them through AnalyticsFile and read them with a
 * RecordedDispatcher, so that skipped lines can be looked up in the log. Because the statistics
 * depend on the current day, a test takes now once and uses it both for the times it writes and
 * for the statistics; two separate readings could fall on either side of midnight.
 */
#include "webconsole/reports/APXAnalytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "tests/support/AnalyticsRecord.h"
#include "tests/support/FakeSystemctl.h"
#include "tests/support/TestSupport.h"
#include "webconsole/reports/ReportData.h"

namespace asx::webconsole {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using SysClock = std::chrono::system_clock;

using test::kAnalyticsHeader;
using Record = test::AnalyticsRecord;

// The local calendar day daysAgo days before now, at noon.
std::tm localDay(SysClock::time_point now, int daysAgo) {
  const time_t t = SysClock::to_time_t(now);
  std::tm d{};
  localtime_r(&t, &d);
  // The day may become zero or negative here, and mktime carries it into the month before: 3
  // January less 30 is day -27, which is 4 December. Subtracting 86400 seconds per day instead
  // could miss the date when a day has 23 or 25 hours.
  d.tm_mday -= daysAgo;
  // Noon stays clear of the usual clock changes at night, and tm_isdst = -1 lets mktime find out
  // whether summer time applies on that day.
  d.tm_hour = 12;
  d.tm_min = d.tm_sec = 0;
  d.tm_isdst = -1;
  const time_t back = mktime(&d);
  localtime_r(&back, &d);
  return d;
}

// Writes the time as the analytics file has it, with dots in the date, three digits of
// milliseconds and a blank at the end, as in "2026.01.05 10:00:00.000 ".
std::string timeText(const std::tm& d, int ms) {
  char b[64];
  std::snprintf(b, sizeof b, "%04d.%02d.%02d %02d:%02d:%02d.%03d ", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday,
                d.tm_hour, d.tm_min, d.tm_sec, ms);
  return b;
}

// Forms the date with snprintf on its own, so that the expected names do not come from the
// function under test.
std::string shortDate(const std::tm& d) {
  char b[48];
  std::snprintf(b, sizeof b, "%02d/%02d/%04d", d.tm_mon + 1, d.tm_mday, d.tm_year + 1900);
  return b;
}

// One analytics file in a temporary folder that lives as long as this object. Until write is
// called the file does not exist, which the test of a missing file relies on.
class AnalyticsFile {
 public:
  std::string path() const { return dir_.file("NaxAPX.csv"); }
  const std::string& dir() const { return dir_.path(); }
  // Replaces the whole file. The lines are written exactly as given and no line end is added, so a
  // test can leave the last one unfinished.
  void write(const std::vector<std::string>& lines, bool header = true) const {
    std::ofstream f(path(), std::ios::binary | std::ios::trunc);
    if (header) f << kAnalyticsHeader << "\r\n";
    for (const auto& l : lines) f << l;
  }

 private:
  test::TempDir dir_;
};

// The four counters of a day in the order success, failure, wrong password, unknown user, so that
// one comparison covers them all and a row counted twice is noticed.
struct Day {
  int success = 0, failure = 0, wrongPwd = 0, unknownUser = 0;
  bool operator==(const Day&) const = default;
};
Day dayOf(const webapi::DailyStat& d) { return {d.success, d.failure, d.failureWrongPwd, d.failureUnknownUser}; }

TEST(APXAnalytics, NoFileOrAnEmptyOneGivesThirtyOneEmptyDaysAndNoTimes) {
  test::RecordedDispatcher log;
  AnalyticsFile file;
  const auto now = SysClock::now();
  // The first pass has no file at all, the second one of zero bytes; both must come out the same.
  for (bool create : {false, true}) {
    // Opening for output creates the file, and the temporary stream closes it at the end of the
    // statement.
    if (create) std::ofstream(file.path()).flush();
    const APXAnalytics a(file.path(), log.log);
    EXPECT_TRUE(a.columns().empty());
    const auto days = a.getDailyStats(now);
    ASSERT_EQ(days.size(), 31u);
    for (int i = 0; i < 31; ++i) {
      // The oldest day comes first: index 0 is 30 days ago and index 30 is today.
      EXPECT_EQ(days[i].name, shortDate(localDay(now, 30 - i))) << i;
      EXPECT_EQ(dayOf(days[i]), Day{}) << i;
    }
    EXPECT_TRUE(a.getTimingStats(now).empty());
  }
}

// Eight rows, of which seven count. Today gets one success, two general failures (status 20, and
// 19 with 5), one wrong password and one unknown user.
TEST(APXAnalytics, EachRowCountsOnceOnItsDayByStatusAndAuthenticationStatus) {
  test::RecordedDispatcher log;
  AnalyticsFile file;
  const auto now = SysClock::now();
  const std::string today = timeText(localDay(now, 0), 1);
  file.write({
      Record{today, 19, 2}.line(),                       // wrong password
      Record{today, 19, 7}.line(),                       // no such user
      Record{today, 0, 0}.line(),                        // success
      Record{today, 20, 0}.line(),                       // another status
      Record{today, 19, 5}.line(),                       // 19 with another reason
      Record{timeText(localDay(now, 30), 0), 0}.line(),  // the first day of the window
      Record{timeText(localDay(now, 31), 0), 0}.line(),  // just outside
      Record{timeText(localDay(now, 3), 0), 19, 2}.line(),
  });
  const auto days = APXAnalytics(file.path(), log.log).getDailyStats(now);
  ASSERT_EQ(days.size(), 31u);
  EXPECT_EQ(dayOf(days[30]), (Day{1, 2, 1, 1}));
  EXPECT_EQ(dayOf(days[27]), (Day{0, 0, 1, 0}));
  EXPECT_EQ(dayOf(days[0]), (Day{1, 0, 0, 0}));
  // The sum over all days catches a row that was counted on a wrong day, which the three single
  // days above would not show.
  int counted = 0;
  for (const auto& d : days) counted += d.success + d.failure + d.failureWrongPwd + d.failureUnknownUser;
  EXPECT_EQ(counted, 7) << "the row 31 days old is left out";
}

TEST(APXAnalytics, OnlyTheWindowDecidesSoDecemberStillCountsInJanuary) {
  test::RecordedDispatcher log;
  // 3 January, noon local time.
  std::tm jan{};
  // Noon on 3 January is far enough from New Year that the UTC year is 2027 in every time zone, as
  // the timing statistics go by UTC.
  jan.tm_year = 2027 - 1900;
  jan.tm_mon = 0;
  jan.tm_mday = 3;
  jan.tm_hour = 12;
  jan.tm_isdst = -1;
  const auto now = SysClock::from_time_t(mktime(&jan));
  const APXAnalytics a(kAnalyticsHeader,
                       {Record{"2026.12.20 08:00:00.000 ", 0}.line(), Record{"2027.01.02 08:00:00.000 ", 19, 7}.line()},
                       log.log);
  const auto days = a.getDailyStats(now);
  // 30 days before 3 January is 4 December, so 20 December has index 16 and 2 January index 29.
  EXPECT_EQ(days.front().name, "12/04/2026");
  EXPECT_EQ(days.back().name, "01/03/2027");
  EXPECT_EQ(days[16].name, "12/20/2026");
  EXPECT_EQ(dayOf(days[16]), (Day{1, 0, 0, 0}));
  EXPECT_EQ(dayOf(days[29]), (Day{0, 0, 0, 1}));
  // The timing statistics are of this year only.
  const auto times = a.getTimingStats(now);
  // The row of 20 December counts in the daily figures above but not here, because its year is
  // 2026.
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].name, "01/02/2027");
}

// All four rows carry the same Time, so a container keyed by time would lose three of them. 12000
// and 5001 are brought down to 5000, exactly 5000 stays, and 300 is untouched.
TEST(APXAnalytics, TimingsAreCappedKeptInFileOrderAndRowsOfOneMillisecondAllStay) {
  test::RecordedDispatcher log;
  AnalyticsFile file;
  const auto now = SysClock::now();
  const std::tm today = localDay(now, 0);
  const std::string t = timeText(today, 123);
  file.write({Record{t, 0, 0, 12000}.line(), Record{t, 0, 0, 300}.line(), Record{t, 19, 2, 5000}.line(),
              Record{t, 0, 0, 5001, 2}.line()});
  const APXAnalytics a(file.path(), log.log);
  const auto times = a.getTimingStats(now);
  ASSERT_EQ(times.size(), 4u);
  const uint32_t expected[] = {5000, 300, 5000, 5000};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(times[i].timeTotal, expected[i]) << i;
    EXPECT_EQ(times[i].name, shortDate(today)) << i;
  }
  const auto days = a.getDailyStats(now);
  // The row with 19 and 2 is a failed logon, yet its time is in the list above too: the timings do
  // not look at the status.
  EXPECT_EQ(dayOf(days.back()), (Day{3, 0, 1, 0}));
}

TEST(APXAnalytics, DomainGroupsAreReadByTheirCountAndTheColumnsAfterThemStayInPlace) {
  test::RecordedDispatcher log;
  // Only the header is needed here, since parseLine can be called on its own and does not add to
  // the rows.
  const APXAnalytics a(kAnalyticsHeader, {}, log.log);
  ASSERT_EQ(a.columns().size(), 45u);
  // Column 35 holds the count and 36 is the first column of its group; "Name" is what is left of
  // the full name after the dot.
  EXPECT_TRUE(a.columns()[35].groupCount);
  EXPECT_EQ(a.columns()[36].shortName, "Name");

  // This record has no domains, so the group's columns must be stepped over without using up a
  // value. Otherwise the value meant for CheckSum would land in the group.
  const VarsEntry none = a.parseLine(Record{"2026.01.05 10:00:00.000 "}.line());
  ASSERT_NE(none.find("CheckSum"), nullptr) << "the value after an empty group goes to CheckSum";
  EXPECT_EQ(std::get<std::string>(*none.find("CheckSum")), "");
  EXPECT_EQ(none.find("Domain[1].Name"), nullptr);
  EXPECT_EQ(none.find("Domain[]"), nullptr) << "the count itself is not stored";

  Record two{"2026.01.05 10:00:00.000 "};
  two.domains = 2;
  std::string line = two.line();
  const VarsEntry both = a.parseLine(line);
  EXPECT_EQ(std::get<std::string>(*both.find("Domain[1].Name")), "dom1");
  EXPECT_EQ(std::get<std::string>(*both.find("Domain[2].AgentName")), "agent2");
  // Each group has its own TimeTotal, stored under a name with the group's number; the request's
  // TimeTotal of 100 must survive beside it.
  EXPECT_EQ(std::get<uint32_t>(*both.find("Domain[2].TimeTotal")), 15u);
  EXPECT_EQ(std::get<uint32_t>(*both.find("TimeTotal")), 100u) << "not overwritten by a group's TimeTotal";
  ASSERT_NE(both.find("CheckSum"), nullptr);
  EXPECT_EQ(std::get<std::string>(*both.find("CheckSum")), "");

  // The count says 3 but the line holds two groups and ends inside the third.
  const std::string marker = ";2;dom1;";
  // Only the count changes, from 2 to 3; the values stay as they were. "dom1" in the marker makes
  // sure that the count is hit and not some other 2 in the line.
  line.replace(line.find(marker), marker.size(), ";3;dom1;");
  try {
    a.parseLine(line);
    ADD_FAILURE() << "a line that ends inside a group reads";
  } catch (const FormatError& e) {
    EXPECT_THAT(e.what(), HasSubstr("inside group 3"));
  }
}

TEST(APXAnalytics, AMalformedLineIsSkippedAndNamedTheRestStillCounts) {
  test::RecordedDispatcher log;
  AnalyticsFile file;
  const auto now = SysClock::now();
  const std::string today = timeText(localDay(now, 0), 5);
  std::string bad = Record{today, 0}.line();
  // The 7 is the length of the text being replaced, and the new text is one character longer.
  bad.replace(bad.find(";7;3;2;"), 7, ";7;x3;2;");  // letters in workerThreadNr
  // The third line has three values and ends before Username. The long line exceeds the limit by
  // 10 bytes, and the good line after it shows that reading picks up again at the next line feed.
  file.write({Record{today, 0}.line(), bad, "1;uuid;" + today + "\r\n", Record{today, 19, 2}.line(),
              std::string(APXAnalytics::kMaxLineBytes + 10, 'x') + "\r\n", Record{today, 0}.line()});
  const APXAnalytics a(file.path(), log.log);
  EXPECT_EQ(dayOf(a.getDailyStats(now).back()), (Day{2, 0, 1, 0}));
  EXPECT_THAT(log.rec->find(3, "line 3 skipped"), HasSubstr("Couldn't parse \"workerThreadNr=x3\" as :uint"));
  EXPECT_THAT(log.rec->find(3, "line 4 skipped"), HasSubstr("Username"));
  EXPECT_THAT(log.rec->find(3, "line 6 skipped"), HasSubstr("longer than"));
}

TEST(APXAnalytics, TheUnfinishedLastLineOfAFileBeingWrittenIsLeftOutQuietly) {
  test::RecordedDispatcher log;
  AnalyticsFile file;
  const auto now = SysClock::now();
  const std::string today = timeText(localDay(now, 0), 5);
  const std::string whole = Record{today, 0}.line();
  // The second entry is the first 30 characters of a good line without a line end, as a reader
  // would find it while the line is still being written.
  file.write({whole, whole.substr(0, 30)});
  const APXAnalytics a(file.path(), log.log);
  EXPECT_EQ(a.rows().size(), 1u);
  // The same kind of fault in a finished line is logged at level 3; here level 3 must stay empty
  // and the note appear at level 5.
  EXPECT_EQ(log.rec->find(3, "skipped"), "");
  EXPECT_NE(log.rec->find(5, "line 3 skipped"), "");
}

// Type names are matched without regard to case, while the error text repeats the name as it was
// given.
TEST(ParseHelper, TypeNamesAndValueTexts) {
  EXPECT_EQ(ParseHelper::TypeStringToType("DateTime"), AnalyticsType::DateTime);
  EXPECT_EQ(ParseHelper::TypeStringToType("UINT"), AnalyticsType::UInt);
  EXPECT_EQ(ParseHelper::TypeStringToType("bint"), AnalyticsType::BInt);
  try {
    ParseHelper::TypeStringToType("Long");
    ADD_FAILURE();
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "Invalid DataType: Long");
  }
  // Builds a column as readHeader would for "name:type", so a value can be parsed without a whole
  // header.
  auto column = [](const char* name, const char* type) {
    AnalyticsColumn c;
    c.fullName = name;
    c.typeName = type;
    c.type = ParseHelper::TypeStringToType(type);
    return c;
  };
  // Numbers and booleans may have blanks around them, while a string keeps its own. The integer
  // cases sit on both sides of the limits: 4294967295 fits a uint and 4294967296 does not. The
  // smallest int is written as -2147483647 - 1 because the literal 2147483648 is too large for an
  // int. In the first datetime, 42 milliseconds are 420000 ticks of 100 nanoseconds, and 30
  // February is refused though its form is right.
  struct Case {
    const char* type;
    const char* text;
    std::optional<AnalyticsValue> expected;  // none: fails
  } cases[] = {
      {"uint", " 42 ", uint32_t{42}},
      {"uint", "+7", uint32_t{7}},
      {"uint", "4294967295", uint32_t{4294967295u}},
      {"uint", "4294967296", std::nullopt},
      {"uint", "-1", std::nullopt},
      {"uint", "abc", std::nullopt},
      {"uint", "", std::nullopt},
      {"uint", "1 2", std::nullopt},
      {"int", "-2147483648", int32_t{-2147483647 - 1}},
      {"int", "2147483648", std::nullopt},
      {"bint", "9", bint{9}},
      {"bool", " TRUE", true},
      {"bool", "0", false},
      {"bool", "yes", std::nullopt},
      {"string", " a b ", std::string(" a b ")},
      {"datetime", "2026.12.27 09:05:07.042 ",
       DateTime::fromParts(2026, 12, 27, 9, 5, 7, 420000, DateTime::Kind::Unspecified)},
      {"datetime", "12/27/2026 09:05:07", DateTime::fromParts(2026, 12, 27, 9, 5, 7, 0, DateTime::Kind::Unspecified)},
      {"datetime", "2026-12-27T09:05:07", DateTime::fromParts(2026, 12, 27, 9, 5, 7, 0, DateTime::Kind::Unspecified)},
      {"datetime", "2026.02.30 09:05:07.042 ", std::nullopt},
      {"datetime", "yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    const AnalyticsColumn col = column("Col", c.type);
    if (c.expected) {
      EXPECT_EQ(ParseHelper::ParseAsType(c.text, col), *c.expected) << c.type << " '" << c.text << "'";
      continue;
    }
    try {
      ParseHelper::ParseAsType(c.text, col);
      ADD_FAILURE() << c.type << " '" << c.text << "' parsed";
    } catch (const FormatError& e) {
      // The message quotes the text untrimmed, together with the column and type name, so the
      // value can be found in the file.
      EXPECT_EQ(e.what(), "Couldn't parse \"Col=" + std::string(c.text) + "\" as :" + c.type);
    }
  }
}

// The report route's logic over a file of the test's.
struct Reports {
  // The ReportData made below holds a pointer to log and a check that captures this, so this
  // object must outlive it and stay where it is.
  test::RecordedDispatcher log;
  AnalyticsFile file;
  // Read when the check is called, not when make runs, so a test may switch it at any time before
  // a request.
  bool sessionValid = true;
  ReportData make(uint32_t enable, std::string fileName = {}) {
    ReportData::Context c;
    c.log = &log.log;
    c.checkSession = [this](const webapi::NullableText&) -> std::optional<webapi::GenericResponse> {
      if (sessionValid) return std::nullopt;
      webapi::GenericResponse r;
      r.result = "SESSIONID";
      return r;
    };
    c.analyticsEnable = enable;
    // An empty name stands for the test's own file; a test passes another path to put something
    // unusual in its place.
    c.analyticsFileName = fileName.empty() ? file.path() : fileName;
    return ReportData(std::move(c));
  }
};

// Type 0 asks for the daily figures and type 1 for the timings; the tests below use 2 as an
// unknown type.
webapi::GetReportDataRequest request(int32_t type) {
  webapi::GetReportDataRequest r;
  r.sessionID = "s";
  r.type = type;
  return r;
}

TEST(ReportData, AnswersTheListAskedForAndNothingElse) {
  Reports t;
  const auto now = SysClock::now();
  t.file.write({Record{timeText(localDay(now, 0), 1), 19, 2, 12000}.line()});
  ReportData reports = t.make(1);
  auto daily = reports.getReportData(request(0));
  auto* d = dynamic_cast<webapi::GetReportDataResponse*>(daily.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->result, "SUCCESS");
  EXPECT_EQ(d->errorMessage, "");
  ASSERT_TRUE(d->dailyStat);
  EXPECT_EQ(d->dailyStat->size(), 31u);
  // The one row is of today, so it is counted on the last of the 31 days.
  EXPECT_EQ(d->dailyStat->back()->failureWrongPwd, 1);
  // The list that was not asked for has to be absent, not merely empty.
  EXPECT_FALSE(d->timimgStat);

  auto timing = reports.getReportData(request(1));
  auto* ti = dynamic_cast<webapi::GetReportDataResponse*>(timing.get());
  ASSERT_NE(ti, nullptr);
  ASSERT_TRUE(ti->timimgStat);
  ASSERT_EQ(ti->timimgStat->size(), 1u);
  // The row's 12000 arrives as 5000, so the cap also holds in the answer.
  EXPECT_EQ(ti->timimgStat->front()->timeTotal, 5000u);
  EXPECT_FALSE(ti->dailyStat);
}

// The blocks share one Reports, and what an earlier block leaves in the file is still there for
// the later ones.
TEST(ReportData, RefusalsAndFailures) {
  Reports t;
  {
    // Switched off: not even a folder in place of the file is looked at.
    auto r = t.make(0, t.file.dir()).getReportData(request(0));
    EXPECT_EQ(r->result, "ERROR");
    // Had the folder been read, the answer would be "Internal error!", as in the later block that
    // uses it with the reports switched on.
    EXPECT_EQ(r->errorMessage, ReportData::kNotEnabled);
    EXPECT_EQ(dynamic_cast<webapi::GetReportDataResponse*>(r.get()), nullptr);
  }
  {
    auto r = t.make(1).getReportData(request(2));
    // No file has been written yet, and a missing file is no error, so this answer can only come
    // from the type.
    EXPECT_EQ(r->errorMessage, "Invalid report type");
  }
  {
    // A header type that is not known fails the whole request.
    std::ofstream(t.file.path()) << "MsgType:uint;Time:long\r\n1;x;\r\n";
    // "long" is no known type, so readHeader throws before the row is looked at. Unlike a bad
    // line, which is skipped, this leaves no report to give.
    auto r = t.make(1).getReportData(request(0));
    EXPECT_EQ(r->result, "ERROR");
    EXPECT_EQ(r->errorMessage, "Internal error!");
    EXPECT_THAT(t.log.rec->find(1, "getReportData failed"), HasSubstr("Invalid DataType: long"));
  }
  {
    // A folder can be opened for reading on Linux, but read on it then fails, so this goes through
    // the read error and not the one for opening.
    auto r = t.make(1, t.file.dir()).getReportData(request(1));
    EXPECT_EQ(r->errorMessage, "Internal error!") << "a folder is no analytics file";
  }
  {
    // The file still has the bad header from above, yet the answer is SESSIONID: the session is
    // checked before the file is read.
    t.sessionValid = false;
    auto r = t.make(1).getReportData(request(0));
    EXPECT_EQ(r->result, "SESSIONID");
  }
}

}  // namespace
}  // namespace asx::webconsole
