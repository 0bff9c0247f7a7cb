#include "proxy/mfa/otp/OtpUserKey.h"

#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "common/util/UnicodeNormalize.h"

namespace asx {

OtpUserKey::OtpUserKey(std::string_view canonicalUser)
    : key_(StringHelper::toLower(StringHelper::trim(UnicodeNormalize::nfkc(canonicalUser)))) {
  if (key_.empty()) throw ArgumentError("user");
}

}  // namespace asx
