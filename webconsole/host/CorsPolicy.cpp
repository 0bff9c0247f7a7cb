/*
 * Checks one configured origin when constructed, then adds CORS headers to answers for requests
 * whose Origin equals it. An origin that fails the form check leaves origin_ empty, and apply()
 * then returns false for every request.
 */
#include "webconsole/host/CorsPolicy.h"

#include <regex>

namespace asx {

CorsPolicy::CorsPolicy(std::string allowedOrigin) {
  if (allowedOrigin.empty()) return;
  static const std::regex form(R"(^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?$)");
  if (!std::regex_match(allowedOrigin, form)) {
    refusal_ = "The CORS origin '" + allowedOrigin + "' is not of the form scheme://host[:port]; CORS is off.";
    return;
  }
  origin_ = std::move(allowedOrigin);
}

bool CorsPolicy::isPreflight(const httplib::Request& req) {
  return req.method == "OPTIONS" && req.has_header("Origin") && req.has_header("Access-Control-Request-Method");
}

bool CorsPolicy::apply(const httplib::Request& req, httplib::Response& res) const {
  // The comparison is byte for byte, so another letter case or an added port does not match. The
  // empty check is needed because a request without an Origin header yields an empty value, which
  // would equal an unset origin_.
  if (origin_.empty() || req.get_header_value("Origin") != origin_) return false;
  res.set_header("Access-Control-Allow-Origin", origin_);
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Vary", "Origin");
  if (isPreflight(req)) {
    // Any method and header: what was asked for is allowed. Header values
    // come back through the library's writer, which refuses line breaks.
    res.set_header("Access-Control-Allow-Methods", req.get_header_value("Access-Control-Request-Method"));
    if (req.has_header("Access-Control-Request-Headers"))
      res.set_header("Access-Control-Allow-Headers", req.get_header_value("Access-Control-Request-Headers"));
    res.set_header("Access-Control-Max-Age", "600");
  }
  return true;
}

}  // namespace asx
