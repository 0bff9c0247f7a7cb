/*
 * Runs a table of request paths through UrlRewrites::apply and compares the results: page paths of
 * the web interface become "/", while API, picture and script paths come back unchanged.
 */
#include "webconsole/host/UrlRewrites.h"

#include <gtest/gtest.h>

namespace asx {
namespace {

TEST(UrlRewritesTest, PagesOfTheWebInterfaceBecomeTheStartDocument) {
  struct Case {
    const char* path;
    const char* result;
  };
  // The match heeds letter case: "/dashboard" becomes "/", "/Dashboard" stays. An empty path stays
  // empty.
  const Case cases[] = {
      {"/dashboard", "/"},      {"/users/42", "/"},        {"/usersettings", "/"}, {"/logs", "/"},
      {"/signIn", "/"},         {"/enrollSignIn", "/"},    {"/mfa-assignment-wizard/2", "/"},
      {"/auth-wizard", "/"},    {"/Dashboard", "/Dashboard"}, {"/Users", "/Users"},
      {"/mgmt/listUsers", "/mgmt/listUsers"}, {"/enroll/enrollSignIn", "/enroll/enrollSignIn"},
      {"/version", "/version"}, {"/pics/OK.png", "/pics/OK.png"}, {"/sse", "/sse"},
      {"/app.js", "/app.js"},   {"/", "/"},                {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlRewrites::apply(c.path), c.result) << c.path;
}

}  // namespace
}  // namespace asx
