#pragma once
// Verdict codes a reply carries as the authentication status (eAuthStatus) of
// its ProxyResponseToken, as the client side names them.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/token/CLDAPReturnCode.h"

namespace asx {

// The client side shares the server's list of codes.
using StatusAuth = CLDAPReturnCode;

// The client side's name of a code, or nothing for a value its list does not
// hold: the server's names without 83. 48 is named "IETF_ERROR_EXPIRED".
std::optional<std::string_view> statusAuthName(int32_t value);

}  // namespace asx
