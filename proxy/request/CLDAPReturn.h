#pragma once
// The verdict a verifier hands back to the request worker, and the action
// bits that tell a verification what to do.
#include <cstdint>
#include <string>

#include "common/token/CLDAPReturnCode.h"

namespace asx {

// Bits of QLCSessionInfo::ldapAction.
struct LDAP_ACTION {
  static constexpr uint32_t NONE = 0;
  static constexpr uint32_t AUTHENTICATE = 1;
  static constexpr uint32_t PWD_CHG = 2;
  static constexpr uint32_t USER_INFO = 4;
  static constexpr uint32_t GROUPS_INFO = 8;
  static constexpr uint32_t MODIFY_USER_ATTRS = 16;
  static constexpr uint32_t SMARTCARD_LOGON = 32;
};

class CLDAPReturn {
 public:
  // The LDAP result code of rejected credentials.
  static constexpr int32_t kInvalidCredentials = 49;

  CLDAPReturn() = default;
  explicit CLDAPReturn(CLDAPReturnCode c) : code(c) {}
  CLDAPReturn(CLDAPReturnCode c, std::string msg) : message(std::move(msg)), code(c) {}

  // A directory answer: result code 0 leaves every default; any other gives
  // ERROR with that LDAP result and the answer's error message.
  static CLDAPReturn fromDirectoryResponse(int32_t resultCode, const std::string& errorMessage);
  // A failed directory call: WRONG_PWD for error code 49 (invalid
  // credentials), ERROR otherwise; the LDAP result is the error code.
  static CLDAPReturn fromDirectoryError(int32_t errorCode, const std::string& errorMessage);

  // SUCCESS and the two password-policy warnings.
  bool isAuthOK() const;

  // "NAME (0xC), LDAPResult: 0xR Msg: 'm' [Policy value: 0xP]"; an unnamed
  // code shows as its decimal value; hexadecimal in upper case, negative
  // numbers as their 32-bit two's complement.
  std::string toString() const;

  std::string message;  // "APX: ..." for refusals of the service's own checks
  CLDAPReturnCode code = CLDAPReturnCode::SUCCESS;
  int32_t ldapResult = 0;
  int32_t policyValue = 0;  // the directory's password-policy control value
};

}  // namespace asx
