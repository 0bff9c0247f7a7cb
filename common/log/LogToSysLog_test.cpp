#include "common/log/LogToSysLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/UdpListener.h"

namespace asx {
namespace {

TEST(LogToSysLog, SeverityMap) {
  const std::pair<int, int> cases[] = {{1, 3}, {2, 6}, {3, 4}, {4, 5}, {5, 6}, {6, 6}, {7, 6}, {0, 6}, {0x4004, 6}};
  for (auto [level, sev] : cases) EXPECT_EQ(LogToSysLog::syslogSeverity(level), sev) << level;
}

TEST(LogToSysLog, LineFormat) {
  std::tm t{};
  t.tm_mon = 9;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 1;
  LogToSysLog s("127.0.0.1", 7, 0, 10, "Pellarin_APX2016");
  EXPECT_EQ(s.formatLine(4, "Startup succeeded", t), "<85>Oct 07 09:05:01 Pellarin_APX2016: Startup succeeded");
  EXPECT_EQ(s.formatLine(1, "x", t), "<83>Oct 07 09:05:01 Pellarin_APX2016: x");
  // non-ASCII characters become '?', one per character (two beyond the basic plane)
  EXPECT_EQ(s.formatLine(7, "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", t),
            "<86>Oct 07 09:05:01 Pellarin_APX2016: Gr?? ? ??");
  LogToSysLog big("127.0.0.1", 7, 0, 40, "T");  // 40*8 = 320, cut to 8 bits
  EXPECT_EQ(big.formatLine(3, "m", t), "<68>Oct 07 09:05:01 T: m");
  t.tm_mon = 0;
  EXPECT_EQ(big.formatLine(3, "m", t).substr(4, 4), "Jan ");
}

// The syslog port is fixed at 514, so this one test owns it.
TEST(LogToSysLog, SendsToPort514AndBacksOff) {
  std::unique_ptr<test::UdpListener> listener;
  for (int i = 0; i < 100 && !listener; ++i) {
    try {
      listener = std::make_unique<test::UdpListener>(LogToSysLog::kPort);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(listener) << "port 514 busy";

  LogDispatcher d;
  d.addTarget(std::make_unique<LogToSysLog>("127.0.0.1", 4, 0, 10, "Pellarin_APX2016"));
  const time_t before = ::time(nullptr);
  ASX_LOG(d, 4, "Startup succeeded");
  auto got = listener->receive();
  ASSERT_TRUE(got);
  std::tm utc{};
  gmtime_r(&before, &utc);
  LogToSysLog ref("127.0.0.1", 4, 0, 10, "Pellarin_APX2016");
  const std::string expected = ref.formatLine(4, "Startup succeeded", utc);
  // byte for byte, allowing for a second that ticked between the two clocks
  if (*got != expected) {
    const time_t after = before + 1;
    gmtime_r(&after, &utc);
    EXPECT_EQ(*got, ref.formatLine(4, "Startup succeeded", utc));
  }

  ASX_LOG(d, 7, "too detailed");         // above the target's level
  d.send(0x4004, "category", "A", "f", 1);  // category bits: mask 0 drops them
  ASX_LOG(d, 1, "error line");
  got = listener->receive();
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ::testing::EndsWith("Pellarin_APX2016: error line"));
  EXPECT_THAT(*got, ::testing::StartsWith("<83>"));

  // A name is sent to at its address, looked up once for many lines.
  LogToSysLog named("localhost", 7, 0, 1, "T");
  for (const char* text : {"by name", "by name again"}) {
    named.sendSyslogMessage(4, text);
    got = listener->receive();
    ASSERT_TRUE(got) << text;
    EXPECT_THAT(*got, ::testing::EndsWith(std::string("T: ") + text));
  }
  EXPECT_FALSE(named.inBackoff());

  // An unresolvable host starts the one-minute back-off after one lookup.
  LogToSysLog bad("no-such-host.invalid", 7, 0, 1, "T");
  EXPECT_FALSE(bad.inBackoff());
  bad.sendSyslogMessage(4, "lost");
  EXPECT_TRUE(bad.inBackoff());
}

}  // namespace
}  // namespace asx
