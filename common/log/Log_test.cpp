#include "common/log/Log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace asx {
namespace {

// A target that records what reaches it.
struct Recorder : Log {
  struct Rec {
    int32_t level;
    std::string message;
    int32_t code;
    std::string file, member;
    int32_t line;
  };
  std::vector<Rec> got;
  Recorder(int32_t lvl, int32_t msk) {
    level = lvl;
    mask = msk;
  }
  void send(int32_t l, const std::string& m, int32_t c, std::string_view f, std::string_view mem,
            int32_t ln) override {
    got.push_back({l, m, c, std::string(f), std::string(mem), ln});
  }
};

LogHeaderContext fixedContext() {
  LogHeaderContext c;
  c.localTime.tm_year = 2025 - 1900;
  c.localTime.tm_mon = 9;
  c.localTime.tm_mday = 30;
  c.localTime.tm_hour = 11;
  c.localTime.tm_min = 34;
  c.localTime.tm_sec = 42;
  c.millisecond = 123;
  c.processId = 0x1A2B;
  c.threadId = 5;
  return c;
}

struct FileHeader : Recorder {
  FileHeader() : Recorder(7, 0) {
    headerFlags = 255;
    headerWidthAdjust = -30;
  }
};

TEST(LogDispatch, LevelAndMaskAdmission) {
  struct Case {
    int32_t targetLevel, targetMask, recordLevel;
    bool admitted;
  } cases[] = {
      {4, 0, 1, true},          {4, 0, 4, true},         {4, 0, 5, false},        {4, 0, 7, false},
      {4, 0, 0x4000, false},    {4, 0x4000, 0x4000, true}, {4, 0x4000, 0x4003, true}, {4, 0x4000, 0x4007, false},
      {4, 0x4000, 0x100000, false}, {7, 0, 7, true},      {7, 0x10, 0x17, true},   {7, 0x10, 0x27, false},
  };
  for (const auto& c : cases) {
    LogDispatcher d;
    auto rec = std::make_unique<Recorder>(c.targetLevel, c.targetMask);
    Recorder* r = rec.get();
    d.addTarget(std::move(rec));
    d.send(c.recordLevel, "m", 0, "f.cpp", "fn", 1);
    EXPECT_EQ(r->got.size(), c.admitted ? 1u : 0u)
        << "target level " << c.targetLevel << " mask " << std::hex << c.targetMask << " record " << c.recordLevel;
    if (!r->got.empty()) {
      EXPECT_EQ(r->got[0].level, c.recordLevel) << "full level passed to the target";
    }
  }
}

TEST(LogDispatch, AdmitsMatchesWhatTargetsTake) {
  LogDispatcher none;
  EXPECT_FALSE(none.admits(1));
  LogDispatcher d;
  d.addTarget(std::make_unique<Recorder>(4, 0x4000));
  d.addTarget(std::make_unique<Recorder>(1, 0));
  const std::pair<int32_t, bool> cases[] = {{1, true}, {4, true}, {7, false}, {0x4000, true}, {0x80000, false}, {0x4007, false}};
  for (auto [level, expected] : cases) EXPECT_EQ(d.admits(level), expected) << std::hex << level;
}

TEST(LogDispatch, TargetsInOrderAndSendForms) {
  LogDispatcher d;
  auto a = std::make_unique<Recorder>(7, 0);
  auto b = std::make_unique<Recorder>(3, 0);
  Recorder* ra = a.get();
  Recorder* rb = b.get();
  d.addTarget(std::move(a));
  d.addTarget(std::move(b));
  d.send(3, "warn", "x/y/Src.cpp", "run", 12);
  d.send(4, 0x31, "code first", "Src.cpp", "run", 13);
  d.send("default level", "Src.cpp", "run", 14);
  ASSERT_EQ(ra->got.size(), 3u);
  ASSERT_EQ(rb->got.size(), 1u);
  EXPECT_EQ(ra->got[1].code, 0x31);
  EXPECT_EQ(ra->got[1].message, "code first");
  EXPECT_EQ(ra->got[2].level, 5);
  EXPECT_EQ(ra->got[2].code, 0);
}

TEST(LogDispatch, ExceptionFormCarriesFullText) {
  LogDispatcher d;
  auto a = std::make_unique<Recorder>(7, 0);
  Recorder* ra = a.get();
  d.addTarget(std::move(a));
  try {
    try {
      throw std::invalid_argument("inner cause");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    ASX_LOG_EXC(d, e, "Startup failed");
  }
  ASSERT_EQ(ra->got.size(), 1u);
  EXPECT_EQ(ra->got[0].level, 1);
  EXPECT_THAT(ra->got[0].message, ::testing::StartsWith("Startup failed: "));
  EXPECT_THAT(ra->got[0].message, ::testing::HasSubstr("outer"));
  EXPECT_THAT(ra->got[0].message, ::testing::HasSubstr("std::invalid_argument: inner cause"));
  EXPECT_EQ(ra->got[0].member, "TestBody");
}

TEST(LogHeader, ExampleOfTheFileTarget) {
  FileHeader h;
  EXPECT_EQ(h.buildLogHeader(4, 0, "src/APXWorker.cpp", "run", 123, fixedContext()),
            "2025.10.30 11:34:42.123 1A2B:0005 <4:APXWorker.run:123:C0>");
}

TEST(LogHeader, Table) {
  struct Case {
    int32_t flags;
    int32_t level, code;
    const char* file;
    const char* member;
    int32_t line;
    const char* expected;
  } cases[] = {
      // level 7 is shown as 5; padding to 43 characters
      {255, 7, 0, "A.cpp", "f", 1, "2025.10.30 11:34:42.123 1A2B:0005 <5:A.f:1:C0>"},
      {255, 0x4000, 0x1F, "A.cpp", "f", 1, "2025.10.30 11:34:42.123 1A2B:0005 <4000:A.f:1:C1F>"},
      {255, 1, 0, "", "", 0, "2025.10.30 11:34:42.123 1A2B:0005 <1.N/A.N/A:N/A:C0>"},
      {255, 4, -1, "C:\\src\\Win.Part.cs", "m", 9, "2025.10.30 11:34:42.123 1A2B:0005 <4:Win.Part.m:9:CFFFFFFFF>"},
      // without date, time and ids the header is short and padded
      {0x80, 4, 0, "A.cpp", "f", 1, " <4:A.f:1:C0>"},
      // no bracket flags: no brackets, no level
      {0x0F, 4, 0, "A.cpp", "f", 1, "2025.10.30 11:34:42.123 1A2B:0005:A.f:1:C0"},
      {0x10, 4, 0, "A.cpp", "f", 1, " <:A.f:1:C0>"},
  };
  for (const auto& c : cases) {
    FileHeader h;
    h.headerFlags = c.flags;
    std::string expected = c.expected;
    if (expected.size() < 43) expected.append(43 - expected.size(), ' ');
    EXPECT_EQ(h.buildLogHeader(c.level, c.code, c.file, c.member, c.line, fixedContext()), expected)
        << "flags " << c.flags;
  }
}

TEST(LogHeader, LineFeedsRemovedAndDefaultWidth) {
  Recorder base(7, 0);  // base constructor: flags 0xBF, width 73
  std::string h = base.buildLogHeader(4, 0, "A.cpp", "bad\nname", 1, fixedContext());
  EXPECT_EQ(h.find('\n'), std::string::npos);
  EXPECT_EQ(h.size(), 72u) << "73 wide, minus the line feed removed after padding";
  EXPECT_EQ(h.substr(0, 33), "2025.10.30 11:34:42.123 1A2B:0005");
  EXPECT_NE(h.find(" <4:A.badname:1:C0>"), std::string::npos) << h;
}

TEST(LogHeader, FileNameWithoutExtension) {
  EXPECT_EQ(Log::GetFileNameWithoutExtensionCrossPlatform("C:\\a\\b\\APXWorker.cs"), "APXWorker");
  EXPECT_EQ(Log::GetFileNameWithoutExtensionCrossPlatform("/x/y/APXWorker.cpp"), "APXWorker");
  EXPECT_EQ(Log::GetFileNameWithoutExtensionCrossPlatform("Plain"), "Plain");
}

TEST(HexDump, Rows) {
  const uint8_t bytes[] = {0x30, 0x0C, 0x41, 0x7F, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(Log::hexDump(bytes, 0, 3), "30 0C 41 |0.A|");
  EXPECT_EQ(Log::hexDump(bytes, 0, 0), "||");
  EXPECT_EQ(Log::hexDump(bytes, 3, 4), "7F 80 FF 3F |\x7F???|");
}

TEST(HexDump, MultiLinePositionsAndBounds) {
  LogDispatcher d;
  auto a = std::make_unique<Recorder>(7, 0);
  Recorder* r = a.get();
  d.addTarget(std::move(a));
  std::vector<uint8_t> data(33);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x41 + i % 26);
  d.hexDumpMultiLine(16, data, 0, 33);
  ASSERT_EQ(r->got.size(), 3u);
  EXPECT_EQ(r->got[0].message.substr(0, 4), "00: ");
  EXPECT_EQ(r->got[1].message.substr(0, 4), "10: ");
  EXPECT_EQ(r->got[2].message, "20: 47 |G|");
  EXPECT_EQ(r->got[0].level, 7);
  EXPECT_EQ(r->got[0].member, "hexDumpMultiLine");
  EXPECT_EQ(Log::GetFileNameWithoutExtensionCrossPlatform(r->got[0].file), "Log");

  r->got.clear();
  std::vector<uint8_t> big(300);
  d.hexDumpMultiLine(16, big, 0, 300);
  ASSERT_EQ(r->got.size(), 19u);
  EXPECT_EQ(r->got[0].message.substr(0, 5), "000: ");
  EXPECT_EQ(r->got[18].message.substr(0, 5), "120: ");

  r->got.clear();
  d.hexDumpMultiLine(16, data, 20, 30);  // runs past the buffer after the first row
  EXPECT_EQ(r->got.size(), 0u)
      << "row 0 holds bytes 20..35, beyond 33: nothing logged";
  r->got.clear();
  d.hexDumpMultiLine(16, data, 1, 40);
  EXPECT_EQ(r->got.size(), 2u) << "rows already logged stay";
  r->got.clear();
  d.hexDumpMultiLine(16, data, 0, 0);
  EXPECT_TRUE(r->got.empty());
}

}  // namespace
}  // namespace asx
