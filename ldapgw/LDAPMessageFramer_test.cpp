#include "ldapgw/LDAPMessageFramer.h"

#include <gtest/gtest.h>

#include "common/util/Error.h"

namespace asx {
namespace {

// A message header: SEQUENCE with a four-byte length of content bytes.
std::vector<uint8_t> header(uint32_t content) {
  return {0x30, 0x84, static_cast<uint8_t>(content >> 24), static_cast<uint8_t>(content >> 16),
          static_cast<uint8_t>(content >> 8), static_cast<uint8_t>(content)};
}

// The buffer follows the bytes received (doubling, for bytes that come one
// at a time), never the declared size ahead of them and never past it.
TEST(LDAPMessageFramer, TheBufferGrowsWithTheBytesReceivedUpToTheDeclaredSize) {
  struct Case {
    uint32_t content;
    size_t sent;
    size_t chunk;
  } cases[] = {{1024 * 1024, 10000, 1}, {100, 106, 1}, {5000000, 300000, 4096}, {60000, 60006, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    LDAPMessageFramer f;
    std::vector<uint8_t> bytes = header(c.content);
    bytes.resize(c.sent, 0x04);
    std::vector<uint8_t> message;
    for (size_t at = 0; at < bytes.size(); at += c.chunk) {
      const size_t n = std::min(c.chunk, bytes.size() - at);
      f.append(std::span<const uint8_t>(bytes.data() + at, n));
      ASSERT_LE(f.capacity(), std::max<size_t>(2 * f.buffered(), 16)) << at;
      ASSERT_LE(f.capacity(), size_t{c.content} + 6) << at;
    }
    if (c.sent == c.content + 6u) {
      ASSERT_TRUE(f.next(message));
      EXPECT_EQ(message.size(), c.sent);
      EXPECT_LE(f.capacity(), LDAPMessageFramer::kKeptCapacity) << "an emptied large buffer is given back";
    } else {
      EXPECT_FALSE(f.next(message));
    }
    f.clear();
    EXPECT_EQ(f.capacity(), 0u);
  }
}

TEST(LDAPMessageFramer, AMessageAboveTheLimitFailsAsSoonAsItsHeaderIsThere) {
  LDAPMessageFramer f;
  f.setLimit(1000);
  std::vector<uint8_t> message;
  const auto small = header(1000);
  f.append(small);
  EXPECT_FALSE(f.next(message)) << "within the limit: waits for its content";
  f.clear();
  const auto big = header(1001);
  f.append(std::span<const uint8_t>(big.data(), 4));
  EXPECT_FALSE(f.next(message)) << "the length is not whole yet";
  f.append(std::span<const uint8_t>(big.data() + 4, 2));
  EXPECT_THROW(f.next(message), FormatError);
  EXPECT_LE(f.capacity(), 16u) << "nothing was reserved for what it announced";
}

}  // namespace
}  // namespace asx
