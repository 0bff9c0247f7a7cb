/*
 * Checks analytics records by cutting each line at ";" and comparing fields by position, which is
 * how a reader of the file finds its columns. The column tests call buildRecord directly with a
 * fixed time and need no file. The tests of missing elements and concurrent writing go through
 * writeMsgType2 and a temporary folder, because they are about what reaches the disk. Positions 0
 * to 35 match the header's columns; behind them come eight fields for each domain and the check
 * sum.
 */
#include "proxy/analytics/AGWAnalytics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using MT = SyncMessageToken;
using UT = SyncUserToken;
using PT = ProxyResponseToken;
using DT = DomainResponseToken;

// Tokens filled with the elements that buildRecord reads, so that a test changes just the one it
// is about.
struct Request {
  DynToken message{MT::tokenID};
  DynToken user{UT::tokenID};
  DynToken reply{PT::tokenID};
  Request() {
    message.setUInt(MT::eClientType, 2);
    message.setString(MT::eVersion, std::string("1.2.3.4"));
    user.setString(UT::eWorkstation, std::string("10.0.0.9"));
    user.setString(UT::eUser, std::string("ALICE"));
    user.setString(UT::eUID, std::string("alice"));
    // The result stands twice with another attribute between: enrollmentResult overwrites its
    // value at each match, so FAIL and not OK must reach the record.
    user.setStringArray(UT::eSyncAttributes,
                        std::vector<std::string>{"OTPEnrollmentResult=OK", "x=1", "OTPEnrollmentResult=FAIL"});
    reply.setUInt(PT::eStatus, 19);
    reply.setUInt(PT::eAuthStatus, 2);
  }
};

// An agent's answer. The status holds two numbers: the upper 16 bits go to the status column, the
// lower 16 to the action column.
DynToken domain(const std::string& name, const std::string& agent, uint32_t status) {
  DynToken d(DT::tokenID);
  d.setString(DT::eDomainName, name);
  d.setString(DT::eDomainServer, agent);
  d.setUInt(DT::eSyncStatus, status);
  return d;
}

// A field counts only when a ";" ends it, so "a;;b" gives "a" and "" and drops "b". For a record
// this drops just the CR LF; the header line, which has no ";" at its end, would lose its last
// column.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t semi; (semi = line.find(';', pos)) != std::string::npos; pos = semi + 1)
    out.push_back(line.substr(pos, semi - pos));
  return out;
}

// tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026.
std::tm march1() {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 5;
  t.tm_min = 7;
  t.tm_sec = 9;
  return t;
}

TEST(AGWAnalytics, HeaderLineOf45Columns) {
  // The readers of the file find their columns by these descriptions.
  EXPECT_EQ(AGWAnalytics::headerLine(),
      "MsgType:uint;UUID:string;Time:DateTime;connectionNr:uint;workerThreadNr:uint;"
      "activeThreads:uint;ClientType:uint;ClientVersion:string;Wkst:string;Username:string;"
      "Uid:string;SyncType:uint;SmartCardAuth:bool;SmartCardCertDN:string;"
      "SmartCardCertSerial:string;SmartCardCertHash:string;UsedProfile:uint;Status:uint;"
      "StatusAuth:uint;TTL:uint;TimeClientHandshake:uint;TimeAuth:uint;TimeAgent:uint;"
      "TimeAPX:uint;TimeTotal:uint;ExceptionCode:uint;ExceptionSource:string;"
      "ExceptionText:string;PageFaultCount:uint;PeakWorkingSetSize:uint;WorkingSetSize:uint;"
      "PagefileUsage:uint;PeakPagefileUsage:uint;PrivateUsage:uint;OTPEnrollmentResult:string;"
      "Domain[];Domain[].Name:string;Domain[].AgentName:string;Domain[].Status:uint;"
      "Domain[].Action:uint;Domain[].TimeTotal:uint;Domain[].ExceptionCode:uint;"
      "Domain[].ExceptionSource:string;Domain[].ExceptionText:string;CheckSum:string");
}

TEST(AGWAnalytics, RecordColumns) {
  Request r;
  AGWAnalytics a("unused", false);
  const std::string line = a.buildRecord("id-1", 7, 42, 0, r.message, r.user, r.reply, {}, 1000, 500, 10, 200, 0,
                                         march1(), 4);
  EXPECT_THAT(line, ::testing::EndsWith("0;;\r\n"));
  const auto v = split(line);
  // 36 fields up to the domain count, plus the empty check sum. Without domains their eight
  // columns are absent, so the line is shorter than the header's 45.
  ASSERT_EQ(v.size(), 37u);
  EXPECT_EQ(v[0], "1");
  EXPECT_EQ(v[1], "id-1");
  EXPECT_EQ(v[2], "2026.03.01 05:07:09.004 ");
  EXPECT_EQ(v[3], "7");
  EXPECT_EQ(v[4], "42");
  EXPECT_EQ(v[6], "2");
  EXPECT_EQ(v[7], "1.2.3.4");
  EXPECT_EQ(v[8], "10.0.0.9");
  EXPECT_EQ(v[9], "ALICE");
  EXPECT_EQ(v[10], "alice");
  EXPECT_EQ(v[17], "19");
  EXPECT_EQ(v[18], "2");
  EXPECT_EQ(v[19], "1000");
  EXPECT_EQ(v[20], "10");
  EXPECT_EQ(v[21], "200");
  // 500 - 10 - 200 - 0 = 290.
  EXPECT_EQ(v[23], "290") << "total minus handshake, verification and agents";
  EXPECT_EQ(v[24], "500");
  EXPECT_EQ(v[26], "0");
  // Read from /proc/self/status; the figures stay 0 where that file cannot be opened.
  EXPECT_NE(v[30], "0") << "resident memory";
  EXPECT_GE(std::stoull(v[29]), std::stoull(v[30])) << "the peak is at least the resident memory";
  EXPECT_EQ(std::stoull(v[29]) % 1024, 0u) << "kB figures written as bytes";
  EXPECT_NE(v[33], "0") << "data segment";
  EXPECT_EQ(v[34], "FAIL") << "the last enrolment result";
  EXPECT_EQ(v[35], "0");
  EXPECT_EQ(v[36], "");
}

// The widths are minimums, not limits: a year of five digits is written whole, and second 60
// passes unchanged because recordTime does no calendar arithmetic.
TEST(AGWAnalytics, TimeColumnPadsEveryField) {
  struct Case {
    int year, month, day, hour, minute, second, millisecond;
    const char* text;
  } cases[] = {
      {2026, 1, 1, 0, 0, 0, 0, "2026.01.01 00:00:00.000 "},
      {1999, 12, 31, 23, 59, 59, 999, "1999.12.31 23:59:59.999 "},
      {2030, 10, 9, 10, 8, 60, 10, "2030.10.09 10:08:60.010 "},
      {12345, 7, 15, 1, 2, 3, 45, "12345.07.15 01:02:03.045 "},
  };
  Request r;
  AGWAnalytics a("unused", false);
  for (const auto& c : cases) {
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    const auto v = split(a.buildRecord("id", 0, 0, 0, r.message, r.user, r.reply, {}, 0, 0, 0, 0, 0, t, c.millisecond));
    ASSERT_GT(v.size(), 2u);
    EXPECT_EQ(v[2], c.text);
  }
}

TEST(AGWAnalytics, DomainsAnonymousAndNegativeTtl) {
  Request r;
  AGWAnalytics a("unused", true);
  const std::string line = a.buildRecord("id", 0, 0, 0, r.message, r.user, r.reply,
                                         {domain("corp", "agent1", 0x00020005), domain("lab", "", 1)},
                                         static_cast<uint32_t>(-5), 0, 0, 0, 0, march1(), 0);
  const auto v = split(line);
  // Two domains add 2 * 8 = 16 fields between the count at 35 and the check sum, 53 in all.
  ASSERT_EQ(v.size(), 36u + 16u + 1u);
  EXPECT_EQ(v[8], "");
  EXPECT_EQ(v[9], "");
  EXPECT_EQ(v[10], "");
  // The time left is written unsigned, so -5 appears as 2^32 - 5.
  EXPECT_EQ(v[19], "4294967291");
  EXPECT_EQ(v[35], "2");
  EXPECT_EQ(v[36], "corp");
  EXPECT_EQ(v[37], "agent1");
  // 0x00020005 splits into 2 (upper half) and 5 (lower half).
  EXPECT_EQ(v[38], "2");
  EXPECT_EQ(v[39], "5");
  EXPECT_EQ(v[42], "0");
  // The second domain begins at 36 + 8 = 44.
  EXPECT_EQ(v[44], "lab");
}

TEST(AGWAnalytics, SeparatorsInsideValuesDoNotShiftColumns) {
  Request r;
  r.user.setString(UT::eUser, std::string("evil;user\r\nnext"));
  AGWAnalytics a("unused", false);
  const auto v = split(a.buildRecord("id", 0, 0, 0, r.message, r.user, r.reply, {}, 0, 0, 0, 0, 0, march1(), 0));
  ASSERT_EQ(v.size(), 37u);
  // CR and LF are replaced one by one, hence two blanks.
  EXPECT_EQ(v[9], "evil,user  next");
}

TEST(AGWAnalytics, MissingMandatoryElementWritesNothing) {
  test::TempDir t;
  Request r;
  DynToken user(UT::tokenID);  // no eWorkstation
  // The file must not be anonymous here: an anonymous record never asks for the workstation, and
  // its absence would go unnoticed.
  AGWAnalytics a(t.file("a.csv"), false);
  TTLTimer timer(1000);
  // The record is built before the try block of writeMsgType2, so the error reaches the caller and
  // the file is never opened.
  EXPECT_THROW(a.writeMsgType2("id", 0, 0, 0, r.message, user, r.reply, {}, timer, 0, 0, 0), Error);
  EXPECT_EQ(test::readFile(t.file("a.csv")), "");
}

TEST(AGWAnalytics, FileGetsHeaderOnceAndWholeLines) {
  test::TempDir t;
  AGWAnalytics a(t.file("a.csv"), false);
  Request r;
  TTLTimer timer(30000);
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&] {
      // All threads start without a file and compete to create it; the header must still come from
      // one of them alone.
      for (int i = 0; i < 25; ++i) a.writeMsgType2("id", 1, 2, 0, r.message, r.user, r.reply, {}, timer, 0, 0, 0);
    });
  for (auto& th : threads) th.join();
  const std::string text = test::readFile(t.file("a.csv"));
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  // getline stops at LF and leaves the CR in the line.
  EXPECT_EQ(line, AGWAnalytics::headerLine() + "\r");
  int records = 0;
  while (std::getline(in, line)) {
    ++records;
    // Two records mixed into one line would change its number of fields.
    EXPECT_EQ(split(line).size(), 37u);
  }
  // 8 threads with 25 records each; a lost record would show here.
  EXPECT_EQ(records, 200);
  // A missing folder is swallowed.
  AGWAnalytics nowhere(t.file("no/such/dir/a.csv"), false);
  // The file written aside cannot be created in a missing folder either, so appendRecord gives up
  // without an exception.
  EXPECT_NO_THROW(nowhere.writeMsgType2("id", 0, 0, 0, r.message, r.user, r.reply, {}, timer, 0, 0, 0));
}

}  // namespace
}  // namespace asx
