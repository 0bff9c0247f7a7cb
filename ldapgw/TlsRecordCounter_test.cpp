#include "ldapgw/TlsRecordCounter.h"

#include <gtest/gtest.h>

#include <vector>

namespace asx {
namespace {

std::vector<uint8_t> record(uint8_t type, size_t length) {
  std::vector<uint8_t> r{type, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  r.resize(5 + length, 0xAB);
  return r;
}

TEST(TlsRecordCounter, CountsWholeRecordsWhateverTheReadsAre) {
  std::vector<uint8_t> stream;
  for (const auto& r : {record(22, 300), record(20, 1), record(23, 0), record(23, 16384)})
    stream.insert(stream.end(), r.begin(), r.end());
  for (size_t step : {size_t{1}, size_t{3}, size_t{5}, size_t{4096}, stream.size()}) {
    TlsRecordCounter c;
    size_t records = 0;
    for (size_t at = 0; at < stream.size(); at += step) {
      records += c.feed(std::span<const uint8_t>(stream).subspan(at, std::min(step, stream.size() - at)));
    }
    EXPECT_EQ(records, 4u) << step;
    EXPECT_FALSE(c.partial()) << step;
  }
  TlsRecordCounter c;
  EXPECT_EQ(c.feed(std::span<const uint8_t>(stream).first(2)), 0u);
  EXPECT_TRUE(c.partial()) << "half a header is a record under way";
}

TEST(TlsRecordCounter, RefusesWhatIsNoTlsRecord) {
  const std::vector<std::vector<uint8_t>> bad{
      {0x30, 0x03, 0x02, 0x01, 0x01},                 // an LDAP message
      {22, 2, 0, 0, 10},                              // SSL 2 version
      {22, 3, 3, 0x48, 0x01},                         // longer than any record
      {19, 3, 1, 0, 1},                               // unknown type
  };
  for (const auto& b : bad) {
    TlsRecordCounter c;
    EXPECT_ANY_THROW(c.feed(b)) << int(b[0]) << " " << int(b[1]);
  }
  TlsRecordCounter c;
  EXPECT_NO_THROW(c.feed(record(22, TlsRecordCounter::kMaxRecordLength)));
}

}  // namespace
}  // namespace asx
