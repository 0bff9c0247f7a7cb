// Decoding arbitrary text never crashes; what decodes re-encodes to the same bits.
#include <cstdint>
#include <string>

#include "common/util/Base32.h"
#include "common/util/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto bytes = asx::Base32::FromBase32String(text);
    const std::string again = asx::Base32::ToBase32String(bytes);
    if (asx::Base32::FromBase32String(again) != bytes) __builtin_trap();
  } catch (const asx::FormatError&) {
  }
  return 0;
}
