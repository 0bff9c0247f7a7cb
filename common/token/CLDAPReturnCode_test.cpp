#include "common/token/CLDAPReturnCode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>

#include "common/token/StatusAuth.h"

namespace asx {
namespace {

using C = CLDAPReturnCode;

// Every code of the list: its enumerator, its value on the wire and its name.
struct Named {
  C code;
  int32_t value;
  const char* name;
};
constexpr Named kAll[] = {
    {C::SUCCESS, 0, "SUCCESS"},
    {C::ERROR, 1, "ERROR"},
    {C::WRONG_PWD, 2, "WRONG_PWD"},
    {C::PWD_EXPIRED, 3, "PWD_EXPIRED"},
    {C::PWD_POLICY_VIOLATION, 4, "PWD_POLICY_VIOLATION"},
    {C::USERID_REVOKED, 5, "USERID_REVOKED"},
    {C::USERID_UNDEFINED, 6, "USERID_UNDEFINED"},
    {C::NO_SUCH_OBJECT, 7, "NO_SUCH_OBJECT"},
    {C::WRONG_VERSION, 17, "WRONG_VERSION"},
    {C::MISSING_DATA, 18, "MISSING_DATA"},
    {C::UNSUPPORTED, 19, "UNSUPPORTED"},
    {C::NO_UNIQUE_USER, 20, "NO_UNIQUE_USER"},
    {C::CERT_MAPPING_FAILED, 21, "CERT_MAPPING_FAILED"},
    {C::SMARTCARD_PIN_WRONG, 22, "SMARTCARD_PIN_WRONG"},
    {C::SMARTCARD_BLOCKED, 23, "SMARTCARD_BLOCKED"},
    {C::OTP_REQUIRED, 24, "OTP_REQUIRED"},
    {C::COM_ERROR, 26, "COM_ERROR"},
    {C::IETF_WARN_EXPIRE, 32, "IETF_WARN_EXPIRE"},
    {C::IETF_WARN_GRACE, 33, "IETF_WARN_GRACE"},
    {C::IETF_ERROR_EXPIRED, 48, "IETF_ERROR_EXPIRED"},
    {C::IETF_ERROR_ACC_LOCKED, 49, "IETF_ERROR_ACC_LOCKED"},
    {C::IETF_ERROR_CHG_RESET, 50, "IETF_ERROR_CHG_RESET"},
    {C::IETF_ERROR_NO_MOD, 51, "IETF_ERROR_NO_MOD"},
    {C::IETF_ERROR_NEED_OLD_PWD, 52, "IETF_ERROR_NEED_OLD_PWD"},
    {C::IETF_ERROR_INVALID_SYNTAX, 53, "IETF_ERROR_INVALID_SYNTAX"},
    {C::IETF_ERROR_PWD_TOO_SHORT, 54, "IETF_ERROR_PWD_TOO_SHORT"},
    {C::IETF_ERROR_PWD_TOO_YOUNG, 55, "IETF_ERROR_PWD_TOO_YOUNG"},
    {C::IETF_ERROR_PWD_IN_HISTORY, 56, "IETF_ERROR_PWD_IN_HISTORY"},
    {C::FORCE_PWD_CHG, 64, "FORCE_PWD_CHG"},
    {C::ADS_ERROR_LOGON_HOURS, 80, "ADS_ERROR_LOGON_HOURS"},
    {C::ADS_ERROR_MUST_CHANGE_PWD, 81, "ADS_ERROR_MUST_CHANGE_PWD"},
    {C::ADS_ACCOUNT_IS_DISABLED, 82, "ADS_ACCOUNT_IS_DISABLED"},
    {C::ADS_ERROR_PWD_EXPIRED, 83, "ADS_ERROR_PWD_EXPIRED"},
    {C::MFA_FIDO2_ERROR, 96, "MFA_FIDO2_ERROR"},
    {C::MFA_USER_TIMEOUT, 97, "MFA_USER_TIMEOUT"},
    {C::MFA_OTPNOTIFICATION_USER_CANCELED, 98, "MFA_OTPNOTIFICATION_USER_CANCELED"},
    {C::LGW_SYSTEMUSER, 113, "LGW_SYSTEMUSER"},
};

TEST(CLDAPReturnCode, EveryCodeWithItsValueAndBothNames) {
  static_assert(std::size(kAll) == 37);
  EXPECT_EQ(static_cast<int32_t>(C::IETF_ERROR_START), 48) << "an alias of IETF_ERROR_EXPIRED";
  for (const auto& n : kAll) {
    EXPECT_EQ(static_cast<int32_t>(n.code), n.value) << n.name;
    const auto server = cldapReturnCodeName(n.value);
    ASSERT_TRUE(server.has_value()) << n.value;
    EXPECT_EQ(*server, n.name);
    // The client side's list stops short of 83 and names every other code alike.
    const auto client = statusAuthName(n.value);
    if (n.value == 83) {
      EXPECT_FALSE(client.has_value());
    } else {
      ASSERT_TRUE(client.has_value()) << n.value;
      EXPECT_EQ(*client, n.name);
    }
  }
}

TEST(CLDAPReturnCode, ValuesOutsideTheListHaveNoName) {
  std::set<int32_t> listed;
  for (const auto& n : kAll) listed.insert(n.value);
  for (int32_t v = -300; v < 1200; ++v) {
    if (listed.count(v)) continue;
    EXPECT_FALSE(cldapReturnCodeName(v).has_value()) << v;
    EXPECT_FALSE(statusAuthName(v).has_value()) << v;
  }
  for (int32_t v : {INT32_MIN, INT32_MAX, 0x10000}) {
    EXPECT_FALSE(cldapReturnCodeName(v).has_value()) << v;
    EXPECT_FALSE(statusAuthName(v).has_value()) << v;
  }
}

}  // namespace
}  // namespace asx
