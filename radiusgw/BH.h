#pragma once
// Byte utilities of the RADIUS wire layer: big-endian numbers, random octets,
// hexadecimal forms, range comparison in constant time, and octets read as text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asx {
class LogDispatcher;
}

namespace asx::NaxRadius {

class BH {
 public:
  // The big-endian number of count octets at pos; 0 when count is outside
  // 1..4 or the octets do not all lie inside bytes.
  static uint32_t getUInt(std::span<const uint8_t> bytes, size_t pos, int count);
  // n octets from OpenSSL's cryptographic generator; throws Error when it fails.
  static std::vector<uint8_t> randomBytes(size_t n);
  // Level-7 lines: "<title> <n> bytes:", then per run of perLine octets its
  // offset in four hexadecimal digits, " " and the octets as upper-case hex.
  // Nothing when log is null; perLine below 1 counts as 64.
  static void hexToLog(const LogDispatcher* log, std::span<const uint8_t> bytes, std::string_view title, int perLine);
  // Digit pairs to octets (either case). A text of odd length gives an empty
  // array; a pair that is not hexadecimal throws FormatError.
  static std::vector<uint8_t> hexToByteArray(std::string_view hex);
  // (before, after) the first separator; (text, "") when it does not occur
  // or is empty.
  static std::pair<std::string, std::string> stringSeperate(std::string_view text, std::string_view separator);
  // True when a[startA, startA+count) and b[startB, startB+count) both lie
  // inside their arrays and hold the same octets. The time taken does not
  // depend on where the octets differ.
  static bool equals(std::span<const uint8_t> a, size_t startA, std::span<const uint8_t> b, size_t startB,
                     size_t count);

  // "0A-1B-FF": upper-case hexadecimal pairs joined by "-" (State keys, dumps).
  static std::string hexDashed(std::span<const uint8_t> bytes);
  // "0A1BFF": upper-case hexadecimal without separators.
  static std::string hexPlain(std::span<const uint8_t> bytes);
  // The octets as UTF-8 text: valid UTF-8 sequences are kept as they are,
  // every other octet is read as ISO 8859-1 and encoded in UTF-8. No octet is
  // lost or replaced.
  static std::string toText(std::span<const uint8_t> bytes);
  // The octets of a text, unchanged (UTF-8 stays UTF-8).
  static std::span<const uint8_t> octets(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }
};

}  // namespace asx::NaxRadius
