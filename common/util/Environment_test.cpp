#include "common/util/Environment.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace asx {
namespace {

TEST(Environment, ExpandsSetVariablesAndKeepsOthers) {
  test::ScopedEnv a("ASX_ENV_A", "/opt/a");
  test::ScopedEnv b("ASX_ENV_B", "b%ASX_ENV_A%");
  ::unsetenv("ASX_ENV_UNSET");
  EXPECT_EQ(Environment::ExpandEnvironmentVariables(""), "");
  EXPECT_EQ(Environment::ExpandEnvironmentVariables("plain/path"), "plain/path");
  EXPECT_EQ(Environment::ExpandEnvironmentVariables("%ASX_ENV_A%/am.db"), "/opt/a/am.db");
  EXPECT_EQ(Environment::ExpandEnvironmentVariables("x%ASX_ENV_A%y%ASX_ENV_A%"), "x/opt/ay/opt/a");
  EXPECT_EQ(Environment::ExpandEnvironmentVariables("%ASX_ENV_A%%ASX_ENV_A%"), "/opt/a/opt/a");
  // a value is inserted as it is, never expanded again
  EXPECT_EQ(Environment::ExpandEnvironmentVariables("%ASX_ENV_B%"), "b%ASX_ENV_A%");
  // unset names stay, and their closing sign may open the next reference
  EXPECT_EQ(Environment::ExpandEnvironmentVariables("log/Nax%ASX_ENV_UNSET%.log"), "log/Nax%ASX_ENV_UNSET%.log");
  EXPECT_EQ(Environment::ExpandEnvironmentVariables("%ASX_ENV_UNSET%ASX_ENV_A%"), "%ASX_ENV_UNSET/opt/a");
  EXPECT_EQ(Environment::ExpandEnvironmentVariables("100%"), "100%");
  EXPECT_EQ(Environment::ExpandEnvironmentVariables("%%ASX_ENV_A%"), "%/opt/a");
  EXPECT_EQ(Environment::ExpandEnvironmentVariables("%ASX_ENV_A"), "%ASX_ENV_A");
}

}  // namespace
}  // namespace asx
