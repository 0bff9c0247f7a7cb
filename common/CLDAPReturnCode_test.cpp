#include "common/CLDAPReturnCode.h"

#include <gtest/gtest.h>

#include "common/StatusAuth.h"

namespace asx {
namespace {

TEST(CLDAPReturnCode, ServerAndClientNames) {
  struct Case {
    int32_t value;
    const char* server;  // nullptr: no name
    const char* client;
  } cases[] = {
      {0, "SUCCESS", "SUCCESS"},
      {24, "OTP_REQUIRED", "OTP_REQUIRED"},
      {48, "IETF_ERROR_EXPIRED", "IETF_ERROR_EXPIRED"},
      {82, "ADS_ACCOUNT_IS_DISABLED", "ADS_ACCOUNT_IS_DISABLED"},
      {83, "ADS_ERROR_PWD_EXPIRED", nullptr},  // the client side's list stops short of it
      {113, "LGW_SYSTEMUSER", "LGW_SYSTEMUSER"},
      {25, nullptr, nullptr},
      {-1, nullptr, nullptr},
      {1000, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto s = cldapReturnCodeName(c.value);
    const auto k = statusAuthName(c.value);
    if (c.server) {
      ASSERT_TRUE(s.has_value()) << c.value;
      EXPECT_EQ(*s, c.server);
    } else {
      EXPECT_FALSE(s.has_value()) << c.value;
    }
    if (c.client) {
      ASSERT_TRUE(k.has_value()) << c.value;
      EXPECT_EQ(*k, c.client);
    } else {
      EXPECT_FALSE(k.has_value()) << c.value;
    }
  }
}

TEST(CLDAPReturnCode, ClientEnumIsTheSameList) {
  static_assert(std::is_same_v<StatusAuth, CLDAPReturnCode>);
  EXPECT_EQ(static_cast<int32_t>(StatusAuth::IETF_ERROR_START), 48);
  EXPECT_EQ(static_cast<int32_t>(CLDAPReturnCode::MFA_OTPNOTIFICATION_USER_CANCELED), 98);
  // Every named value below 200 has the same name on both sides, 83 excepted.
  for (int32_t v = 0; v < 200; ++v) {
    if (v == 83) continue;
    EXPECT_EQ(cldapReturnCodeName(v), statusAuthName(v)) << v;
  }
}

}  // namespace
}  // namespace asx
