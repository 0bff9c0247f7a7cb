#include "proxy/OtpUserKey.h"

#include "common/Error.h"
#include "common/StringHelper.h"

namespace asx {

OtpUserKey::OtpUserKey(std::string_view canonicalUser)
    : key_(StringHelper::toLower(StringHelper::trim(canonicalUser))) {
  if (key_.empty()) throw ArgumentError("user");
}

}  // namespace asx
