#include "common/EnvironmentVariables.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace asx {
namespace {

TEST(EnvironmentVariables, ExpandsSetVariablesAndKeepsTheRest) {
  test::ScopedEnv a("ASX_TEST_A", "alpha");
  test::ScopedEnv b("ASX_TEST_B", "%ASX_TEST_A%");
  test::ScopedEnv unset("ASX_TEST_UNSET", "");
  ::unsetenv("ASX_TEST_UNSET");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain/path.log", "plain/path.log"},
      {"%ASX_TEST_A%", "alpha"},
      {"log/%ASX_TEST_A%-%ASX_TEST_A%.log", "log/alpha-alpha.log"},
      {"%ASX_TEST_UNSET%/x", "%ASX_TEST_UNSET%/x"},
      {"%ASX_TEST_UNSET%ASX_TEST_A%", "%ASX_TEST_UNSET%ASX_TEST_A%"},
      {"100%", "100%"},
      {"a%%b", "a%%b"},
      {"%ASX_TEST_A", "%ASX_TEST_A"},
      {"%ASX_TEST_B%", "%ASX_TEST_A%"},  // not expanded twice
  };
  for (const auto& c : cases) EXPECT_EQ(EnvironmentVariables::expand(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace asx
