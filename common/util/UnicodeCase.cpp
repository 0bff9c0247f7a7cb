#include "common/util/UnicodeCase.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace asx {

namespace {

enum class Mapping { Upper, Lower, Fold };

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiMap(char c, Mapping m) {
  if (m == Mapping::Upper) return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiOnly(std::string_view text, Mapping m) {
  std::string out(text);
  for (char& c : out) c = asciiMap(c, m);
  return out;
}

// One ICU call into a buffer that grows once when the first guess is short.
template <class Call>
std::vector<UChar> intoBuffer(size_t guess, Call&& call, bool& ok) {
  std::vector<UChar> buffer(std::max<size_t>(guess, 1));
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = call(buffer.data(), static_cast<int32_t>(buffer.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      buffer.resize(static_cast<size_t>(n) + 1);
      continue;
    }
    ok = U_SUCCESS(err) && err != U_STRING_NOT_TERMINATED_WARNING;
    buffer.resize(ok ? static_cast<size_t>(n) : 0);
    return buffer;
  }
  ok = false;
  return {};
}

std::string map(std::string_view text, Mapping m) {
  // Names are nearly always ASCII: no ICU round trip for them.
  if (isAscii(text)) return asciiOnly(text, m);
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) return asciiOnly(text, m);
  const int32_t inLen = static_cast<int32_t>(text.size());
  bool ok = false;
  std::vector<UChar> wide = intoBuffer(text.size() + 1, [&](UChar* d, int32_t cap, UErrorCode* e) {
    int32_t n = 0;
    u_strFromUTF8(d, cap, &n, text.data(), inLen, e);
    return n;
  }, ok);
  if (!ok) return asciiOnly(text, m);  // not UTF-8: its octets are kept
  const int32_t wideLen = static_cast<int32_t>(wide.size());
  std::vector<UChar> mapped = intoBuffer(wide.size() + 8, [&](UChar* d, int32_t cap, UErrorCode* e) {
    switch (m) {
      case Mapping::Upper: return u_strToUpper(d, cap, wide.data(), wideLen, "", e);
      case Mapping::Lower: return u_strToLower(d, cap, wide.data(), wideLen, "", e);
      case Mapping::Fold: break;
    }
    return u_strFoldCase(d, cap, wide.data(), wideLen, U_FOLD_CASE_DEFAULT, e);
  }, ok);
  if (!ok) return asciiOnly(text, m);
  const int32_t mappedLen = static_cast<int32_t>(mapped.size());
  std::string out(mapped.size() * 3 + 1, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n, mapped.data(), mappedLen, &err);
  if (U_FAILURE(err)) return asciiOnly(text, m);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string UnicodeCase::toUpper(std::string_view text) { return map(text, Mapping::Upper); }
std::string UnicodeCase::toLower(std::string_view text) { return map(text, Mapping::Lower); }
std::string UnicodeCase::fold(std::string_view text) { return map(text, Mapping::Fold); }

bool UnicodeCase::equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b))
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y) { return asciiMap(x, Mapping::Lower) == asciiMap(y, Mapping::Lower); });
  return fold(a) == fold(b);
}

int UnicodeCase::compareIgnoreCase(std::string_view a, std::string_view b) {
  const int c = fold(a).compare(fold(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace asx
