#include "proxy/mfa/otp/OtpUserKey.h"

#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "common/util/UnicodeCase.h"
#include "common/util/UnicodeNormalize.h"

namespace asx {

OtpUserKey::OtpUserKey(std::string_view canonicalUser)
    // Folded as the account store and the directory compare names, and
    // normalised again, since folding can leave a text that NFKC changes.
    : key_(UnicodeNormalize::nfkc(UnicodeCase::fold(StringHelper::trim(UnicodeNormalize::nfkc(canonicalUser))))) {
  if (key_.empty()) throw ArgumentError("user");
}

}  // namespace asx
