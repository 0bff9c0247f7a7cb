#pragma once
// The console's CORS policy: exactly one allowed origin (a setting, empty by
// default: no CORS headers at all), any header and method, credentials
// allowed. The origin sent back is always the configured one, and only to a
// request whose Origin is exactly that; "*" is refused, since credentials
// may not go with it.
#include <httplib.h>

#include <string>

namespace asx {

class CorsPolicy {
 public:
  static constexpr const char* kName = "_myAllowSpecificOrigins";

  // An origin that cannot be allowed with credentials ("*", or not of the
  // form scheme://host[:port]) leaves the policy without an origin; valid() then says why.
  explicit CorsPolicy(std::string allowedOrigin);
  const std::string& allowedOrigin() const { return origin_; }
  const std::string& refusal() const { return refusal_; }

  static bool isPreflight(const httplib::Request& req);
  // Adds the headers for an allowed origin; true when the request's origin is allowed.
  bool apply(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::string origin_;
  std::string refusal_;
};

}  // namespace asx
