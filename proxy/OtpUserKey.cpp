#include "proxy/OtpUserKey.h"

#include "common/util/Error.h"
#include "common/util/StringHelper.h"

namespace asx {

OtpUserKey::OtpUserKey(std::string_view canonicalUser)
    : key_(StringHelper::toLower(StringHelper::trim(canonicalUser))) {
  if (key_.empty()) throw ArgumentError("user");
}

}  // namespace asx
