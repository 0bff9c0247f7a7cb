#include "common/util/DateTime.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"

namespace asx {
namespace {

TEST(DateTime, MinimumValueAndKinds) {
  EXPECT_EQ(DateTime().toIso8601(), "0001-01-01T00:00:00");
  EXPECT_EQ(DateTime().ticks(), 0);
  EXPECT_EQ(DateTime().kind(), DateTime::Kind::Unspecified);
  EXPECT_EQ(DateTime(DateTime::kMaxTicks, DateTime::Kind::Utc).toIso8601(), "9999-12-31T23:59:59.9999999Z");
  EXPECT_THROW(DateTime(-1, DateTime::Kind::Utc), RangeError);
  EXPECT_THROW(DateTime(DateTime::kMaxTicks + 1, DateTime::Kind::Utc), RangeError);
}

TEST(DateTime, UnixSecondsAndTimePoints) {
  EXPECT_EQ(DateTime::fromUnixSeconds(0).toIso8601(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(DateTime::fromUnixSeconds(1700000000).toIso8601(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(DateTime::fromUnixSeconds(951782400).toIso8601(), "2000-02-29T00:00:00Z");  // leap day
  EXPECT_EQ(DateTime::fromUnixSeconds(1700000000).toUnixSeconds(), 1700000000);
  const auto tp = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456LL));
  EXPECT_EQ(DateTime::fromTimePoint(tp).toIso8601(), "2023-11-14T22:13:20.123456Z");
  const auto before = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1500));
  EXPECT_EQ(DateTime::fromTimePoint(before).toIso8601(), "1969-12-31T23:59:58.5Z");
  EXPECT_EQ(DateTime::fromTimePoint(before).toUnixSeconds(), -2);
}

TEST(DateTime, ParseAndWriteIso8601) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z"},
      {"2024-03-05T07:08:09", "2024-03-05T07:08:09"},
      {"2024-03-05T07:08:09.1200000Z", "2024-03-05T07:08:09.12Z"},
      {"2024-03-05T07:08:09.123456789Z", "2024-03-05T07:08:09.1234567Z"},  // cut after seven digits
      {"2024-03-05T07:08:09.0000001", "2024-03-05T07:08:09.0000001"},
      {"2024-03-05", "2024-03-05T00:00:00"},
      {"2024-03-05T07:08", "2024-03-05T07:08:00"},
      {"2024-03-05 07:08:09Z", "2024-03-05T07:08:09Z"},
      {"2024-03-05T07:08:09+02:00", "2024-03-05T05:08:09Z"},
      {"2024-03-05T23:30:00-01:00", "2024-03-06T00:30:00Z"},
      {"0001-01-01T00:00:00", "0001-01-01T00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::parseIso8601(c.in).toIso8601(), c.out) << c.in;
  }
}

TEST(DateTime, RejectsMalformedText) {
  for (const char* bad : {"", "2024", "2024-3-05", "2024-13-01", "2023-02-29", "2024-03-05T24:00:00",
                          "2024-03-05T07:60:00", "2024-03-05T07:08:09.", "2024-03-05T07:08:09ZZ", "2024-03-05T07",
                          "x2024-03-05", "2024-03-05T07:08:09+0200", "0000-01-01T00:00:00"}) {
    EXPECT_THROW(DateTime::parseIso8601(bad), FormatError) << bad;
  }
}

TEST(DateTime, ComparesByValueAloneAndGeneralForm) {
  const DateTime utc = DateTime::parseIso8601("2024-03-05T07:08:09Z");
  const DateTime plain = DateTime::parseIso8601("2024-03-05T07:08:09");
  EXPECT_EQ(utc, plain);
  EXPECT_LT(plain, DateTime::parseIso8601("2024-03-05T07:08:09.0000001Z"));
  EXPECT_EQ(utc.toGeneralString(), "03/05/2024 07:08:09");
  EXPECT_EQ(DateTime().toGeneralString(), "01/01/0001 00:00:00");
}

}  // namespace
}  // namespace asx
