#include "webconsole/enroll/QrCodeBitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/util/Error.h"
#include "tests/support/TestSupport.h"
#include "webconsole/enroll/OtpEnrollment.h"

namespace asx::webconsole {
namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// What zbarimg reads from the picture written to a file.
std::string decode(const std::vector<uint8_t>& bmp, const test::TempDir& dir) {
  const std::string path = dir.file("qr.bmp");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()), bmp.size());
  test::RunResult r = test::run({"/bin/sh", "-c", "zbarimg --quiet --raw '" + path + "' 2>/dev/null"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST(QrCodeBitmap, OtpAuthUrisDecodeToExactlyTheUri) {
  test::TempDir dir;
  OtpAuthFields f;
  f.secret = newOtpSecret();
  f.issuer = "ACME Corp";
  f.algorithm = "SHA1";
  f.digits = "6";
  f.period = "30";
  f.qotpDomainName = "corp.example";
  f.qotpDomainUUID = "0f5e7a4c-1111-4222-8333-444455556666";
  f.syncUUID = "9d7c3b2a-aaaa-4bbb-8ccc-ddddeeeeffff";
  f.qotpData = "&PK=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRSTUVWXYZ&S=MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPI";
  for (const char* type : {"totp", "hotp", "qotp"}) {
    for (const char* user : {"alice", "bob & co", "j d?x=#/"}) {
      f.type = type;
      f.user = user;
      const std::string uri = *otpAuthUri(f);
      EXPECT_EQ(decode(QrCodeBitmap::render(uri), dir), uri) << type << " " << user;
    }
  }
}

TEST(QrCodeBitmap, BitmapLayout) {
  const std::vector<uint8_t> b = QrCodeBitmap::render("otpauth://totp/a?secret=JBSWY3DPEHPK3PXP");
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
  EXPECT_EQ((side / 3 - 8 - 17) % 4, 0u) << side;
  const uint32_t row = (side * 3 + 3) & ~3u;
  auto pixel = [&](uint32_t x, uint32_t yFromTop) { return b[54 + (side - 1 - yFromTop) * row + x * 3]; };
  // The quiet zone is white; the finder pattern's corner, right inside it, is black.
  for (uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(pixel(i, 12), 255) << i;
    EXPECT_EQ(pixel(12, i), 255) << i;
  }
  EXPECT_EQ(pixel(12, 12), 0);
  EXPECT_EQ(pixel(14, 14), 0);
  EXPECT_EQ(pixel(side - 13, 12), 0);
  EXPECT_EQ(pixel(side - 12, 12), 255);
}

TEST(QrCodeBitmap, TextTooLongForAnyVersion) {
  EXPECT_THROW(QrCodeBitmap::render(std::string(3000, 'x')), Error);
}

}  // namespace
}  // namespace asx::webconsole
