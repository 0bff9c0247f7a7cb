#include "radiusgw/BH.h"

#include <gtest/gtest.h>

#include <set>

#include "common/util/Error.h"
#include "common/log/Log.h"
#include "radiusgw/RadiusTestSupport.h"

namespace asx::NaxRadius {
namespace {

std::vector<uint8_t> B(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(BH, GetUIntReadsBigEndianOnlyInsideTheArray) {
  const auto b = B({0x12, 0x34, 0x56, 0x78, 0x9A});
  struct Case {
    size_t pos;
    int count;
    uint32_t want;
  } cases[] = {
      {0, 1, 0x12},       {0, 2, 0x1234},     {1, 3, 0x345678},
      {0, 4, 0x12345678}, {1, 4, 0x3456789A}, {2, 4, 0},  // four octets where three remain
      {5, 1, 0},          {6, 1, 0},          {0, 0, 0},
      {0, 5, 0},          {0, -1, 0},         {SIZE_MAX, 2, 0},  // no overflow of pos + count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos << "/" << c.count);
    EXPECT_EQ(BH::getUInt(b, c.pos, c.count), c.want);
  }
}

TEST(BH, HexToByteArray) {
  EXPECT_EQ(BH::hexToByteArray("00ff7Aa0"), B({0x00, 0xFF, 0x7A, 0xA0}));
  EXPECT_TRUE(BH::hexToByteArray("").empty());
  EXPECT_TRUE(BH::hexToByteArray("abc").empty());  // odd length
  EXPECT_THROW(BH::hexToByteArray("0g"), FormatError);
  EXPECT_THROW(BH::hexToByteArray("12-4"), FormatError);
}

TEST(BH, HexForms) {
  const auto b = B({0x0A, 0x1B, 0xFF});
  EXPECT_EQ(BH::hexDashed(b), "0A-1B-FF");
  EXPECT_EQ(BH::hexPlain(b), "0A1BFF");
  EXPECT_EQ(BH::hexDashed({}), "");
  EXPECT_EQ(BH::hexToByteArray(BH::hexPlain(b)), b);
}

TEST(BH, StringSeperateSplitsAtTheFirstSeparator) {
  struct Case {
    const char* text;
    const char* sep;
    const char* before;
    const char* after;
  } cases[] = {
      {"name=value", "=", "name", "value"},
      {"a=b=c", "=", "a", "b=c"},
      {"=x", "=", "", "x"},
      {"x=", "=", "x", ""},
      {"novalue", "=", "novalue", ""},
      {"", "=", "", ""},
      {"a::b", "::", "a", "b"},
      {"abc", "", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [b, a] = BH::stringSeperate(c.text, c.sep);
    EXPECT_EQ(b, c.before);
    EXPECT_EQ(a, c.after);
  }
}

TEST(BH, EqualsComparesRangesThatLieInsideBothArrays) {
  const auto a = B({1, 2, 3, 4});
  const auto b = B({9, 2, 3, 4, 5});
  EXPECT_TRUE(BH::equals(a, 1, b, 1, 3));
  EXPECT_FALSE(BH::equals(a, 0, b, 0, 1));
  EXPECT_FALSE(BH::equals(a, 1, b, 1, 4));  // runs past a
  EXPECT_FALSE(BH::equals(a, 5, b, 0, 0));  // start outside a
  EXPECT_TRUE(BH::equals(a, 4, b, 5, 0));   // empty ranges at the ends
  EXPECT_FALSE(BH::equals(a, SIZE_MAX, b, 0, 2));
}

TEST(BH, ToTextKeepsUtf8AndReadsOtherOctetsAsLatin1) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  } cases[] = {
      {B({'a', 'b'}), "ab"},
      {B({0xC3, 0xBC}), "\xC3\xBC"},                                      // ü in UTF-8 stays
      {B({0xE2, 0x82, 0xAC}), "\xE2\x82\xAC"},                            // €
      {B({0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80"},                  // U+1F600
      {B({'j', 0xFC, 'r'}), "j\xC3\xBCr"},                                // a lone Latin-1 ü becomes UTF-8
      {B({0xE9}), "\xC3\xA9"},                                            // é, never "?"
      {B({0xC0, 0xAF}), "\xC3\x80\xC2\xAF"},                              // overlong form: two Latin-1 octets
      {B({0xED, 0xA0, 0x80}), "\xC3\xAD\xC2\xA0\xC2\x80"},                // a surrogate is not UTF-8
      {B({0xF4, 0x90, 0x80, 0x80}), "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // above U+10FFFF
      {B({0xE2, 0x82}), "\xC3\xA2\xC2\x82"},                              // cut sequence
      {B({0x00, 'x'}), std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(BH::hexPlain(c.in));
    EXPECT_EQ(BH::toText(c.in), c.want);
  }
}

TEST(BH, RandomBytesAreFreshEachTime) {
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 200; ++i) {
    auto r = BH::randomBytes(16);
    ASSERT_EQ(r.size(), 16u);
    seen.insert(std::move(r));
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(BH::randomBytes(0).empty());
}

TEST(BH, HexToLogWritesTitleAndRunsWithOffsets) {
  auto rec = std::make_unique<radiustest::SharedRecorder>();
  auto* r = rec.get();
  LogDispatcher log;
  log.addTarget(std::move(rec));
  std::vector<uint8_t> bytes(70);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  BH::hexToLog(&log, bytes, "From 127.0.0.1:5000", 64);
  ASSERT_EQ(r->got.size(), 3u);
  EXPECT_EQ(r->got[0].second, "From 127.0.0.1:5000 70 bytes:");
  EXPECT_EQ(r->got[1].second.substr(0, 13), "0000 00010203");
  EXPECT_EQ(r->got[1].second.size(), 5u + 128u);
  EXPECT_EQ(r->got[2].second, "0040 404142434445");
  for (const auto& g : r->got) EXPECT_EQ(g.first, 7);
  BH::hexToLog(nullptr, bytes, "x", 64);  // no log: nothing, no crash
  BH::hexToLog(&log, std::span<const uint8_t>(), "x", 64);
  EXPECT_EQ(r->got.size(), 3u);
}

}  // namespace
}  // namespace asx::NaxRadius
