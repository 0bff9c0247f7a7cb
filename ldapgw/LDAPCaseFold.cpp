#include "ldapgw/LDAPCaseFold.h"

#include "common/util/UnicodeNormalize.h"

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>

namespace asx {

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool isUtf8(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Opened once; folding only reads it, so the threads of all connections share it.
const UCaseMap* caseMap() {
  static const std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    return std::unique_ptr<UCaseMap, void (*)(UCaseMap*)>(U_SUCCESS(status) ? m : nullptr, ucasemap_close);
  }();
  return map.get();
}

}  // namespace

std::string LDAPCaseFold::fold(std::string_view text) {
  if (isAscii(text) || text.size() > INT32_MAX / 8 || !isUtf8(text) || !caseMap()) return asciiLower(text);
  // Compatibility forms first (a full-width "ｈｅｎｒｙ" is "henry"), as a
  // directory prepares strings before it compares them.
  const std::string normalised = UnicodeNormalize::nfkc(text);
  const std::string_view s = normalised;
  // Folding may lengthen the text (one code point to up to three); ICU says how much room it needs.
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8FoldCase(caseMap(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                            static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return asciiLower(s);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return asciiLower(s);
}

bool LDAPCaseFold::equal(std::string_view a, std::string_view b) { return fold(a) == fold(b); }

}  // namespace asx
