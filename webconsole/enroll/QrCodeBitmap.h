#pragma once
// A text as a QR code in a BMP picture (libqrencode): error correction level
// Q, the smallest version that holds the text, 3 pixels per module, dark
// modules black and light ones white, inside the standard quiet zone of 4
// modules. 24 bits per pixel, rows bottom-up, as every BMP reader takes it.
#include <cstdint>
#include <string>
#include <vector>

namespace asx::webconsole {

class QrCodeBitmap {
 public:
  static constexpr int kPixelsPerModule = 3;
  static constexpr int kQuietZoneModules = 4;

  // The BMP file's bytes. Throws asx::Error when the text does not fit into
  // the largest QR code.
  static std::vector<uint8_t> render(const std::string& text);
};

}  // namespace asx::webconsole
