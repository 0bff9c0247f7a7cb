/*
 * Reads rendered pictures back byte by byte to check header fields, size and the position of known
 * modules, and checks that a text beyond the capacity throws.
 */
#include "webconsole/enroll/QrCodeBitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/Error.h"

namespace asx::webconsole {
namespace {

// Assembles the bytes explicitly, so the result does not depend on the machine's byte order or on
// alignment.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

TEST(QrCodeBitmap, BitmapLayout) {
  const std::vector<uint8_t> b = QrCodeBitmap::render("otpauth://totp/a?secret=JBFHX9CSUMMI2IFV");
  ASSERT_GT(b.size(), 54u);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(le32(b, 2), b.size());
  EXPECT_EQ(le32(b, 10), 54u);
  const uint32_t side = le32(b, 18);
  EXPECT_EQ(le32(b, 22), side);
  EXPECT_EQ(b[28], 24);
  // 17 + 4 * version modules, 4 quiet modules each side, 3 pixels each.
  ASSERT_EQ(side % 3, 0u);
  // Undoes the size calculation: a side of 123 gives 41 modules, less 8 and 17 leaves 16, which is
  // version 4.
  EXPECT_EQ((side / 3 - 8 - 17) % 4, 0u) << side;
  const uint32_t row = (side * 3 + 3) & ~3u;
  // Turns a row counted from the top into the stored bottom-up order and reads the first colour
  // byte.
  auto pixel = [&](uint32_t x, uint32_t yFromTop) { return b[54 + (side - 1 - yFromTop) * row + x * 3]; };
  // The quiet zone is white; the finder pattern's corner, right inside it, is black.
  for (uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(pixel(i, 12), 255) << i;
    EXPECT_EQ(pixel(12, i), 255) << i;
  }
  // Pixels 12 to 14 are the first module after the margin, so both of its ends are tested.
  EXPECT_EQ(pixel(12, 12), 0);
  EXPECT_EQ(pixel(14, 14), 0);
  // The last dark column of the right finder pattern, followed by the first column of the margin.
  EXPECT_EQ(pixel(side - 13, 12), 0);
  EXPECT_EQ(pixel(side - 12, 12), 255);
}

TEST(QrCodeBitmap, TextTooLongForAnyVersion) {
  EXPECT_THROW(QrCodeBitmap::render(std::string(3000, 'x')), Error);
}

}  // namespace
}  // namespace asx::webconsole
