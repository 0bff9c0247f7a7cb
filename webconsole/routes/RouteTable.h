#pragma once
// The routes of the web API and the frame every call goes through.
//
// How a route is bound: one line in ApiRoutes.cpp,
//   t.post<ListUsersRequest, ListUsersResponse>("/mgmt/listUsers", handleListUsers);
// with the handler taking the typed request (webapi/) and returning its answer:
//   RouteTable::Answer handleListUsers(const ListUsersRequest& request);
// The answer is the declared response type, or a bare GenericResponse for an
// error (WebHelper::setAndLogError); it is written with the members of the
// type it was made as. Operations that need a session check it themselves
// from the request's sessionID. The frame refuses a body that is not JSON
// (415) or cannot be read as the request type (400), logs the request and
// the answer with their secrets masked, and answers HTTP 200.
//
// Paths are matched without regard to case.
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log/Log.h"
#include "webapi/TalvexJsonSerializerContext.h"
#include "webconsole/host/WebHost.h"
#include "webconsole/routes/HandlerFrame.h"
#include "webconsole/routes/WebHelper.h"

namespace asx {

class RouteTable {
 public:
  using Answer = std::unique_ptr<webapi::GenericResponse>;
  using Endpoint = WebHost::Endpoint;

  struct Route {
    std::string method;
    std::string path;  // as registered; "/pics/" is a prefix route
    std::string requestType;
    std::string responseType;
    std::string description;  // documentation only, never sent
    Endpoint endpoint;
  };

  // What the frame needs beyond the request: the console's log, and where
  // the base address of each API request goes (Talvex.baseUrl).
  struct Context {
    const LogDispatcher* log = nullptr;
    std::function<void(const std::string&)> setBaseUrl;
    // The failure net around a handler (Talvex.errorHandler); handlers catch their own.
    std::function<webapi::GenericResponse(const std::exception&, const std::string&)> errorHandler;
  };

  explicit RouteTable(Context context) : context_(std::move(context)) {}

  template <class Req, class Resp>
  void post(const std::string& path, std::function<Answer(const Req&)> operation, std::string description = "");
  void get(const std::string& path, Endpoint endpoint, bool prefix = false);

  // The endpoint of a method and path, or null.
  const Endpoint* find(const std::string& method, const std::string& path) const;
  const std::vector<Route>& routes() const { return routes_; }

  // An answer object of the declared type.
  template <class Resp>
  static Answer answer(Resp response) {
    return std::make_unique<Resp>(std::move(response));
  }
  // The answer of a route whose operation is not built yet.
  Answer notImplemented() const;
  const LogDispatcher& log() const { return *context_.log; }

 private:
  static bool isJson(const std::string& contentType);
  void writeAnswer(const httplib::Request& req, httplib::Response& res, const webapi::GenericResponse& answer) const;
  void add(Route route, bool prefix);

  Context context_;
  std::vector<Route> routes_;
  std::unordered_map<std::string, size_t> exact_;  // "METHOD lower-case-path" -> index
  std::vector<std::pair<std::string, size_t>> prefixes_;
};

template <class Req, class Resp>
void RouteTable::post(const std::string& path, std::function<Answer(const Req&)> operation, std::string description) {
  Endpoint e = [this, operation = std::move(operation)](const httplib::Request& req, httplib::Response& res) {
    if (!isJson(req.get_header_value("Content-Type"))) {
      res.status = 415;
      return;
    }
    Req request{};
    try {
      if (req.body.empty()) throw FormatError("empty body");
      request = webapi::TalvexJsonSerializerContext::read<Req>(req.body, json::Naming::Http);
    } catch (const std::exception&) {
      res.status = 400;
      return;
    }
    if (auto base = HandlerFrame::baseUrlOf(req); base && context_.setBaseUrl) context_.setBaseUrl(*base);
    HandlerFrame::dumpRequest(log(), req, request);
    Answer a;
    try {
      a = operation(request);
    } catch (const std::exception& ex) {
      a = answer(context_.errorHandler ? context_.errorHandler(ex, "")
                                        : WebHelper::setAndLogError(log(), webapi::RESULT::ERROR, "Internal error!"));
    }
    if (!a) a = answer(WebHelper::setAndLogError(log(), webapi::RESULT::ERROR, "Internal error!"));
    HandlerFrame::dumpResult(log(), *a);
    writeAnswer(req, res, *a);
  };
  add(Route{"POST", path, std::string(webapi::TalvexJsonTypeName<Req>::value),
            std::string(webapi::TalvexJsonTypeName<Resp>::value), std::move(description), std::move(e)},
      false);
}

}  // namespace asx
