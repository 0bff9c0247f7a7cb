#pragma once
// The client-side pages of the web interface: a path that begins (after its
// "/", case-sensitively) with one of the 18 page names is served the start
// document "/"; the query string stays with the request.
#include <array>
#include <string>
#include <string_view>

namespace asx {

class UrlRewrites {
 public:
  static constexpr std::array<std::string_view, 18> kPatterns = {
      "signIn", "logoff",  "enrollSignIn", "dashboard",   "users",        "groups",
      "apps",   "reports", "logs",         "settings",    "update",       "account",
      "userDetails", "groupDetails", "auth-wizard", "authtest", "mfa-wizard", "mfa-assignment-wizard"};

  // "/" for a rewritten path, the path itself otherwise.
  static std::string apply(const std::string& path);
};

}  // namespace asx
