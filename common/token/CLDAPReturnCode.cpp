#include "common/token/CLDAPReturnCode.h"

#include <iterator>

namespace asx {

namespace {

struct Named {
  int32_t value;
  std::string_view name;
};

constexpr Named kNames[] = {
    {0, "SUCCESS"},
    {1, "ERROR"},
    {2, "WRONG_PWD"},
    {3, "PWD_EXPIRED"},
    {4, "PWD_POLICY_VIOLATION"},
    {5, "USERID_REVOKED"},
    {6, "USERID_UNDEFINED"},
    {7, "NO_SUCH_OBJECT"},
    {17, "WRONG_VERSION"},
    {18, "MISSING_DATA"},
    {19, "UNSUPPORTED"},
    {20, "NO_UNIQUE_USER"},
    {21, "CERT_MAPPING_FAILED"},
    {22, "SMARTCARD_PIN_WRONG"},
    {23, "SMARTCARD_BLOCKED"},
    {24, "OTP_REQUIRED"},
    {26, "COM_ERROR"},
    {32, "IETF_WARN_EXPIRE"},
    {33, "IETF_WARN_GRACE"},
    {48, "IETF_ERROR_EXPIRED"},
    {49, "IETF_ERROR_ACC_LOCKED"},
    {50, "IETF_ERROR_CHG_RESET"},
    {51, "IETF_ERROR_NO_MOD"},
    {52, "IETF_ERROR_NEED_OLD_PWD"},
    {53, "IETF_ERROR_INVALID_SYNTAX"},
    {54, "IETF_ERROR_PWD_TOO_SHORT"},
    {55, "IETF_ERROR_PWD_TOO_YOUNG"},
    {56, "IETF_ERROR_PWD_IN_HISTORY"},
    {64, "FORCE_PWD_CHG"},
    {80, "ADS_ERROR_LOGON_HOURS"},
    {81, "ADS_ERROR_MUST_CHANGE_PWD"},
    {82, "ADS_ACCOUNT_IS_DISABLED"},
    {83, "ADS_ERROR_PWD_EXPIRED"},
    {96, "MFA_FIDO2_ERROR"},
    {97, "MFA_USER_TIMEOUT"},
    {98, "MFA_OTPNOTIFICATION_USER_CANCELED"},
    {113, "LGW_SYSTEMUSER"},
};

}  // namespace

std::optional<std::string_view> cldapReturnCodeName(int32_t value) {
  for (const auto& n : kNames) {
    if (n.value == value) return n.name;
  }
  return std::nullopt;
}

}  // namespace asx
