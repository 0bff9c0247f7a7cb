#include "common/ber/Asn1Util.h"

#include <algorithm>
#include <cctype>

#include "common/util/Error.h"
#include "common/util/Utf8.h"

namespace asx {

size_t Asn1Util::DERLengthSize(uint64_t length) {
  if (length < 0x80) return 1;
  return 1 + static_cast<size_t>(BytePrecision(static_cast<uint32_t>(length)));
}

size_t Asn1Util::DERLengthEncode(std::vector<uint8_t>& out, uint64_t length) {
  if (length > kMaxLength) throw RangeError("BER length above 4 octets: " + std::to_string(length));
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return 1;
  }
  const int n = BytePrecision(static_cast<uint32_t>(length));
  out.push_back(static_cast<uint8_t>(0x80 | n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return 1 + static_cast<size_t>(n);
}

int64_t Asn1Util::DerLengthDecode(std::span<const uint8_t> in, size_t& pos, bool& indefinite) {
  indefinite = false;
  if (pos >= in.size()) return -1;
  const uint8_t first = in[pos++];
  if (first < 0x80) return first;
  if (first == 0x80) {
    indefinite = true;
    return -2;
  }
  if (first == 0xFF) return -1;
  const size_t n = first & 0x7F;
  int64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (value > 0xFFFFFF || pos >= in.size()) return -1;
    value = (value << 8) | in[pos++];
  }
  return value;
}

bool Asn1Util::isPasswordAttribute(std::span<const uint8_t> name) {
  std::string lower;
  for (uint8_t b : name) {
    if (b == ';') break;  // attribute options
    lower += static_cast<char>(std::tolower(b));
  }
  static constexpr std::string_view kNames[] = {"userpassword", "unicodepwd",      "authpassword",
                                                "2.5.4.35",     "sambantpassword", "sambalmpassword"};
  return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

bool Asn1Util::isPasswordAttribute(std::string_view name) {
  return isPasswordAttribute(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

int Asn1Util::BytePrecision(uint32_t value) {
  int n = 4;
  while (n > 0 && (value >> ((n - 1) * 8)) == 0) --n;
  return n;
}

std::string Asn1Util::GetTagName(uint8_t tagByte) {
  const int number = tagByte & 0x1F;
  switch (tagByte & 0xC0) {
    case 0x40: return "APPLICATION (" + std::to_string(number) + ")";
    case 0x80: return "CONTEXT SPECIFIC (" + std::to_string(number) + ")";
    case 0xC0: return "PRIVATE (" + std::to_string(number) + ")";
    default: break;
  }
  switch (number) {
    case 1: return "BOOLEAN";
    case 2: return "INTEGER";
    case 3: return "BIT STRING";
    case 4: return "OCTET STRING";
    case 5: return "NULL";
    case 6: return "OBJECT IDENTIFIER";
    case 7: return "OBJECT DESCRIPTOR";
    case 8: return "EXTERNAL";
    case 9: return "REAL";
    case 10: return "ENUMERATED";
    case 12: return "UTF8 STRING";
    case 13: return "RELATIVE-OID";
    case 16: return "SEQUENCE";
    case 17: return "SET";
    case 18: return "NUMERIC STRING";
    case 19: return "PRINTABLE STRING";
    case 20: return "T61 STRING";
    case 21: return "VIDEOTEXT STRING";
    case 22: return "IA5 STRING";
    case 23: return "UTC TIME";
    case 24: return "GENERALIZED TIME";
    case 25: return "GRAPHIC STRING";
    case 26: return "VISIBLE STRING";
    case 27: return "GENERAL STRING";
    case 28: return "UNIVERSAL STRING";
    case 30: return "BMP STRING";
    default: return "UNKNOWN TAG";
  }
}

std::string Asn1Util::ToHexString(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return s;
}

std::string Asn1Util::BytesToString(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size());
  for (uint8_t b : bytes) {
    if (b != 0) appendUtf8(s, b);
  }
  return s;
}

int64_t Asn1Util::BytesToLong(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8SequenceAt(std::span<const uint8_t> s, size_t i) {
  const uint8_t b = s[i];
  if (b < 0x80) return 1;
  size_t n;
  uint32_t cp;
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool Asn1Util::DecodeUtf8(std::span<const uint8_t> bytes, std::string& out) {
  out.clear();
  out.reserve(bytes.size());
  bool valid = true;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8SequenceAt(bytes, i);
    if (n == 0) {
      valid = false;
      appendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return valid;
}

}  // namespace asx
