/*
 * Turns directory result codes into verdicts, decides which verdicts count as a passed logon and
 * renders a verdict as one line of text.
 */
#include "proxy/request/CLDAPReturn.h"

#include <fmt/format.h>

namespace asx {

CLDAPReturn CLDAPReturn::fromDirectoryResponse(int32_t resultCode, const std::string& errorMessage) {
  CLDAPReturn r;
  // On 0 the errorMessage is dropped, so a success has an empty message even if the directory sent
  // text.
  if (resultCode != 0) {
    r.code = CLDAPReturnCode::ERROR;
    r.ldapResult = resultCode;
    r.message = errorMessage;
  }
  return r;
}

CLDAPReturn CLDAPReturn::fromDirectoryError(int32_t errorCode, const std::string& errorMessage) {
  // For failed calls only: an errorCode of 0 would also become ERROR here.
  CLDAPReturn r(errorCode == kInvalidCredentials ? CLDAPReturnCode::WRONG_PWD : CLDAPReturnCode::ERROR,
                errorMessage);
  r.ldapResult = errorCode;
  return r;
}

bool CLDAPReturn::isAuthOK() const {
  return code == CLDAPReturnCode::SUCCESS || code == CLDAPReturnCode::IETF_WARN_EXPIRE ||
         code == CLDAPReturnCode::IETF_WARN_GRACE;
}

std::string CLDAPReturn::toString() const {
  const auto value = static_cast<int32_t>(code);
  const auto name = cldapReturnCodeName(value);
  // The unsigned casts make -1 print as 0xFFFFFFFF; a signed value would print as 0x-1.
  return fmt::format("{} (0x{:X}), LDAPResult: 0x{:X} Msg: '{}' [Policy value: 0x{:X}]",
                     name ? std::string(*name) : std::to_string(value), static_cast<uint32_t>(value),
                     static_cast<uint32_t>(ldapResult), message, static_cast<uint32_t>(policyValue));
}

}  // namespace asx
