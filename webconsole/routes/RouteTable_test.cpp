/*
 * Checks the full API registration, the lookup rules and the frame that post puts around a
 * handler. The first two tests register the real routes through ApiRoutes; the last binds a single
 * handler and calls its endpoint directly, with no server running. Contexts here carry only a log,
 * so the frame's own fallbacks apply where a callback would otherwise be used.
 */
#include "webconsole/routes/RouteTable.h"

#include <gtest/gtest.h>

#include "webconsole/host/SseHub.h"
#include "webconsole/routes/ApiRoutes.h"

namespace asx {
namespace {

using namespace webapi;


// Positions are part of what is pinned: inserting a route in the middle shifts the later indexes
// and fails this test, as does a change in the number of routes. Adding one means updating both.
TEST(RouteTableTest, AllRoutesInTheirOrder) {
  LogDispatcher log;
  SseHub hub(1);
  RouteTable t(RouteTable::Context{&log, {}});
  ApiRoutes::registerAll(t, hub, {});
  const auto& r = t.routes();
  ASSERT_EQ(r.size(), 42u);
  EXPECT_EQ(r[0].method + " " + r[0].path, "GET /sse");
  EXPECT_EQ(r[1].method + " " + r[1].path, "GET /version");
  EXPECT_EQ(r[2].path, "/enroll/enrollSignIn");
  EXPECT_EQ(r[2].requestType, "EnrollSignInRequest");
  EXPECT_EQ(r[2].responseType, "EnrollSignInResponse");
  EXPECT_EQ(r[2].description,
            "Initial enrollment call.Authenticate in the user context.<br>Returns a SessionID for use in further API "
            "calls.");
  EXPECT_EQ(r[11].path, "/mgmt/signIn");
  EXPECT_EQ(r[35].path, "/mgmt/authWizardTestLdapConnection");
  // The request type does not follow the path's name here, so it is checked separately.
  EXPECT_EQ(r[35].requestType, "AuthWizardTestConnectionRequest");
  EXPECT_EQ(r[39].path, "/mgmt/MFAWizardPermissionTest");
  EXPECT_EQ(r[40].path, "/mgmt/updateGroupMembers");
  EXPECT_EQ(r[41].path, "/pics/");
  size_t described = 0;
  // Each comparison adds 0 or 1, giving the number of routes that carry a description.
  for (const auto& x : r) described += !x.description.empty();
  EXPECT_EQ(described, 7u);
}

TEST(RouteTableTest, LookupIgnoresLetterCaseButNotTheMethod) {
  LogDispatcher log;
  SseHub hub(1);
  RouteTable t(RouteTable::Context{&log, {}});
  ApiRoutes::registerAll(t, hub, {});
  EXPECT_TRUE(t.find("POST", "/mgmt/listusers"));
  EXPECT_TRUE(t.find("POST", "/MGMT/LISTUSERS"));
  // The method is part of the lookup key, so a POST route is not found under GET.
  EXPECT_FALSE(t.find("GET", "/mgmt/listUsers"));
  EXPECT_FALSE(t.find("POST", "/mgmt/listUsers/x"));
  EXPECT_TRUE(t.find("GET", "/Pics/OK.png"));
  // A prefix route needs something after its last slash, and no further slash in it; these two
  // lines cover both limits.
  EXPECT_FALSE(t.find("GET", "/pics/"));
  EXPECT_FALSE(t.find("GET", "/pics/a/b.png"));
  EXPECT_TRUE(t.find("GET", "/SSE"));
}

TEST(RouteTableTest, FrameAnswersWithTheMembersOfTheAnswersOwnType) {
  LogDispatcher log;
  RouteTable t(RouteTable::Context{&log, {}});
  std::string seenUser;
  std::optional<std::string> seenBase;
  t.post<SignInRequest, MgmtSignInResponse>("/mgmt/signIn", [&](const SignInRequest& r) -> RouteTable::Answer {
    seenUser = r.user.value_or("");
    seenBase = HandlerFrame::currentBaseUrl();
    // The handler may return a bare error although the route declares MgmtSignInResponse, because
    // Answer holds the common base class.
    if (seenUser == "bad") return RouteTable::answer(WebHelper::setAndLogError(log, RESULT::APX_AUTH, "denied"));
    if (seenUser == "throw") throw Error("boom");
    MgmtSignInResponse ok;
    ok.sessionID = "id-1";
    return RouteTable::answer(std::move(ok));
  });
  // Builds the request by hand and runs the endpoint that find returns; the lower-case path in
  // that lookup differs from the registered one on purpose.
  auto call = [&](const std::string& body, const std::string& host = "console.example:5002") {
    httplib::Request req;
    req.set_header("Host", host);
    req.method = "POST";
    req.path = "/mgmt/signIn";
    req.set_header("Content-Type", "application/json");
    req.body = body;
    httplib::Response res;
    (*t.find("POST", "/mgmt/signin"))(req, res);
    return res;
  };
  auto ok = call(R"({"USER":"alice","password":"p"})");
  EXPECT_EQ(seenUser, "alice") << "names are matched without regard to case";
  EXPECT_EQ(ok.status, 200);
  // The answer's own members come before those of its base, and updateCheckOnlogin is written
  // although the handler did not set it.
  EXPECT_EQ(ok.body, R"({"sessionID":"id-1","updateCheckOnlogin":0,"result":"SUCCESS","errorMessage":""})");
  EXPECT_EQ(seenBase, "http://console.example:5002") << "the base address of the request being answered";
  EXPECT_FALSE(HandlerFrame::currentBaseUrl()) << "and only while it is answered";
  call(R"({"user":"x"})", "evil/path");
  EXPECT_FALSE(seenBase) << "a Host header that is no plain host is not used";
  auto bad = call(R"({"user":"bad"})");
  EXPECT_EQ(bad.status, 200);
  // No sessionID member appears: the object was made as a GenericResponse, and that decides what
  // is written.
  EXPECT_EQ(bad.body, R"({"result":"APX_AUTH","errorMessage":"denied"})");
  auto thrown = call(R"({"user":"throw"})");
  EXPECT_EQ(thrown.status, 200);
  // With no errorHandler in the context the frame uses its fixed text, so "boom" does not reach
  // the caller.
  EXPECT_EQ(thrown.body, R"({"result":"ERROR","errorMessage":"Internal error!"})");
}

}  // namespace
}  // namespace asx
