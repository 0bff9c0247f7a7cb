/*
 * Tests the web service client against a local HTTPS stub that plays back prepared answers and
 * records what it receives. The fixture builds a log recorder, a fresh key pair, a test PKI and
 * the stub; a test sets the replies, creates a WebService from config(), calls it, then checks the
 * result, the log lines and the recorded requests. Signatures are checked with the openssl command
 * line, so that tool must be on the path. Replies have to be set before the call that needs them,
 * and several tests measure real elapsed time.
 */
#include "common/cloud/WebService.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "common/util/SystemInfo.h"
#include "tests/support/HttpsStub.h"
#include "tests/support/SilentListener.h"
#include "tests/support/TestPki.h"

namespace asx {
namespace {

using nlohmann::json;

// Log target that keeps every line it is sent. Its level is 7 because the tests look for lines of
// level 7 as well as level 1.
struct Recorder : Log {
  struct Rec {
    int32_t level;
    std::string message;
  };
  std::vector<Rec> got;
  // Held by send(), which several threads may reach at once in the concurrent test. The fixture's
  // search helpers read the list without it, so search only after worker threads have been joined.
  mutable std::mutex lock;
  Recorder() { level = 7; }
  void send(int32_t l, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    std::lock_guard<std::mutex> g(lock);
    got.push_back({l, m});
  }
};

// Access codes shaped like the real ones: Base64 with "+", "/" and "=", which
// the query carries percent-encoded.
const std::string kQueryCode = "q+/QUERYcodeQUERYcodeQUERYcodeQUERYcodeQUERYcodeQUERY==";
// Differs from the query code, so a test can tell from the recorded query which of the two codes a
// call used.
const std::string kRequestCode = "r+/REQUESTcodeREQUESTcodeREQUESTcodeREQUESTcodeREQUES==";
// Written out by hand rather than computed with codeQuery(), so an encoding mistake cannot cancel
// itself out: "+" becomes %2B, "/" becomes %2F and "=" becomes %3D.
const std::string kQueryCodeSent = "q%2B%2FQUERYcodeQUERYcodeQUERYcodeQUERYcodeQUERYcodeQUERY%3D%3D";
const std::string kRequestCodeSent = "r%2B%2FREQUESTcodeREQUESTcodeREQUESTcodeREQUESTcodeREQUES%3D%3D";

// Member order matters here: the stub is constructed from the PKI, so pki must stay declared
// before it. GoogleTest builds a new fixture for each test, so keys, recorded lines and stub
// requests do not carry over.
struct WebServiceTest : ::testing::Test {
  LogDispatcher log;
  // Not owned: the recorder belongs to log once SetUp() has moved it there, and the pointer is
  // valid as long as log keeps it.
  Recorder* rec = nullptr;
  std::shared_ptr<WebServiceEC> keys;
  const test::TestPki& pki = test::TestPki::shared();
  test::HttpsStub stub{pki.serverPem(), pki.serverKey()};
  test::TempDir dir;

  void SetUp() override {
    auto r = std::make_unique<Recorder>();
    // The raw pointer must be taken before the move, since the unique_ptr is empty afterwards.
    rec = r.get();
    log.addTarget(std::move(r));
    keys = std::make_shared<WebServiceEC>(log);
    // Both the signing calls and verifies() depend on this pair, so it has to exist before a test
    // body runs.
    keys->GenerateKeys();
  }
  // Gives a configuration that works against the stub. An empty address selects the stub itself,
  // and the test CA lets its certificate pass; tests change single fields of the returned copy to
  // provoke a failure.
  WebService::Config config(const std::string& address = "") {
    WebService::Config c;
    c.domainName = "corp";
    c.domainUUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    c.address = address.empty() ? stub.address() : address;
    c.version = "7.0.5.21";
    c.requestCode = kRequestCode;
    c.queryCode = kQueryCode;
    c.caFile = pki.caPem();
    return c;
  }
  static json reply(const std::string& body, int status = 200) { return json{{"status", status}, {"body", body}}; }
  // Takes an object that maps each request path to its reply. A test may call it again to change
  // the answers while the stub keeps running, as the outcome table does for each case.
  void replies(const json& j) { stub.setReplies(j.dump()); }
  // Each recorded request is one line of JSON, parsed here into path, query, headers and body. The
  // body is a string that holds JSON of its own, so callers parse it a second time.
  std::vector<json> requests() {
    std::vector<json> out;
    for (const auto& line : stub.requests()) out.push_back(json::parse(line));
    return out;
  }
  // Checks a signature with a tool independent of the client: public key, decoded signature and
  // text go to files, and openssl exits with 0 only on a match. Each call overwrites the same
  // three files, so calls must not overlap.
  bool verifies(const std::string& text, const std::string& signatureBase64) {
    const auto pub = keys->publicKeyDer();
    // The key is binary DER, so the string is built from an iterator pair, which keeps zero bytes
    // that a C string would stop at.
    test::writeFile(dir.file("pub.der"), std::string(pub.begin(), pub.end()));
    const auto sig = ConfigHelper::fromBase64(signatureBase64);
    test::writeFile(dir.file("sig"), std::string(sig.begin(), sig.end()));
    test::writeFile(dir.file("msg"), text);
    return test::run({"openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", dir.file("pub.der"), "-signature",
                      dir.file("sig"), dir.file("msg")})
               .exitCode == 0;
  }
  // rfind with start position 0 can match only at the beginning, which makes this a starts-with
  // test.
  bool logged(int level, const std::string& prefix) {
    for (const auto& r : rec->got)
      if (r.level == level && r.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Searches every level, which makes it fit to prove that a text was never logged.
  bool anyLogContains(const std::string& s) {
    for (const auto& r : rec->got)
      if (r.message.find(s) != std::string::npos) return true;
    return false;
  }
};

// The good path: a version status of 1 is only a notice, so the check goes on to the device list
// and ends connected.
TEST_F(WebServiceTest, ConnectCheckPostsVersionThenSignedDeviceList) {
  replies({{"/api/CheckVersion", reply(R"({"status":1,"statusText":"old but fine"})")},
           {"/api/ListOTPDevices", reply(R"({"status":0,"authDevices":[{"id":"a"},{"id":"b"}]})")}});
  WebService ws(log, keys, config());
  EXPECT_FALSE(ws.connected());
  EXPECT_EQ(ws.lastError(), "");
  ws.connectCheck();
  EXPECT_TRUE(ws.connected()) << ws.lastError();

  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/CheckVersion");
  EXPECT_EQ(reqs[0]["query"], "code=" + kQueryCodeSent);
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json; charset=utf-8");
  EXPECT_FALSE(reqs[0]["headers"].contains("Accept"));
  EXPECT_FALSE(reqs[0]["headers"].contains("Expect"));
  const json cv = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(cv.size(), 17u);
  const std::string host = SystemInfo::hostName();
  // Only the part before the first dot is sent, so "pc1.corp" gives "pc1". Without a dot find()
  // returns npos and substr() keeps the whole name.
  EXPECT_EQ(cv["hostname"], host.substr(0, host.find('.')));
  EXPECT_EQ(cv["apxVersion"], "7.0.5.21");
  EXPECT_TRUE(cv["id"].is_null());

  EXPECT_EQ(reqs[1]["path"], "/api/ListOTPDevices");
  EXPECT_EQ(reqs[1]["query"], "code=" + kQueryCodeSent);
  const json ld = json::parse(reqs[1]["body"].get<std::string>());
  EXPECT_EQ(ld["user"], "");
  EXPECT_TRUE(ld["ignoreCase"].is_number());
  // The signed text is the domain name, the domain UUID and a final "0" joined without separators;
  // the empty user leaves no trace in it.
  EXPECT_TRUE(verifies("corp1b4e28ba-2fa1-11d2-883f-0016d3cca427" "0", ld["signature"]));
  // The counter-check changes just the last digit. It shows that the digit is covered by the
  // signature and that verifies() can say no.
  EXPECT_FALSE(verifies("corp1b4e28ba-2fa1-11d2-883f-0016d3cca427" "1", ld["signature"]));

  EXPECT_TRUE(logged(7, "< resp: status: 1, statusText: old but fine"));
  // An absent statusText is logged as empty, and the devices appear as a count, not as their ids.
  EXPECT_TRUE(logged(7, "< resp: status: 0, statusText: , authDevices: 2"));
  EXPECT_TRUE(logged(7, "listDevicesResponse.status 0  2"));
}

// Each row pairs one answer per endpoint with the expected state. JSON names are case-sensitive:
// {"status":2} demands an update, while {"Status":2} counts as no status at all and the check
// succeeds.
TEST_F(WebServiceTest, ConnectCheckOutcomes) {
  const json ok = reply(R"({"status":0})");
  struct Case {
    const char* name;
    json checkVersion, listDevices;
    bool connected;
    std::string lastError;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"version answer null", reply("null"), ok, false, "checkVersion failed"},
      {"update required", reply(R"({"status":2})"), ok, false, "Updating to the lastest version is required!"},
      {"other version status", reply(R"({"status":5,"statusText":"domain locked"})"), ok, false,
       "Web service communication error: domain locked"},
      {"version HTTP 500", reply("oops", 500), ok, false,
       "Web service communication error: Response status code does not indicate success: 500."},
      {"version not JSON", reply("<html>"), ok, false, "Web service communication error: *"},
      {"version status as string", reply(R"({"status":"0"})"), ok, false, "Web service communication error: *"},
      {"capital Status is unknown", reply(R"({"Status":2})"), ok, true, ""},
      {"device list null", ok, reply("null"), false, "listDevices failed"},
      {"device list refused", ok, reply(R"({"status":3,"statusText":"bad signature"})"), false,
       "Web service communication error: bad signature"},
      {"device list HTTP 404", ok, reply("", 404), false,
       "Web service communication error: Response status code does not indicate success: 404."},
  };
  for (const auto& c : cases) {
    replies({{"/api/CheckVersion", c.checkVersion}, {"/api/ListOTPDevices", c.listDevices}});
    // A new client per row, so neither the connected flag nor the last error of the previous row
    // can leak into this one.
    WebService ws(log, keys, config());
    ws.connectCheck();
    EXPECT_EQ(ws.connected(), c.connected) << c.name;
    // The star marks messages whose tail comes from the JSON parser and is not pinned down. It is
    // cut off before the comparison, and rfind returns 0 when the rest is a prefix.
    if (!c.lastError.empty() && c.lastError.back() == '*')
      EXPECT_EQ(ws.lastError().rfind(c.lastError.substr(0, c.lastError.size() - 1), 0), 0u)
          << c.name << ": " << ws.lastError();
    else
      EXPECT_EQ(ws.lastError(), c.lastError) << c.name;
  }
  EXPECT_TRUE(logged(1, "checkVersion: "));
  EXPECT_TRUE(logged(1, "listDevices: "));
  // By now the rows have logged HTTP errors and parse failures too, and the code must appear in
  // none of those lines, neither raw nor percent-encoded.
  EXPECT_FALSE(anyLogContains(kQueryCode));
  EXPECT_FALSE(anyLogContains(kQueryCodeSent));
}

// checkVersion() and listDevices() do not throw on a failed exchange; they return a record whose
// status and text describe it. The failure status differs: 9 for the version, 1 for the device
// list. "[]" is valid JSON but not the object the device list needs.
TEST_F(WebServiceTest, FailedExchangesBecomeAnswerRecords) {
  replies({{"/api/CheckVersion", reply("x", 503)}, {"/api/ListOTPDevices", reply("[]")}});
  WebService ws(log, keys, config());
  const auto v = ws.checkVersion(ws.config());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 9);
  EXPECT_EQ(v->statusText, "Response status code does not indicate success: 503.");
  const auto l = ws.listDevices(ws.config(), "user1", 1);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status, 1);
  EXPECT_FALSE(l->statusText->empty());
  EXPECT_EQ(ws.lastError(), *l->statusText);
  EXPECT_TRUE(logged(7, "> user: 'user1'"));
}

TEST_F(WebServiceTest, UnreachableServiceFailsTheCheck) {
  // Relies on nothing listening at the port just found free, so the connection is refused.
  WebService ws(log, keys, config("127.0.0.1:" + std::to_string(test::freeTcpPort())));
  ws.connectCheck();
  EXPECT_FALSE(ws.connected());
  EXPECT_EQ(ws.lastError().rfind("Web service communication error: ", 0), 0u);
  // The innermost cause, not the wrapper, reaches the text.
  EXPECT_EQ(ws.lastError().find("An error occurred while sending the request."), std::string::npos) << ws.lastError();
  // postRequest() throws the general wrapper and nests the cause inside it, whereas connectCheck()
  // above reports the cause alone.
  try {
    ws.postRequest("https://" + ws.config().address + "/api/CheckVersion?code=x", "{}");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "An error occurred while sending the request.");
    EXPECT_NE(WebService::getInnerestExceptionMessage(e), e.what());
  }
}

// Every rejected certificate must surface as the failure record with status 9, not as an answer
// from the server.
TEST_F(WebServiceTest, ServerCertificateIsChecked) {
  replies({{"/api/CheckVersion", reply(R"({"status":0})")}});
  struct Case {
    const char* name;
    std::string caFile;
    bool wrongName;
  } cases[] = {{"system store does not know the test CA", "", false},
               {"foreign CA", pki.foreignCaPem(), false},
               {"certificate for another name", pki.caPem(), true}};
  // The third row trusts the right CA, so the name is the only thing left to reject the
  // connection.
  test::HttpsStub other(pki.clientPem(), pki.clientKey());  // CN=client1, no localhost name
  for (const auto& c : cases) {
    auto cfg = config(c.wrongName ? other.address() : "");
    cfg.caFile = c.caFile;
    WebService ws(log, keys, cfg);
    const auto v = ws.checkVersion(cfg);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->status, 9) << c.name << ": " << v->statusText.value_or("");
  }
  // Control run: with the right CA and name the same reply gets through, so the failures above
  // come from the certificate check and not from the setup.
  WebService good(log, keys, config());
  EXPECT_EQ(good.checkVersion(good.config())->status, 0);
}

TEST_F(WebServiceTest, SlowServiceTimesOut) {
  replies({{"/api/CheckVersion", json{{"status", 200}, {"body", R"({"status":0})"}, {"delayMs", 3000}}}});
  auto cfg = config();
  // Far below the 3000 ms the stub waits. The bound of 2500 ms leaves room for a slow machine yet
  // still proves that the call did not wait for the answer.
  cfg.timeoutMs = 500;
  WebService ws(log, keys, cfg);
  const auto start = std::chrono::steady_clock::now();
  const auto v = ws.checkVersion(cfg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 9);
  EXPECT_EQ(v->statusText, "The connection timed out.");
  EXPECT_EQ(WebService::Config{}.timeoutMs, 30000);
}

// Unencoded, "&" would start a new parameter and "#" would end the query, so the service would see
// a shortened code. An empty code still yields the parameter name.
TEST_F(WebServiceTest, AccessCodesArePercentEncoded) {
  struct Case {
    std::string code, sent;
  } cases[] = {{"abc", "?code=abc"},
               {"a+b/c==", "?code=a%2Bb%2Fc%3D%3D"},
               {"x&y=z#w", "?code=x%26y%3Dz%23w"},
               {"", "?code="}};
  for (const auto& c : cases) EXPECT_EQ(WebService::codeQuery(c.code), c.sent) << c.code;
}

// Whatever stage the peer stops at, the call ends by the caller's deadline
// (the configured 30 seconds being far away) and says it timed out.
TEST_F(WebServiceTest, DeadlineBoundsEveryStageOfTheExchange) {
  replies({{"/api/slow", json{{"status", 200}, {"body", "late"}, {"delayMs", 5000}}}});
  test::SilentListener silent;
  test::SilentListener dripping(std::chrono::milliseconds(100));
  struct Case {
    const char* what;
    std::string address;
  } cases[] = {{"no TLS handshake", "127.0.0.1:" + std::to_string(silent.port())},
               {"handshake never completes", "127.0.0.1:" + std::to_string(dripping.port())},
               {"no answer to the request", stub.address()}};
  // One client serves all three rows, so a timed-out exchange must leave it usable for the next.
  WebService ws(log, keys, config());
  ASSERT_EQ(ws.config().timeoutMs, 30000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    try {
      ws.postRequest("https://" + c.address + "/api/slow", "{}", start + std::chrono::milliseconds(600));
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "The connection timed out.");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the call waited for its 600 ms deadline, with 50 ms of slack,
    // rather than failing early for another reason.
    EXPECT_GT(took, std::chrono::milliseconds(550));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
  }
  // The connection check as a whole keeps to one deadline.
  WebService hanging(log, keys, config(cases[0].address));
  const auto start = std::chrono::steady_clock::now();
  // The deadline is a point in time, not a duration, so it does not start afresh with a later step
  // of the check.
  hanging.connectCheck(start + std::chrono::milliseconds(600));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(hanging.connected());
  EXPECT_EQ(hanging.lastError(), "Web service communication error: The connection timed out.");
}

TEST_F(WebServiceTest, NoTimeLeftSendsNothing) {
  replies({{"/api/OTPRequest", reply("0;;a;b;c")}});
  WebService ws(log, keys, config());
  // The inner try checks the text and rethrows, because EXPECT_THROW itself sees only the type.
  EXPECT_THROW(
      {
        try {
          ws.authenticatorRequestOTP(stub.address(), "u", "user1", "WS1", "corp", "d", "0", 28000,
                                     std::chrono::steady_clock::now());
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "The connection timed out.");
          throw;
        }
      },
      Error);
  // An expired deadline must be noticed before anything goes out; the stub would have recorded the
  // request even if the caller had given up on it.
  EXPECT_TRUE(requests().empty());
  // A deadline further away than the configured limit leaves that limit.
  EXPECT_EQ(ws.authenticatorRequestOTP(stub.address(), "u", "user1", "WS1", "corp", "d", "0", 28000,
                                       std::chrono::steady_clock::now() + std::chrono::hours(1)),
            "0;;a;b;c");
}

// The limit is inclusive: 1048576 bytes are returned whole, while 1048577 bytes raise the general
// error with the size message nested in it.
TEST_F(WebServiceTest, OverlongAnswerFailsTheExchange) {
  replies({{"/api/big", reply(std::string(WebService::kMaxAnswerBytes + 1, 'x'))},
           {"/api/fits", reply(std::string(WebService::kMaxAnswerBytes, 'y'))}});
  WebService ws(log, keys, config());
  try {
    ws.postRequest("https://" + stub.address() + "/api/big", "{}");
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "An error occurred while sending the request.");
    EXPECT_EQ(WebService::getInnerestExceptionMessage(e), "The answer is longer than 1048576 bytes.");
  }
  EXPECT_EQ(ws.postRequest("https://" + stub.address() + "/api/fits", "{}").size(), WebService::kMaxAnswerBytes);
}

TEST_F(WebServiceTest, OtpRequestIsSignedAndAnswerReturnedUnchanged) {
  replies({{"/api/OTPRequest", reply("0;;ZW5j;cGs=;aXY=", 200)}});
  int64_t now = 179;
  // The clock is injected and captures now by reference, so assigning now moves time for the
  // existing client.
  WebService ws(log, keys, config(), [&] { return now; });
  const std::string addr = stub.address();
  EXPECT_EQ(ws.authenticatorRequestOTP(addr, "uuid-1", "user1", "WS1", "corp", "dom-uuid", "0", 28000),
            "0;;ZW5j;cGs=;aXY=");
  now = 180;
  ws.authenticatorRequestOTP(addr, "uuid-2", "user1", "WS1", "corp", "dom-uuid", "1", 28000);

  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/OTPRequest");
  EXPECT_EQ(reqs[0]["query"], "code=" + kRequestCodeSent);
  const json a = json::parse(reqs[0]["body"].get<std::string>());
  const json b = json::parse(reqs[1]["body"].get<std::string>());
  EXPECT_EQ(a["timeout"], "28000");
  // The timestamp is the clock divided by 60 and rounded down: 179 gives 2, and 180 gives 3.
  EXPECT_EQ(a["timestamp"], "2");
  EXPECT_EQ(b["timestamp"], "3");
  EXPECT_EQ(a["ws"], addr);
  EXPECT_EQ(a["syncUUID"], "uuid-1");
  EXPECT_EQ(b["isEnrollment"], "1");
  // Fields are signed in a fixed order without separators: user, domain, domain UUID, workstation,
  // sync UUID, enrollment flag, timestamp, timeout and address. Here "uuid-1", "0", "2" and
  // "28000" run together as "uuid-10228000".
  EXPECT_TRUE(verifies("user1corpdom-uuidWS1uuid-10228000" + addr, a["signature"]));
  EXPECT_TRUE(verifies("user1corpdom-uuidWS1uuid-21328000" + addr, b["signature"]));

  replies({{"/api/OTPRequest", reply("down", 502)}});
  // Unlike the version and device calls, this one throws on an error status, so its callers have
  // to catch.
  EXPECT_THROW(ws.authenticatorRequestOTP(addr, "u", "user1", "WS1", "corp", "d", "0", 1000), Error);
}

TEST_F(WebServiceTest, AnswerCharsetIsHonoured) {
  replies({{"/api/a", json{{"status", 200}, {"body", "caf\u00e9"}, {"encoding", "latin-1"},
                           {"contentType", "text/plain; charset=ISO-8859-1"}}},
           {"/api/b", json{{"status", 204}, {"body", ""}}},
           {"/api/c", json{{"status", 200}, {"body", "caf\u00e9"}, {"contentType", "text/plain"}}}});
  WebService ws(log, keys, config());
  // The single Latin-1 byte E9 is converted and comes back as the two UTF-8 bytes C3 A9. In the
  // third reply no charset is named, and the text is taken as UTF-8.
  EXPECT_EQ(ws.postRequest("https://" + stub.address() + "/api/a", "{}"), "caf\xC3\xA9");
  // Success is not limited to 200: a 204 without a body gives an empty string instead of an error.
  EXPECT_EQ(ws.postRequest("https://" + stub.address() + "/api/b", "{}"), "");
  EXPECT_EQ(ws.postRequest("https://" + stub.address() + "/api/c", "{}"), "caf\xC3\xA9");
  // Only https is spoken.
  EXPECT_THROW(ws.postRequest("http://" + stub.address() + "/api/c", "{}"), Error);
}

TEST_F(WebServiceTest, ConcurrentChecksShareTheClient) {
  replies({{"/api/CheckVersion", reply(R"({"status":0})")}, {"/api/ListOTPDevices", reply(R"({"status":0})")}});
  WebService ws(log, keys, config());
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { ws.connectCheck(); });
  // All threads must end before the state and the requests are read. Six checks of two requests
  // each make 12.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ws.connected());
  EXPECT_EQ(requests().size(), 12u);
}

// throw_with_nested captures the exception being handled, so each layer has to be thrown inside a
// catch block. The search follows the chain to its end; an error with nothing nested returns its
// own text, even when that is empty.
TEST(WebServiceErrors, InnermostMessage) {
  try {
    try {
      try {
        throw Error("root cause");
      } catch (...) {
        std::throw_with_nested(Error("middle"));
      }
    } catch (...) {
      std::throw_with_nested(Error("outer"));
    }
  } catch (const Error& e) {
    EXPECT_EQ(WebService::getInnerestExceptionMessage(e), "root cause");
  }
  EXPECT_EQ(WebService::getInnerestExceptionMessage(Error("alone")), "alone");
  EXPECT_EQ(WebService::getInnerestExceptionMessage(Error("")), "");
}

}  // namespace
}  // namespace asx
