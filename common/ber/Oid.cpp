#include "common/ber/Oid.h"

#include <algorithm>
#include <vector>

#include "common/util/Error.h"

namespace asx {

namespace {

// End of the subidentifier that starts at pos; throws the reason alone.
size_t subidentifierEnd(std::span<const uint8_t> in, size_t pos) {
  if (pos >= in.size()) throw FormatError("no subidentifier");
  if (in[pos] == 0x80) throw FormatError("padded subidentifier");
  while (pos < in.size() && (in[pos] & 0x80)) ++pos;
  if (pos >= in.size()) throw FormatError("truncated subidentifier");
  return pos + 1;
}

// Decimal text of the base-128 octets minus a small amount (the value is known
// to be at least that large). Arcs may exceed 64 bits (UUID arcs are 128).
std::string arcText(std::span<const uint8_t> octets, uint32_t minus) {
  if (octets.size() <= 9) {  // 63 bits at most
    uint64_t v = 0;
    for (uint8_t b : octets) v = (v << 7) | (b & 0x7F);
    return std::to_string(v - minus);
  }
  // Little-endian limbs of base 10^9.
  constexpr uint32_t kBase = 1000000000;
  std::vector<uint32_t> limbs{0};
  for (uint8_t b : octets) {
    uint64_t carry = b & 0x7F;
    for (uint32_t& l : limbs) {
      const uint64_t x = uint64_t{l} * 128 + carry;
      l = static_cast<uint32_t>(x % kBase);
      carry = x / kBase;
    }
    if (carry) limbs.push_back(static_cast<uint32_t>(carry));
  }
  uint64_t borrow = minus;
  for (size_t i = 0; borrow && i < limbs.size(); ++i) {
    if (limbs[i] >= borrow) {
      limbs[i] -= static_cast<uint32_t>(borrow);
      borrow = 0;
    } else {
      limbs[i] = static_cast<uint32_t>(limbs[i] + kBase - borrow);
      borrow = 1;
    }
  }
  while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
  std::string s = std::to_string(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    s.append(9 - part.size(), '0');
    s += part;
  }
  return s;
}

// First subidentifier: 40 * X + Y with X in 0..2.
std::string firstArcs(std::span<const uint8_t> octets) {
  if (octets.size() == 1 && octets[0] < 40) return "0." + std::to_string(octets[0]);
  if (octets.size() == 1 && octets[0] < 80) return "1." + std::to_string(octets[0] - 40);
  return "2." + arcText(octets, 80);
}

}  // namespace

size_t Oid::DecodeValue(std::span<const uint8_t> in, size_t& pos, uint64_t& value) {
  const size_t end = subidentifierEnd(in, pos);
  if (end - pos > 10 || (end - pos == 10 && in[pos] > 0x81)) throw FormatError("subidentifier above 64 bits");
  value = 0;
  for (size_t i = pos; i < end; ++i) value = (value << 7) | (in[i] & 0x7F);
  const size_t n = end - pos;
  pos = end;
  return n;
}

std::string Oid::Decode(std::span<const uint8_t> content) {
  try {
    size_t end = subidentifierEnd(content, 0);
    std::string text = firstArcs(content.first(end));
    for (size_t pos = end; pos < content.size(); pos = end) {
      end = subidentifierEnd(content, pos);
      text += '.';
      text += arcText(content.subspan(pos, end - pos), 0);
    }
    return text;
  } catch (const FormatError& e) {
    throw FormatError(std::string("Failed to decode OID value: ") + e.what());
  }
}

std::string RelativeOid::Decode(std::span<const uint8_t> content) {
  try {
    if (content.empty()) throw FormatError("no subidentifier");
    std::string text;
    for (size_t pos = 0, end; pos < content.size(); pos = end) {
      end = subidentifierEnd(content, pos);
      if (pos) text += '.';
      text += arcText(content.subspan(pos, end - pos), 0);
    }
    return text;
  } catch (const FormatError& e) {
    throw FormatError(std::string("Failed to decode OID value: ") + e.what());
  }
}

}  // namespace asx
