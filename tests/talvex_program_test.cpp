// The Talvex program as a process: start-up in order, its last-error file,
// the orderly stop by each signal, start-up failures, and its web host as
// curl sees it (the headers, the pictures, traversal, CORS, HTTPS, limits).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string talvex() { return binaryDir() + "/talvex/Talvex"; }

// A working folder with the stub web root and a configuration whose
// listeners are on free ports of 127.0.0.1; everything else is the default.
struct Installation {
  TempDir dir;
  int http = freeTcpPort();
  int https = freeTcpPort();
  // Only the listeners and the log level are set: every other value is the
  // default (a folder without any configuration would listen on the fixed
  // default ports; ConfigTest covers the file's creation).
  explicit Installation(const std::string& webMgmtKeys = "", const std::string& logKeys = "logLevel=0x7\n") {
    std::filesystem::create_directories(dir.file("wwwroot"));
    std::filesystem::copy_file(sourceDir() + "/webconsole/wwwroot/index.html", dir.file("wwwroot/index.html"));
    std::filesystem::create_directories(dir.file("conf"));
    writeFile(dir.file("conf/asxprofiles.conf"),
              configText({{"ASXProfile 501\\WebMgmt", "listenerPortHTTP=" + std::to_string(http) +
                                                          "\nlistenerPortHTTPS=" + std::to_string(https) +
                                                          "\nlistenerBindAddress=\"127.0.0.1\"\n" + webMgmtKeys},
                          {"ASXProfile 501\\WebMgmt\\Log", logKeys}}));
  }
  std::string env() const { return "ASX70_ROOT=" + dir.path(); }
  std::string log() const { return dir.file("log/Talvex.log"); }
  std::string lastError() const { return readFile(dir.file("WebMgmtLastError.txt")); }
  std::string withCertificate() const {
    const TestPki& pki = TestPki::shared();
    return "listenerPkcs12Name=\"" + pki.serverP12() + "\"\nlistenerPkcs12Password=\"" + pki.password() + "\"\n";
  }
};

int blockPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return -1;
  return fd;
}

TEST(TalvexProgram, StartsInOrderAndStopsOnEachSignal) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    Installation inst;
    writeFile(inst.dir.file("WebMgmtLastError.txt"), "old failure");
    ChildProcess p({talvex()}, {inst.env()}, inst.dir.file("out.txt"));
    ASSERT_TRUE(waitForText(inst.log(), "Startup succeeded")) << readFile(inst.log()) << p.output();
    ASSERT_TRUE(waitForText(inst.log(), "No LDAP server configured!"));
    ASSERT_TRUE(waitForText(inst.log(), "Startup successful"));
    EXPECT_EQ(inst.lastError(), "");
    const std::string log = readFile(inst.log());
    std::string expectedOrder;
    for (const char* line : {"Talvex Build 7.0.5.21", "MFAWebServiceAddress: 'mfa.asx70.example', "
                             "OTPWebServiceDomainName: '', OTPWebServiceDomainUUID: ''",
                             "enableMFA: 0x40000000, enableProxyLogon: 0, accountMgmtSource: 'disabled'",
                             "Config read done.", "Web server URLs: http://localhost:", "Web Management started.",
                             "Linux signal handler installed.", "Startup succeeded"}) {
      EXPECT_THAT(log, HasSubstr(line));
      expectedOrder += std::string("[\\s\\S]*") + std::regex_replace(line, std::regex(R"([.*+?()\[\]{}|^$\\])"), R"(\$&)");
    }
    EXPECT_TRUE(std::regex_search(log, std::regex(expectedOrder))) << log;
    EXPECT_THAT(log, HasSubstr("Web server URLs: http://localhost:" + std::to_string(inst.http) +
                               "/ https://localhost:" + std::to_string(inst.https) + "/"));
    EXPECT_TRUE(waitForText(inst.log(), "Cannot start HTTPS listener because the PKCS12 file does not exist."));
    EXPECT_THAT(log, HasSubstr("Connecting to LDAP..."));

    p.signal(sig);
    auto e = p.wait(10000ms);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->signaled);
    EXPECT_EQ(e->code, 0);
    const std::string after = readFile(inst.log());
    const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGQUIT";
    EXPECT_TRUE(std::regex_search(after, std::regex("Received " + name +
                                                    "\n.*Preparing shutdown...\n.*Shutdown succeeded, wait "
                                                    "finished: True\n.*Service exiting.\n")))
        << after;
  }
}

TEST(TalvexProgram, StartFailuresEndWithCodeOneAndTheirText) {
  {
    Installation inst;
    writeFile(inst.dir.file("conf/asxprofiles.conf"), "[HKLM\\SOFTWARE\\Pellarin\\A\\B]\nx=1\n");
    ChildProcess p({talvex()}, {inst.env()}, inst.dir.file("out.txt"));
    auto e = p.wait(10000ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 1);
    EXPECT_THAT(inst.lastError(),
                HasSubstr("Startup failed: Config error: Error loading the configuration: "));
    EXPECT_THAT(p.output(), HasSubstr("Startup failed: "));  // no log file yet: standard error is the trace
  }
  {
    Installation inst;
    const int busy = blockPort(inst.http);
    ASSERT_GE(busy, 0);
    ChildProcess p({talvex()}, {inst.env()}, inst.dir.file("out.txt"));
    auto e = p.wait(10000ms);
    ::close(busy);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 1);
    EXPECT_EQ(inst.lastError(),
              "Startup failed: Cannot listen on 127.0.0.1:" + std::to_string(inst.http) + ": Address already in use");
    EXPECT_THAT(readFile(inst.log()), HasSubstr("Startup failed: asx::Error: Cannot listen on"));
  }
  {
    Installation inst("listenerPkcs12Name=\"" + TestPki::shared().serverP12() + "\"\nlistenerPkcs12Password=\"wrong\"\n");
    ChildProcess p({talvex()}, {inst.env()}, inst.dir.file("out.txt"));
    auto e = p.wait(10000ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 1);
    EXPECT_THAT(inst.lastError(), HasSubstr("Startup failed: Cannot open the HTTPS certificate '"));
  }
}

TEST(TalvexProgram, DebugMarkerWaitsForEverAndTouchesNothing) {
  Installation inst;
  writeFile(inst.dir.file("debugweb"), "");
  ChildProcess p({talvex()}, {inst.env()}, inst.dir.file("out.txt"));
  EXPECT_TRUE(waitForText(inst.dir.file("out.txt"), "Waiting for debugger..."));
  EXPECT_FALSE(p.wait(300ms));
  EXPECT_FALSE(std::filesystem::exists(inst.log()));
  EXPECT_FALSE(std::filesystem::exists(inst.dir.file("WebMgmtLastError.txt")));
  EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(inst.http) + "/version"}).out, "000");
}

TEST(TalvexProgram, RestartServiceArgumentOnlyReports) {
  TempDir t;
  RunResult r = run({talvex(), "restartService"}, {"ASX70_ROOT=" + t.path()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("Error restarting service: "));
  EXPECT_FALSE(std::filesystem::exists(t.file("WebMgmtLastError.txt")));
}

// One curl call: status, headers and body as curl -i prints them.
struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
  std::string header(const std::string& name) const {
    std::smatch m;
    if (std::regex_search(headers, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return m[1];
    return "";
  }
};

Answer curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "-i", "--path-as-is", "--max-time", "20"});
  RunResult r = run(args);
  Answer a;
  const size_t end = r.out.rfind("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.headers = "\r\n" + r.out.substr(0, end + 2);
  a.body = r.out.substr(end + 4);
  std::smatch m;
  const std::string head = r.out.substr(0, end);
  if (std::regex_search(head, m, std::regex(R"(HTTP/1\.1 (\d{3}))"))) a.status = std::stoi(m[1]);
  return a;
}

class TalvexOverCurl : public ::testing::Test {
 protected:
  void start(const std::string& keys) {
    inst_ = std::make_unique<Installation>(inst0_.withCertificate() + keys);
    std::filesystem::create_directories(inst_->dir.file("conf"));
    writeFile(inst_->dir.file("secret.txt"), "SECRET");
    p_ = std::make_unique<ChildProcess>(std::vector<std::string>{talvex()}, std::vector<std::string>{inst_->env()},
                                        inst_->dir.file("out.txt"));
    ASSERT_TRUE(waitForText(inst_->log(), "Startup successful")) << p_->output();
    // The listeners open on the host thread: wait until they answer.
    for (int i = 0; i < 300 && curl({url("/version")}).status != 200; ++i) std::this_thread::sleep_for(50ms);
  }
  void TearDown() override {
    if (p_) {
      p_->signal(SIGTERM);
      p_->wait(10000ms);
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(inst_->http) + path; }

  Installation inst0_;  // only for the certificate text
  std::unique_ptr<Installation> inst_;
  std::unique_ptr<ChildProcess> p_;
};

TEST_F(TalvexOverCurl, TheTableOfAnswers) {
  start("");
  struct Case {
    std::string path;
    int status;
    std::string cacheControl;
    std::string contentType;
    std::string bodyStart;
  };
  const Case cases[] = {
      {"/version", 200, "no-cache, no-store", "application/json; charset=utf-8", "\"version\""},
      {"/dashboard", 200, "no-cache, no-store, must-revalidate", "text/html", "<!DOCTYPE html>"},
      {"/users/42", 200, "no-cache, no-store, must-revalidate", "text/html", "<!DOCTYPE html>"},
      {"/Dashboard", 404, "no-cache, no-store", "", ""},
      {"/pics/TOTP_OK.png", 200, "public,max-age=86400", "image/png", "\x89PNG"},
      {"/pics/mfa-mgmt-100x100.jpg", 200, "public,max-age=86400", "image/jpeg", "\xff\xd8\xff"},
      {"/pics/nope.png", 404, "public,max-age=86400", "", ""},
      {"/../secret.txt", 404, "no-cache, no-store", "", ""},
      {"/%2e%2e/secret.txt", 404, "no-cache, no-store", "", ""},
      {"/%2e%2e%2fsecret.txt", 404, "no-cache, no-store", "", ""},
      {"/..%5csecret.txt", 404, "no-cache, no-store", "", ""},
      {"/users/..%2f..%2fsecret.txt", 200, "no-cache, no-store, must-revalidate", "text/html", "<!DOCTYPE html>"},
  };
  for (const auto& c : cases) {
    const Answer a = curl({url(c.path)});
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.header("Cache-Control"), c.cacheControl) << c.path;
    EXPECT_EQ(a.header("Pragma"), "no-cache") << c.path;
    if (!c.contentType.empty()) {
      EXPECT_EQ(a.header("Content-Type"), c.contentType) << c.path;
    }
    EXPECT_EQ(a.body.substr(0, c.bodyStart.size()), c.bodyStart) << c.path;
    EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << c.path;
  }

  // HTTPS with the console's certificate, checked against the CA.
  const Answer tls = curl({"--cacert", TestPki::shared().caPem(),
                           "https://localhost:" + std::to_string(inst_->https) + "/version"});
  EXPECT_EQ(tls.status, 200);
  EXPECT_EQ(tls.body, "\"version\"");

  // Bodies: too large, wrong type, broken JSON, and a readable one.
  writeFile(inst_->dir.file("big.json"), std::string(2 << 20, ' '));
  const std::string json = "Content-Type: application/json";
  EXPECT_EQ(curl({"-H", json, "--data-binary", "@" + inst_->dir.file("big.json"), url("/mgmt/signIn")}).status, 413);
  EXPECT_EQ(curl({"-H", "Content-Type: text/plain", "-d", "{}", url("/mgmt/signIn")}).status, 415);
  const Answer broken = curl({"-H", json, "-d", "{\"user\":", url("/mgmt/signIn")});
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "");
  const Answer signIn = curl({"-H", json, "-d", "{\"user\":\"alice\",\"password\":\"Passw0rd!\"}", url("/MGMT/SignIn")});
  EXPECT_EQ(signIn.status, 200);
  EXPECT_EQ(signIn.body, "{\"result\":\"APX\",\"errorMessage\":\"authType not set!\"}");
  const std::string log = readFile(inst_->log());
  EXPECT_THAT(log, HasSubstr("> Request for '/MGMT/SignIn', ContentType: application/json, ContentLength: 39"));
  EXPECT_THAT(log, HasSubstr("password=???"));
  EXPECT_EQ(log.find("Passw0rd!"), std::string::npos);

  // Without the origin setting a preflight gets no CORS header at all.
  const Answer pre = curl({"-X", "OPTIONS", "-H", "Origin: http://localhost:4200", "-H",
                           "Access-Control-Request-Method: POST", url("/mgmt/signIn")});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.find("Access-Control-"), std::string::npos) << pre.headers;
}

TEST_F(TalvexOverCurl, CorsPreflightWithTheOriginSetting) {
  start("corsOrigin=\"http://localhost:4200\"\n");
  const Answer ok = curl({"-X", "OPTIONS", "-H", "Origin: http://localhost:4200", "-H",
                          "Access-Control-Request-Method: POST", "-H", "Access-Control-Request-Headers: content-type",
                          url("/mgmt/listUsers")});
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://localhost:4200");
  EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(ok.header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "content-type");
  const Answer other = curl({"-X", "OPTIONS", "-H", "Origin: http://evil.example", "-H",
                             "Access-Control-Request-Method: POST", url("/mgmt/listUsers")});
  EXPECT_EQ(other.headers.find("Access-Control-"), std::string::npos) << other.headers;
}

TEST_F(TalvexOverCurl, EveryRouteResolvesInAnyLetterCase) {
  start("");
  httplib::Client cli("127.0.0.1", inst_->http);
  const char* posts[] = {"/enroll/enrollSignIn", "/enroll/enrollSignInOTPPhase2", "/enroll/enrollSignInQOTPPhase2",
                         "/enroll/enrollSignInFIDO2Phase2", "/enroll/enrollOTPPrepare", "/enroll/enrollOTP",
                         "/enroll/enrollQOTPPhase2", "/enroll/enrollLogoff", "/mgmt/getSignInOptions", "/mgmt/signIn",
                         "/mgmt/logoff", "/mgmt/listUsers", "/mgmt/listGroups", "/mgmt/setAccountManagementConfig",
                         "/mgmt/assignManagementGroup", "/mgmt/removeManagementGroup", "/mgmt/removeMFAEnrollment",
                         "/mgmt/removeASPEnrollment", "/mgmt/resetConfig", "/mgmt/getConfig2",
                         "/mgmt/setWizardStatus", "/mgmt/registerQOTP", "/mgmt/applyConfig",
                         "/mgmt/getConfigNewObject", "/mgmt/getLog", "/mgmt/startLogWatch", "/mgmt/stopLogWatch",
                         "/mgmt/getUpdateInfo", "/mgmt/setUpdateInfo", "/mgmt/getNotifications",
                         "/mgmt/setNotificationsInfo", "/mgmt/getReportData", "/mgmt/authWizardSelectMethod",
                         "/mgmt/authWizardTestLdapConnection", "/mgmt/authWizardVerifySystemUser",
                         "/mgmt/authWizardVerifyUserDnSuffix", "/mgmt/authWizardTestLogin",
                         "/mgmt/MFAWizardPermissionTest", "/mgmt/updateGroupMembers"};
  for (const char* path : posts) {
    std::string upper = path, lower = path;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Every spelling reaches the same handler: the same answer as the route's own spelling.
    std::string expected;
    for (const std::string& p : {std::string(path), upper, lower}) {
      auto res = cli.Post(p.c_str(), "{}", "application/json");
      ASSERT_TRUE(res) << p;
      EXPECT_EQ(res->status, 200) << p;
      EXPECT_THAT(res->body, HasSubstr("\"result\":")) << p;
      if (expected.empty()) expected = res->body;
      EXPECT_EQ(res->body, expected) << p;
    }
  }
  for (const char* p : {"/version", "/VERSION", "/Version"}) {
    auto res = cli.Get(p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << p;
  }
  for (const char* p : {"/pics/OK.png", "/PICS/OK.png"}) {
    auto res = cli.Get(p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << p;
  }
  for (const char* p : {"/sse", "/SSE?sessionID=x"}) {
    auto res = cli.Get(p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << p << ": a stream needs a valid session";
  }
}

}  // namespace
}  // namespace asx::test
