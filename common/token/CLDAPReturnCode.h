#pragma once
// Verdict codes of a verification. The proxy service hands them back as the
// authentication status (eAuthStatus) of a reply; the token client reads
// them under the name StatusAuth (common/token/StatusAuth.h).
#include <cstdint>
#include <optional>
#include <string_view>

namespace asx {

enum class CLDAPReturnCode : int32_t {
  SUCCESS = 0,
  ERROR = 1,
  WRONG_PWD = 2,
  PWD_EXPIRED = 3,
  PWD_POLICY_VIOLATION = 4,
  USERID_REVOKED = 5,
  USERID_UNDEFINED = 6,
  NO_SUCH_OBJECT = 7,
  WRONG_VERSION = 17,
  MISSING_DATA = 18,
  UNSUPPORTED = 19,
  NO_UNIQUE_USER = 20,
  CERT_MAPPING_FAILED = 21,
  SMARTCARD_PIN_WRONG = 22,
  SMARTCARD_BLOCKED = 23,
  OTP_REQUIRED = 24,
  COM_ERROR = 26,
  IETF_WARN_EXPIRE = 32,  // password-policy warnings: the logon succeeded
  IETF_WARN_GRACE = 33,
  IETF_ERROR_START = 48,
  IETF_ERROR_EXPIRED = 48,
  IETF_ERROR_ACC_LOCKED = 49,
  IETF_ERROR_CHG_RESET = 50,
  IETF_ERROR_NO_MOD = 51,
  IETF_ERROR_NEED_OLD_PWD = 52,
  IETF_ERROR_INVALID_SYNTAX = 53,
  IETF_ERROR_PWD_TOO_SHORT = 54,
  IETF_ERROR_PWD_TOO_YOUNG = 55,
  IETF_ERROR_PWD_IN_HISTORY = 56,
  FORCE_PWD_CHG = 64,
  ADS_ERROR_LOGON_HOURS = 80,
  ADS_ERROR_MUST_CHANGE_PWD = 81,
  ADS_ACCOUNT_IS_DISABLED = 82,
  ADS_ERROR_PWD_EXPIRED = 83,  // the client side's list has no name for it
  MFA_FIDO2_ERROR = 96,
  MFA_USER_TIMEOUT = 97,
  MFA_OTPNOTIFICATION_USER_CANCELED = 98,
  LGW_SYSTEMUSER = 113,
};

// The server side's name of a code, or nothing for a value the list does not
// hold. 48 is named "IETF_ERROR_EXPIRED".
std::optional<std::string_view> cldapReturnCodeName(int32_t value);

}  // namespace asx
