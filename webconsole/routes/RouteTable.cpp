/*
 * Keeps the registered routes and finds the endpoint for a method and path, and writes each answer
 * as JSON. Routes live in one vector, while the exact and prefix tables hold indexes into it.
 * Endpoints made by post keep a pointer to the table, and find returns a pointer into the vector;
 * so the table must stay in place, and registration must end before lookups begin.
 */
#include "webconsole/routes/RouteTable.h"

#include <algorithm>

namespace asx {

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

bool RouteTable::isJson(const std::string& contentType) {
  // Parameters are cut off first: "Application/JSON ; charset=utf-8" becomes "application/json". A
  // missing header gives an empty text, which is refused.
  std::string t = lower(contentType.substr(0, contentType.find(';')));
  t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\t'; }), t.end());
  return t == "application/json";
}

RouteTable::Answer RouteTable::notImplemented() const {
  return answer(WebHelper::setAndLogError(log(), webapi::RESULT::ERROR, "Not implemented"));
}

void RouteTable::writeAnswer(const httplib::Request&, httplib::Response& res,
                             const webapi::GenericResponse& answer) const {
  std::string body;
  try {
    // The body is completed before the response is touched, so a failing serializer leaves no
    // half-written answer and a bare error can replace it.
    body = webapi::TalvexJsonSerializerContext::writeAnswer(answer, json::Naming::Http);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log(), e, "Cannot write the answer");
    body = webapi::TalvexJsonSerializerContext::writeAnswer(
        WebHelper::setAndLogError(log(), webapi::RESULT::ERROR, "Internal error!"), json::Naming::Http);
  }
  res.status = 200;
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

void RouteTable::get(const std::string& path, Endpoint endpoint, bool prefix) {
  add(Route{"GET", path, "", "", "", std::move(endpoint)}, prefix);
}

void RouteTable::add(Route route, bool prefix) {
  // The key must be built before the route is moved away.
  const std::string key = route.method + " " + lower(route.path);
  routes_.push_back(std::move(route));
  // Indexes stay valid when the vector grows. For a repeated exact key, emplace keeps the first
  // route.
  if (prefix) prefixes_.emplace_back(key, routes_.size() - 1);
  else exact_.emplace(key, routes_.size() - 1);
}

const RouteTable::Endpoint* RouteTable::find(const std::string& method, const std::string& path) const {
  const std::string key = method + " " + lower(path);
  if (auto it = exact_.find(key); it != exact_.end()) return &routes_[it->second].endpoint;
  for (const auto& [p, i] : prefixes_) {
    // A prefix route takes exactly one further segment ("/pics/{imgName}").
    if (key.size() > p.size() && key.compare(0, p.size(), p) == 0 && key.find('/', p.size()) == std::string::npos)
      return &routes_[i].endpoint;
  }
  return nullptr;
}

}  // namespace asx
