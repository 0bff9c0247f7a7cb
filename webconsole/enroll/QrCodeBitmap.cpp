/*
 * Encodes a text with libqrencode and writes the modules as an uncompressed BMP into one byte
 * vector. The sizes are worked out first, because the headers need them before the pixels; then
 * the rows are appended in file order, with put16 and put32 writing the little-endian fields.
 */
#include "webconsole/enroll/QrCodeBitmap.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/util/Error.h"

namespace asx::webconsole {

namespace {

// Lets unique_ptr release the library's object on every way out, including an exception while the
// vector grows.
struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

}  // namespace

std::vector<uint8_t> QrCodeBitmap::render(const std::string& text) {
  // The library reports its reason through errno, so an older value must not be mistaken for it.
  errno = 0;
  // Version 0 lets the library choose the size; the final 1 keeps upper and lower case apart.
  std::unique_ptr<QRcode, QrFree> qr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1));
  if (!qr) {
    const int e = errno;
    throw Error(e == ERANGE ? "The text is too long for a QR code"
                            : std::string("QR code encoding failed: ") + std::strerror(e));
  }
  const int modules = qr->width + 2 * kQuietZoneModules;
  const uint32_t side = static_cast<uint32_t>(modules * kPixelsPerModule);
  // BMP rows are padded to a multiple of 4 bytes. A 21-module code gives 29 modules with the
  // margins and 87 pixels: 261 bytes become 264.
  const uint32_t rowBytes = (side * 3 + 3) & ~3u;
  const uint32_t pixelBytes = rowBytes * side;
  constexpr uint32_t kHeaderBytes = 14 + 40;

  std::vector<uint8_t> b;
  b.reserve(kHeaderBytes + pixelBytes);
  // BITMAPFILEHEADER
  b.push_back('B');
  b.push_back('M');
  put32(b, kHeaderBytes + pixelBytes);
  put32(b, 0);
  put32(b, kHeaderBytes);
  // BITMAPINFOHEADER: positive height = rows stored bottom-up
  put32(b, 40);
  put32(b, side);
  put32(b, side);
  put16(b, 1);
  put16(b, 24);
  put32(b, 0);  // BI_RGB
  put32(b, pixelBytes);
  put32(b, 2835);  // 72 dpi
  put32(b, 2835);
  put32(b, 0);
  put32(b, 0);

  auto dark = [&](int mx, int my) {
    const int x = mx - kQuietZoneModules, y = my - kQuietZoneModules;
    // Margin modules lie outside the library's array and must be answered as light before it is
    // indexed.
    if (x < 0 || y < 0 || x >= qr->width || y >= qr->width) return false;
    // Only the lowest bit tells dark from light; the other bits describe the module's role.
    return (qr->data[y * qr->width + x] & 1) != 0;
  };
  for (uint32_t row = 0; row < side; ++row) {
    // The first row stored is the bottom one: with 87 pixels, rows 0 to 2 show module row 28.
    const int my = static_cast<int>((side - 1 - row) / kPixelsPerModule);
    for (uint32_t col = 0; col < side; ++col) {
      const uint8_t v = dark(static_cast<int>(col / kPixelsPerModule), my) ? 0 : 255;
      b.insert(b.end(), {v, v, v});
    }
    b.insert(b.end(), rowBytes - side * 3, 0);
  }
  return b;
}

}  // namespace asx::webconsole
