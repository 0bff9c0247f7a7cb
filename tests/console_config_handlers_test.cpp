// The configuration pages' operations against a running Talvex: a fake
// systemctl on its PATH records the restarts (and the test plays systemd:
// "restart talvex" is answered by starting a new console process), and a fake
// Quorin program answers "version".
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/FakeSystemctl.h"
#include "tests/support/TestSupport.h"
#include "webapi/TalvexJsonSerializerContext.h"

namespace asx {
namespace {

using namespace webapi;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Talvex runs as a separate process, so the tests see it through HTTP answers, files in dir_ and
// the recorded systemctl calls. The folder, the port and session_ belong to the fixture and not to
// the process. A second process started by restartConsole therefore finds what the first one left
// in db and conf.
class ConsoleConfigHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"conf", "db", "log"}) std::filesystem::create_directories(dir_.file(d));
    test::writeScript(dir_.file("bin/quorin/Quorin"), "echo '7.0.5.21 1700000000'\n");
    test::writeFile(dir_.file("conf/asxprofiles.conf"), configText(""));
    start();
    signIn();
  }
  void TearDown() override { stop(); }

  // The text depends on webPort_ and the admin credentials, so a template made here for the reset
  // test still lets the restarted console answer on the same port.
  std::string configText(const std::string& extraProxy) const {
    const std::string p = "ASXProfile 501";
    return test::configText(
        {{p + "\\AmbrelProxy", extraProxy},
         {p + "\\WebMgmt", "listenerBindAddress=\"127.0.0.1\"\nlistenerPortHTTP=" + std::to_string(webPort_) +
                               "\nlistenerPortHTTPS=0x0\nenableDefaultUser=0x1\ndefaultUser=\"admin\"\n"
                               "defaultPassword=\"S3cret-pw\"\n"},
         {p + "\\WebMgmt\\Log", "logLevel=0x7\n"}});
  }
  void start() {
    // tools_ comes first in PATH, so the fake systemctl is found before a real one in the
    // inherited directories.
    const std::string path = tools_.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    talvex_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{test::binaryDir() + "/talvex/Talvex"},
                                                   std::vector<std::string>{"ASX70_ROOT=" + dir_.path(), "PATH=" + path},
                                                   dir_.file("talvex" + std::to_string(++starts_) + ".out"));
    // The host is up once it answers.
    for (int i = 0; i < 600; ++i) {
      // Without a fail option curl exits with 0 for an HTTP error status too, so this waits for an
      // answer of whatever status. 600 rounds with 50 ms pauses give at least 30 s.
      if (test::run({"curl", "-s", "--max-time", "2", url("/version")}).exitCode == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << talvex_->output() << test::readFile(dir_.file("log/Talvex.log"));
  }
  // Does nothing when no process is held. Otherwise Talvex gets up to 10 s to end after SIGTERM,
  // because the next start uses the same port.
  void stop() {
    if (!talvex_) return;
    talvex_->signal(SIGTERM);
    talvex_->wait(10s);
    talvex_.reset();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(webPort_) + path; }
  // The exit code covers the transport alone. Errors of an operation arrive in the returned body,
  // which callers compare.
  std::string post(const std::string& path, const std::string& body) {
    const auto r = test::run({"curl", "-s", "--max-time", "60", url(path), "-H", "Content-Type: application/json",
                              "--data-binary", body});
    EXPECT_EQ(r.exitCode, 0) << path << ": " << r.out;
    return r.out;
  }
  void signIn() {
    const std::string a =
        post("/mgmt/signIn", "{\"user\":\"admin\",\"password\":\"S3cret-pw\",\"authType\":\"Internal authentication\"}");
    std::smatch m;
    // m holds iterators into a, so the answer has to stay in a named string until the ID is copied
    // to session_.
    ASSERT_TRUE(std::regex_search(a, m, std::regex("\"sessionID\":\"([0-9a-f-]{36})\""))) << a;
    session_ = m[1];
  }
  // Without members the result is {"sessionID":"..."}; with members a comma joins them, so callers
  // pass them without a leading one.
  std::string withSession(const std::string& members = "") const {
    return "{\"sessionID\":\"" + session_ + "\"" + (members.empty() ? "" : "," + members) + "}";
  }
  GetConfigResponse getConfig(std::string* raw = nullptr) {
    // The build number 12 comes back as the product version of webmgmtClient, which the first test
    // checks.
    const std::string a = post("/mgmt/getConfig2", withSession("\"clientBuildNumber\":12"));
    if (raw) *raw = a;
    return TalvexJsonSerializerContext::read<GetConfigResponse>(a, json::Naming::Http);
  }
  // Waits until the fake has seen the call.
  bool waitForCall(const std::string& call, size_t from) {
    for (int i = 0; i < 600; ++i) {
      const auto calls = fake_.calls();
      // from is a count of calls taken earlier, so a restart recorded before it cannot satisfy the
      // wait. Clamping it to the list's size keeps the iterator inside the list.
      if (std::find(calls.begin() + static_cast<long>(std::min(from, calls.size())), calls.end(), call) != calls.end())
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<std::string> callsSince(size_t from) {
    auto c = fake_.calls();
    c.erase(c.begin(), c.begin() + static_cast<long>(std::min(from, c.size())));
    return c;
  }
  // What systemd would do on "restart talvex".
  void restartConsole() {
    stop();
    start();
  }

  test::TempDir dir_, tools_;
  // Initialised from tools_, which must stay declared before it.
  test::FakeSystemctl fake_{tools_.path()};
  int webPort_ = test::freeTcpPort();
  // Numbers the output files, talvex1.out, talvex2.out and so on, so a restart keeps the earlier
  // process's output.
  int starts_ = 0;
  std::string session_;
  std::unique_ptr<test::ChildProcess> talvex_;
};

TEST_F(ConsoleConfigHandlers, GetConfigAndWizardStates) {
  std::string raw;
  auto c = getConfig(&raw);
  ASSERT_EQ(c.result, RESULT::SUCCESS) << raw;
  // The nodes passed to configText lie under ASXProfile 501, yet the answer must offer both of
  // these profiles as well.
  EXPECT_TRUE(c.co->childs->contains("ASXProfile 121"));
  EXPECT_TRUE(c.co->childs->contains("ASXProfile 141"));
  EXPECT_EQ(c.helpTexts->size(), 193u);
  EXPECT_THAT(raw, HasSubstr("\"domainInfo\":null"));
  EXPECT_EQ(c.serviceStatus->agxads->status, ServiceStatusEntry::NotInstalled);
  EXPECT_EQ(c.serviceStatus->apxnc->status, ServiceStatusEntry::Running);
  EXPECT_EQ(c.serviceStatus->apxnc->productVersion, "7.0.5.21");
  EXPECT_EQ(c.serviceStatus->webmgmtClient->productVersion, "12");
  EXPECT_THAT(fake_.calls(), ::testing::Contains("status quorin"));

  EXPECT_EQ(post("/mgmt/setWizardStatus", withSession("\"wizardName\":\"authWizard\",\"status\":1")),
            "{\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
  EXPECT_EQ(post("/mgmt/setWizardStatus", withSession("\"wizardName\":\"mfaWizard\",\"status\":2")),
            "{\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
  c = getConfig();
  EXPECT_EQ(c.wizardStatus->authWizard, 1);
  // The request with status 2 was answered with SUCCESS, but the state read back for this wizard
  // is 0, while authWizard keeps its 1.
  EXPECT_EQ(c.wizardStatus->mfaWizard, 0);

  EXPECT_EQ(post("/mgmt/getConfig2", "{\"sessionID\":\"00000000-0000-4000-8000-000000000000\"}"),
            "{\"result\":\"SESSIONID\",\"errorMessage\":\"Invalid sessionID!\"}");
}

TEST_F(ConsoleConfigHandlers, NewObjectsByType) {
  const std::vector<std::pair<int, std::string>> cases = {{1, "999_New LDAP server"}, {2, "999_New variable"},
                                                          {3, "New Sync Domain"},     {4, "New Agent"},
                                                          {5, "New Var"}};
  for (const auto& [type, name] : cases) {
    const std::string a =
        post("/mgmt/getConfigNewObject", withSession("\"newObjectType\":" + std::to_string(type) + ",\"newObjectData\":\"InAuth\""));
    const auto r = TalvexJsonSerializerContext::read<ConfigNewObjectResponse>(a, json::Naming::Http);
    ASSERT_EQ(r.result, RESULT::SUCCESS) << a;
    // newObject is itself JSON text inside the answer. It is parsed a second time, with the
    // declared member names instead of the HTTP ones.
    EXPECT_EQ(TalvexJsonSerializerContext::read<ConfigObject>(*r.newObject, json::Naming::Declared).name, name);
  }
  // The neighbours just outside the accepted range of 1 to 5.
  for (int type : {0, 6})
    EXPECT_EQ(post("/mgmt/getConfigNewObject", withSession("\"newObjectType\":" + std::to_string(type))),
              "{\"result\":\"ERROR\",\"errorMessage\":\"Unknown newObjectType!\"}");
}

TEST_F(ConsoleConfigHandlers, ApplyRestartsBothAndTheNewConsoleKnowsTheSession) {
  auto c = getConfig();
  ASSERT_EQ(c.result, RESULT::SUCCESS);
  // The change is made in the tree that getConfig returned, so everything else goes back as it was
  // received.
  auto& proxy = *(*c.co->childs->find("ASXProfile 501"))->childs->find("AmbrelProxy");
  (*proxy->values->find("listenerPort"))->value = json::Value(2011u);
  ApplyConfigRequest req;
  req.sessionID = session_;
  req.co = *c.co;
  req.writeType = 1;
  // Counted after getConfig, which itself asks for "status quorin"; otherwise that call would
  // appear in the exact list below.
  const size_t from = fake_.calls().size();
  EXPECT_EQ(post("/mgmt/applyConfig", TalvexJsonSerializerContext::write(req, json::Naming::Http)),
            "{\"configChanges\":\"\",\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
  const std::string conf = test::readFile(dir_.file("conf/asxprofiles.conf"));
  // 2011 is 7 * 256 + 13 * 16 + 11, written in upper-case hex as 0x7DB.
  EXPECT_THAT(conf, HasSubstr("listenerPort=0x7DB"));
  EXPECT_THAT(conf, HasSubstr("defaultUser=\"admin\""));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("db/WebMgmtSessionCache.db")));
  // This restart is the last of the expected calls, so waiting for it first makes the list
  // complete before it is compared.
  ASSERT_TRUE(waitForCall("restart talvex", from)) << ::testing::PrintToString(fake_.calls());
  EXPECT_EQ(callsSince(from), (std::vector<std::string>{"status quorin", "restart quorin", "restart talvex"}));

  // session_ is not renewed here, so the getConfig below succeeds just when the new process has
  // taken over the cached session.
  restartConsole();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("db/WebMgmtSessionCache.db"))) << "read and deleted at start";
  EXPECT_EQ(getConfig().result, RESULT::SUCCESS) << "the old session ID is still signed in";
}

TEST_F(ConsoleConfigHandlers, ResetCopiesTheEmptyTemplateAndRestartsBoth) {
  // The extra listenerPort makes the template differ from the configuration written in SetUp, so
  // equal texts afterwards prove the copy.
  const std::string templ = configText("listenerPort=0x7d5\n");
  test::writeFile(dir_.file("conf/asxprofiles.conf_empty"), templ);
  const size_t from = fake_.calls().size();
  EXPECT_EQ(post("/mgmt/resetConfig", withSession()), "{\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
  EXPECT_EQ(test::readFile(dir_.file("conf/asxprofiles.conf")), templ);
  ASSERT_TRUE(waitForCall("restart talvex", from)) << ::testing::PrintToString(fake_.calls());
  EXPECT_EQ(callsSince(from), (std::vector<std::string>{"status quorin", "restart quorin", "restart talvex"}));
  restartConsole();
  EXPECT_EQ(getConfig().result, RESULT::SUCCESS);
}

}  // namespace
}  // namespace asx
