#pragma once
// A decimal 32-bit integer read from text as the web API's numbers are
// written by people and peers: blanks around the digits and one leading
// sign are allowed, nothing else.
#include <cstdint>
#include <optional>
#include <string_view>

namespace asx {

struct DecimalText {
  std::optional<int32_t> value;  // none: not such a number
  bool outOfRange = false;       // digits that do not fit into 32 bits

  static DecimalText parseInt32(std::string_view text);
};

}  // namespace asx
