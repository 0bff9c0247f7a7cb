#include "common/util/Base32.h"

#include "common/util/Error.h"
#include "common/util/StringHelper.h"

namespace asx {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

int Base32::CharToInt(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

std::string Base32::ToBase32String(const std::optional<std::span<const uint8_t>>& bytes, int64_t offset,
                                   int64_t length) {
  if (!bytes) throw ArgumentError("Value cannot be null. (Parameter 'data')");
  if (offset < 0) throw RangeError("Specified argument was out of the range of valid values. (Parameter 'offset')");
  if (length < 0) throw RangeError("Specified argument was out of the range of valid values. (Parameter 'length')");
  if (offset + length > static_cast<int64_t>(bytes->size()))
    throw RangeError("Offset and length were out of bounds. (Parameter 'length')");
  if (length >= 0x10000000) throw RangeError("Data too long. (Parameter 'data')");
  std::string out;
  out.reserve(static_cast<size_t>((length * 8 + 4) / 5));
  uint32_t buffer = 0;
  int bits = 0;
  for (int64_t i = 0; i < length; ++i) {
    buffer = (buffer << 8) | (*bytes)[static_cast<size_t>(offset + i)];
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

std::vector<uint8_t> Base32::FromBase32String(const std::optional<std::string>& encoded) {
  if (!encoded) throw ArgumentError("Value cannot be null. (Parameter 'encoded')");
  std::string t = StringHelper::trim(*encoded);
  while (!t.empty() && t.back() == '=') t.pop_back();
  t = StringHelper::toUpper(t);
  std::vector<uint8_t> out;
  out.reserve(t.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : t) {
    const int v = CharToInt(c);
    if (v < 0) throw FormatError(std::string("Illegal character: `") + c + "`");
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace asx
