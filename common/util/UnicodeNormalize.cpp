#include "common/util/UnicodeNormalize.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "common/util/Error.h"

namespace asx {

std::string UnicodeNormalize::nfkc(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) throw Error("The Unicode normalisation data are not available");
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  const icu::UnicodeString normal = normalizer->normalize(text, status);
  if (U_FAILURE(status)) throw Error("The text cannot be normalised");
  std::string out;
  normal.toUTF8String(out);
  return out;
}

}  // namespace asx
