#pragma once
// Every route of the console in registration order: GET "/sse", GET
// "/version", the POST routes of "/enroll/" and "/mgmt/", GET "/pics/{imgName}".
// Each POST route's handler is a function handle<LastSegment> in ApiRoutes.cpp.
#include <functional>
#include <string>

#include "webconsole/routes/RouteTable.h"

namespace asx {

class SseHub;

struct ApiRoutes {
  // Whether a management session ID is valid (and counts as its use); the
  // event stream opens only for one. Until the sessions exist, none is.
  using SessionCheck = std::function<bool(const std::string& sessionID)>;

  static void registerAll(RouteTable& table, SseHub& sse, SessionCheck sessionCheck);
};

}  // namespace asx
