#include "radiusgw/BH.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "common/util/Error.h"
#include "common/log/Log.h"
#include "common/util/Utf8.h"

namespace asx::NaxRadius {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at b[i] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
size_t utf8SequenceAt(std::span<const uint8_t> b, size_t i) {
  const uint8_t c = b[i];
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second octet
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (b.size() - i < n) return 0;
  if (b[i + 1] < lo || b[i + 1] > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((b[i + k] & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

uint32_t BH::getUInt(std::span<const uint8_t> bytes, size_t pos, int count) {
  if (count < 1 || count > 4) return 0;
  if (pos > bytes.size() || bytes.size() - pos < static_cast<size_t>(count)) return 0;
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) v = (v << 8) | bytes[pos + static_cast<size_t>(i)];
  return v;
}

std::vector<uint8_t> BH::randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > static_cast<size_t>(INT_MAX) || (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1))
    throw Error("The cryptographic random generator failed");
  return out;
}

void BH::hexToLog(const LogDispatcher* log, std::span<const uint8_t> bytes, std::string_view title, int perLine) {
  if (log == nullptr || bytes.data() == nullptr) return;
  if (!log->admits(7)) return;
  const size_t run = perLine > 0 ? static_cast<size_t>(perLine) : 64;
  ASX_LOG(*log, 7, fmt::format("{} {} bytes:", title, bytes.size()));
  for (size_t p = 0; p < bytes.size(); p += run) {
    const size_t n = std::min(run, bytes.size() - p);
    ASX_LOG(*log, 7, fmt::format("{:04X} {}", p, hexPlain(bytes.subspan(p, n))));
  }
}

std::vector<uint8_t> BH::hexToByteArray(std::string_view hex) {
  std::vector<uint8_t> out;
  if (hex.size() % 2 != 0) return out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int h = hexValue(hex[i]), l = hexValue(hex[i + 1]);
    if (h < 0 || l < 0) throw FormatError(fmt::format("Not a hexadecimal pair at position {}", i));
    out.push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return out;
}

std::pair<std::string, std::string> BH::stringSeperate(std::string_view text, std::string_view separator) {
  const size_t at = separator.empty() ? std::string_view::npos : text.find(separator);
  if (at == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + separator.size()))};
}

bool BH::equals(std::span<const uint8_t> a, size_t startA, std::span<const uint8_t> b, size_t startB, size_t count) {
  if (startA > a.size() || a.size() - startA < count) return false;
  if (startB > b.size() || b.size() - startB < count) return false;
  if (count == 0) return true;
  return CRYPTO_memcmp(a.data() + startA, b.data() + startB, count) == 0;
}

std::string BH::hexDashed(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += '-';
    s += kHexDigits[bytes[i] >> 4];
    s += kHexDigits[bytes[i] & 0xF];
  }
  return s;
}

std::string BH::hexPlain(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kHexDigits[b >> 4];
    s += kHexDigits[b & 0xF];
  }
  return s;
}

std::string BH::toText(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8SequenceAt(bytes, i);
    if (n == 0) {
      appendUtf8(s, bytes[i]);  // ISO 8859-1: the octet is the code point
      ++i;
      continue;
    }
    s.append(reinterpret_cast<const char*>(bytes.data() + i), n);
    i += n;
  }
  return s;
}

}  // namespace asx::NaxRadius
