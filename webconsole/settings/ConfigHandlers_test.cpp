/*
 * Runs the operations of the configuration pages against a temporary installation folder and
 * checks the answers together with the files and service calls they leave behind. The fixture's
 * callbacks read its members at call time, so a test can change config or directory and see the
 * effect in the next request. Service calls go to a fake systemctl that records them and whose
 * exit codes a test can choose. Restarts may still be running when an answer is back, so tests
 * wait for them before comparing the recorded calls. Reading the configuration queries systemctl
 * too, which is why such tests note the number of calls first and compare only the later ones.
 */
#include "webconsole/settings/ConfigHandlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/config/WebMgmtLogicConfig.h"
#include "tests/support/ConfigText.h"
#include "webapi/TalvexJsonSerializerContext.h"
#include "webconsole/app/Config.h"
#include "webconsole/directory/UM.h"
#include "webconsole/status/QueryServiceStatus.h"
#include "tests/support/FakeSystemctl.h"

namespace asx::webconsole {
namespace {

using namespace webapi;
using ::testing::HasSubstr;
using S = ServiceStatusEntry::ServiceStatusEntryStatus;

constexpr const char* kSession = "3f2b6c1e-0000-4000-8000-000000000001";

// Stands in for a live directory connection. It answers no users or groups, so the only thing a
// test controls is the state it sets with setState.
class FakeDirectory : public UM {
 public:
  void connect() override {}
  std::vector<UMUser> getUsers() override { return {}; }
  std::vector<UMGroup> getGroups() override { return {}; }
  void updateUserAMA(const UMUser&) override {}
  void updateGroupAMCA(const UMGroup&) override {}
  bool updateGroup(UMGroup&) override { return false; }
};

// An installation folder with conf/, a fake systemctl, a fake Quorin and a
// console configuration; the handlers accept kSession only.
class ConfigHandlersTest : public ::testing::Test {
 protected:
  // The base members are built in the order of their declaration, not of this list: tools must
  // exist before fake and d before config.
  ConfigHandlersTest() : fake(tools.path()), config(d.log) {
    ::mkdir(dir.file("conf").c_str(), 0700);
    test::writeScript(dir.file("bin/quorin/Quorin"), "echo '7.0.5.21 1700000000'\n");
    // This setting is static and outlives the fixture, so the destructor has to put the real
    // program name back.
    QueryServiceStatus::setSystemctl(fake.program());
    config.path = dir.path();
    ConfigHandlers::Context c;
    c.log = &d.log;
    c.config = [this]() -> const Config& { return config; };
    c.checkSession = [](const NullableText& id) -> std::optional<GenericResponse> {
      if (id == kSession) return std::nullopt;
      GenericResponse r(GenericResponse::error("Invalid sessionID!"));
      r.result = std::string(RESULT::SESSIONID);
      return r;
    };
    // Keeps the configuration file's content at the moment of the save. Comparing it with the file
    // before and after the operation proves the order of saving and writing, which a plain counter
    // could not.
    c.writeSessions = [this] {
      sessionsSaved++;
      fileWhenSaved = test::readFile(dir.file("conf/asxprofiles.conf"));
    };
    // Null until a test assigns a directory. No webService callback is set at all, so the handlers
    // must also cope with an empty one.
    c.directory = [this] { return directory; };
    c.buildTime = 1700000000;
    handlers = std::make_unique<ConfigHandlers>(std::move(c));
  }
  // The order matters. Destroying the handlers waits for the restarts of a reset, which may in
  // turn leave a console restart pending, so that is waited for next. Only then may the program
  // name go back to "systemctl", or a late restart would reach the machine's real services.
  ~ConfigHandlersTest() override {
    handlers.reset();
    QueryServiceStatus::waitForPendingRestart();
    QueryServiceStatus::setSystemctl("systemctl");
  }
  void writeConf(const std::string& text) { test::writeFile(dir.file("conf/asxprofiles.conf"), text); }
  std::string conf() const { return test::readFile(dir.file("conf/asxprofiles.conf")); }
  // Reads the configuration as the page does. A wrong answer type is recorded as a failure with
  // its error text, and an empty response is returned, because a fatal assertion cannot be used in
  // a function that returns a value.
  GetConfigResponse getConfig(bool includeQotp = false) {
    GetConfigRequest r;
    r.sessionID = kSession;
    r.includeQOTPWebServiceStatus = includeQotp;
    r.clientBuildNumber = 4711;
    r.clientBuildDate = "2026-12-01";
    auto a = handlers->getConfig2(r);
    auto* g = dynamic_cast<GetConfigResponse*>(a.get());
    EXPECT_NE(g, nullptr) << a->errorMessage.value_or("");
    return g ? *g : GetConfigResponse();
  }
  // Returns a copy of the base part of the answer, which is enough for callers that look at result
  // and errorMessage.
  GenericResponse wizard(const std::string& name, int status) {
    SetWizardStatusRequest r;
    r.sessionID = kSession;
    r.wizardName = name;
    r.status = status;
    return *handlers->setWizardStatus(r);
  }
  // Hands back the pointer rather than a copy, so that tests can still check the dynamic type of
  // the answer.
  std::unique_ptr<GenericResponse> apply(const ConfigObject& co, int writeType = 1) {
    ApplyConfigRequest r;
    r.sessionID = kSession;
    r.co = co;
    r.writeType = writeType;
    return handlers->applyConfig(r);
  }
  std::unique_ptr<GenericResponse> newObject(int type, std::optional<std::string> data = std::nullopt) {
    ConfigNewObjectRequest r;
    r.sessionID = kSession;
    r.newObjectType = type;
    r.newObjectData = std::move(data);
    return handlers->getConfigNewObject(r);
  }

  // Declaration order is construction order: root needs dir, fake needs tools and config needs d.
  // The handlers come last because their callbacks use the members above.
  test::TempDir dir, tools;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  test::FakeSystemctl fake;
  test::RecordedDispatcher d;
  Config config;
  std::shared_ptr<UM> directory;
  std::atomic<int> sessionsSaved{0};
  std::string fileWhenSaved;
  std::unique_ptr<ConfigHandlers> handlers;
};

// Covers both ways to fail: getConfig2 gets an unknown id, the other requests carry none. The
// requests are otherwise filled in where needed, so that the session answer is not hidden by a
// complaint about other fields.
TEST_F(ConfigHandlersTest, EveryOperationChecksTheSessionFirst) {
  writeConf("");
  GetConfigRequest g;
  g.sessionID = "not-a-session";
  SetWizardStatusRequest w;
  w.wizardName = "authWizard";
  ApplyConfigRequest a;
  a.co = ConfigObject();
  ConfigNewObjectRequest n;
  n.newObjectType = 1;
  ResetConfigRequest r;
  for (const auto& answer : {handlers->getConfig2(g), handlers->setWizardStatus(w), handlers->applyConfig(a),
                             handlers->getConfigNewObject(n), handlers->resetConfig(r)}) {
    EXPECT_EQ(answer->result, RESULT::SESSIONID);
    // The exact type is compared, so a derived response that carries configuration data along with
    // the error would fail here.
    EXPECT_EQ(typeid(*answer), typeid(GenericResponse));
  }
  // A reset restarts in the background. Without this wait the check for no calls could pass before
  // a wrongly started restart has run.
  handlers->waitForRestarts();
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(sessionsSaved, 0);
  EXPECT_EQ(conf(), "");
  // Reading the configuration creates this file when it is missing, so its absence shows that the
  // refusal came before any such work.
  EXPECT_FALSE(std::filesystem::exists(dir.file("conf/sec.conf")));
}

// An empty file still gives a full tree, because the profiles and their defaults do not depend on
// entries in the file. The state checks below hold for a fake systemctl with its default exit
// codes.
TEST_F(ConfigHandlersTest, GetConfigOnAnEmptyFile) {
  writeConf("");
  const auto a = getConfig();
  EXPECT_EQ(a.result, RESULT::SUCCESS);
  EXPECT_EQ(a.errorMessage, "");
  ASSERT_TRUE(a.co);
  for (const char* p : {"ASXProfile 501", "ASXProfile 121", "ASXProfile 141"})
    EXPECT_TRUE(a.co->childs->contains(p)) << p;
  EXPECT_EQ(a.helpTexts->size(), 193u);
  EXPECT_FALSE(a.domainInfo);
  EXPECT_EQ(a.qotpStatus, 0);
  ASSERT_TRUE(a.wizardStatus);
  EXPECT_EQ(a.wizardStatus->authWizard, 0);
  const ServiceStatus& s = *a.serviceStatus;
  EXPECT_EQ(s.agxads->status, S::NotInstalled);
  EXPECT_EQ(s.webmgmt->status, S::Running);
  EXPECT_EQ(s.webmgmt->productVersion, "7.0.5.21");
  EXPECT_EQ(s.webmgmt->productBuildDate, DateTime::fromUnixSeconds(1700000000).toGeneralString());
  // The client's entry only echoes the build number and date that getConfig put into the request.
  EXPECT_EQ(s.webmgmtClient->status, S::Running);
  EXPECT_EQ(s.webmgmtClient->productVersion, "4711");
  EXPECT_EQ(s.webmgmtClient->productBuildDate, "2026-12-01");
  EXPECT_EQ(s.webmgmtLDAP->status, S::Error);  // no directory connection
  EXPECT_EQ(s.apxnc->status, S::Running);
  EXPECT_EQ(s.apxnc->productVersion, "7.0.5.21");
  // Both listeners are off by default: a running gateway counts as not enabled.
  EXPECT_EQ(s.ldapgw->status, S::NotEnabled);
  EXPECT_EQ(s.radiusgw->status, S::NotEnabled);
  EXPECT_EQ(s.qotpWebService->status, S::NotEnabled);
  // Nothing was written: the file stays as it was, the secondary file (made when missing) holds nothing.
  EXPECT_EQ(conf(), "");
  EXPECT_EQ(test::readFile(dir.file("conf/sec.conf")), "");
}

// A gateway's state is built from three things: its listener switch, its last-error file and the
// state of the service. Both listeners are on here, but only RADIUS has an error file, so LDAP
// runs while RADIUS reports the file's text.
TEST_F(ConfigHandlersTest, GatewayStatesFollowTheListenersAndTheirFiles) {
  writeConf(test::configText({{"ASXProfile 501\\AmbrelProxy", "enableLDAPGatewayListener=1\nenableRADIUSGatewayListener=1\n"}}));
  test::writeFile(dir.file("RadiusGWLastError.txt"), "Startup failed: port in use");
  auto directoryUp = std::make_shared<FakeDirectory>();
  directoryUp->setState(true, "");
  directory = directoryUp;
  auto s = *getConfig().serviceStatus;
  EXPECT_EQ(s.ldapgw->status, S::Running);
  EXPECT_EQ(s.radiusgw->status, S::Error);
  EXPECT_EQ(s.radiusgw->msg, "Startup failed: port in use");
  EXPECT_EQ(s.webmgmtLDAP->status, S::Running);
  // Exit code 3 is what systemctl status gives for a unit that is not running. The LDAP listener
  // is still enabled, so its entry now has to name the stopped service as the reason.
  fake.setExitCode(3, "status");
  s = *getConfig().serviceStatus;
  EXPECT_EQ(s.apxnc->status, S::NotRunning);
  EXPECT_EQ(s.ldapgw->msg, "Ambrel Proxy is not running");
}

// The value 0x5 holds the bits 0x1 and 0x4. With 0x1 alone the entry is not enabled, so 0x4 is the
// bit that switches it on. Without a client no check can settle the state, and it stays at
// Refreshing.
TEST_F(ConfigHandlersTest, QotpEntryWithoutACloudCheck) {
  writeConf("");
  config.enableMFA = 0x5;
  const auto s = *getConfig(true).serviceStatus;  // no client: nothing to check
  EXPECT_EQ(s.qotpWebService->status, S::Refreshing);
  EXPECT_EQ(s.qotpWebService->msg, "TOTP, QOTP");
  config.enableMFA = 0x1;
  EXPECT_EQ(getConfig(true).serviceStatus->qotpWebService->status, S::NotEnabled);
}

TEST_F(ConfigHandlersTest, WizardStates) {
  writeConf("");
  EXPECT_EQ(wizard("authWizard", 1).result, RESULT::SUCCESS);
  EXPECT_EQ(wizard("mfaWizard", 2).result, RESULT::SUCCESS);
  EXPECT_EQ(wizard("customStep", 1).result, RESULT::SUCCESS);  // names nobody reads are kept too
  auto w = *getConfig().wizardStatus;
  EXPECT_EQ(w.authWizard, 1);
  // The number is stored as given and judged only on reading: 2 goes into the file as 0x2 but is
  // reported as 0.
  EXPECT_EQ(w.mfaWizard, 0) << "2 is stored but only 1 counts";
  const std::string sec = test::readFile(dir.file("conf/sec.conf"));
  EXPECT_THAT(sec, HasSubstr("mfaWizard=0x2"));
  EXPECT_THAT(sec, HasSubstr("customStep=0x1"));
  // The same state again leaves the entry and writes the file anew.
  ::unlink(dir.file("conf/sec.conf").c_str());
  test::writeFile(dir.file("conf/sec.conf"), sec);
  EXPECT_EQ(wizard("authWizard", 1).result, RESULT::SUCCESS);
  EXPECT_EQ(test::readFile(dir.file("conf/sec.conf")), sec);
  // Going back to 0 must replace the stored 1; a write that only added missing entries would leave
  // the wizard marked as done.
  EXPECT_EQ(wizard("authWizard", 0).result, RESULT::SUCCESS);
  EXPECT_EQ(getConfig().wizardStatus->authWizard, 0);
}

// A name becomes the left side of a "name=value" line. A line break would begin a second entry,
// "=" would move the border between name and value, and brackets could be read as a section
// header. The last name has 65 characters, one more than kMaxWizardName allows.
TEST_F(ConfigHandlersTest, WizardNamesThatWouldReshapeTheFileAreRefused) {
  for (const std::string& name : std::vector<std::string>{"", "a\nb=1", "x]", "[HKLM\\SOFTWARE\\Pellarin\\y]", "a=b", std::string(65, 'a')}) {
    EXPECT_EQ(wizard(name, 1).errorMessage, "Invalid wizard name!") << name;
  }
  // The name is checked before the file is opened for writing, so a refusal does not even create
  // it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("conf/sec.conf")));
}

// Text where a number belongs makes both writing and reading fail. It is not taken as 0, which
// would pass a damaged file off as a wizard that has not run.
TEST_F(ConfigHandlersTest, WizardEntryHoldingTextIsABrokenFile) {
  writeConf("");
  test::writeFile(dir.file("conf/sec.conf"),
                  test::configText({{"Ambrel Solutions 7.0\\Wizard", "authWizard=\"yes\"\n"}}));
  EXPECT_EQ(wizard("authWizard", 1).errorMessage, "Internal error!");
  GetConfigRequest r;
  r.sessionID = kSession;
  EXPECT_EQ(handlers->getConfig2(r)->errorMessage, "Internal error!");
}

// Each call changes one entry but writes the whole file, so two overlapping calls could each drop
// the other's entry. Eight threads with five names each must leave all 40 entries.
TEST_F(ConfigHandlersTest, ConcurrentWizardWritesLoseNothing) {
  writeConf("");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      for (int j = 0; j < 5; ++j) wizard("w" + std::to_string(i) + "_" + std::to_string(j), 1);
    });
  for (auto& t : threads) t.join();
  const std::string sec = test::readFile(dir.file("conf/sec.conf"));
  // The "=" after the name makes the search match a complete entry name and not just the start of
  // a longer one.
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_THAT(sec, HasSubstr("w" + std::to_string(i) + "_" + std::to_string(j) + "="));
}

// Follows one edit through the whole operation: 0x7d3 is 2003, the page sends 2004, and the file
// must then hold 0x7D4. The entry "keep", which the test does not edit, has to survive the
// rewrite.
TEST_F(ConfigHandlersTest, ApplyWritesSavesSessionsAndRestartsBoth) {
  writeConf(test::configText({{"Ambrel Solutions 7.0", "path=\"./\"\nkeep=\"me\"\n"},
                              {"ASXProfile 501\\AmbrelProxy", "listenerPort=0x7d3\n"}}));
  ConfigObject co = *getConfig().co;
  auto& port = *(*co.childs->find("ASXProfile 501"))->childs->find("AmbrelProxy");
  (*port->values->find("listenerPort"))->value = json::Value(2004u);
  const std::string before = conf();
  // Taken after getConfig, whose own status queries would otherwise be counted as part of the
  // apply.
  const size_t callsBefore = fake.calls().size();
  const auto a = apply(co);
  EXPECT_EQ(a->result, RESULT::SUCCESS) << a->errorMessage.value_or("");
  ASSERT_NE(dynamic_cast<ApplyConfigResponse*>(a.get()), nullptr);
  EXPECT_EQ(a->errorMessage, "");
  EXPECT_EQ(sessionsSaved, 1);
  EXPECT_EQ(fileWhenSaved, before) << "sessions are saved before the file changes";
  const std::string after = conf();
  EXPECT_THAT(after, HasSubstr("listenerPort=0x7D4")) << after;
  EXPECT_THAT(after, HasSubstr("keep=\"me\""));
  // Counts the section's header, since a writer that appended its sections instead of merging them
  // would leave the header twice.
  size_t count = 0;
  for (size_t at = after.find("[HKLM\\SOFTWARE\\Pellarin\\Ambrel Solutions 7.0]"); at != std::string::npos;
       at = after.find("[HKLM\\SOFTWARE\\Pellarin\\Ambrel Solutions 7.0]", at + 1))
    ++count;
  EXPECT_EQ(count, 1u);
  // The console's own restart is still pending when the answer returns, so the last call may not
  // be recorded yet.
  QueryServiceStatus::waitForPendingRestart();
  auto calls = fake.calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(callsBefore));
  // The status query decides whether there is a gateway service to restart, and the console comes
  // last.
  EXPECT_EQ(calls, (std::vector<std::string>{"status quorin", "restart quorin", "restart talvex"}));
}

// Exit code 4 is systemctl's answer for an unknown unit. The gateway's restart is then left out,
// which does not count as a failure.
TEST_F(ConfigHandlersTest, ApplyWithoutTheGatewayServiceRestartsOnlyTheConsole) {
  writeConf("");
  const ConfigObject co = *getConfig().co;
  fake.setExitCode(4, "status");
  const size_t callsBefore = fake.calls().size();
  EXPECT_EQ(apply(co)->result, RESULT::SUCCESS);
  QueryServiceStatus::waitForPendingRestart();
  auto calls = fake.calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(callsBefore));
  EXPECT_EQ(calls, (std::vector<std::string>{"status quorin", "restart talvex"}));
}

// Status still succeeds, so the service counts as installed and its restart is tried. The failure
// is answered with a plain GenericResponse instead of an ApplyConfigResponse.
TEST_F(ConfigHandlersTest, FailedGatewayRestartIsAnswered) {
  writeConf("");
  const ConfigObject co = *getConfig().co;
  fake.setExitCode(1, "restart");
  const auto a = apply(co);
  EXPECT_EQ(a->result, RESULT::ERROR);
  EXPECT_EQ(a->errorMessage, "Restarting the Ambrel Proxy service failed!");
  EXPECT_EQ(typeid(*a), typeid(GenericResponse));
}

// The edited tree is converted completely before anything else happens, so a bad value leaves the
// file, the sessions and the services as they were.
TEST_F(ConfigHandlersTest, ConversionFailureTouchesNothing) {
  writeConf(test::configText({{"ASXProfile 501\\AmbrelProxy", "listenerPort=0x7d3\n"}}));
  ConfigObject co = *getConfig().co;
  auto& proxy = *(*co.childs->find("ASXProfile 501"))->childs->find("AmbrelProxy");
  (*proxy->values->find("listenerPort"))->value = json::Value("not a number");
  const std::string before = conf();
  const size_t callsBefore = fake.calls().size();
  EXPECT_EQ(apply(co)->errorMessage, "Internal error!");
  EXPECT_EQ(conf(), before);
  EXPECT_EQ(sessionsSaved, 0);
  // Gives a wrongly started restart the time to show up in the count.
  QueryServiceStatus::waitForPendingRestart();
  EXPECT_EQ(fake.calls().size(), callsBefore);
  // A request without a configuration object ends in the same answer as one that cannot be
  // converted.
  ApplyConfigRequest none;
  none.sessionID = kSession;
  EXPECT_EQ(handlers->applyConfig(none)->errorMessage, "Internal error!");
}

// Types 1 to 5 each give a template; type 2 also needs newObjectData.
TEST_F(ConfigHandlersTest, NewObjectTemplates) {
  struct Case {
    int type;
    std::optional<std::string> data;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{1, std::nullopt, "999_New LDAP server"},
                                         {2, "InAuth", "999_New variable"},
                                         {3, std::nullopt, "New Sync Domain"},
                                         {4, std::nullopt, "New Agent"},
                                         {5, std::nullopt, "New Var"}}) {
    SCOPED_TRACE(c.type);
    const auto a = newObject(c.type, c.data);
    auto* n = dynamic_cast<ConfigNewObjectResponse*>(a.get());
    ASSERT_NE(n, nullptr) << a->errorMessage.value_or("");
    EXPECT_EQ(n->result, RESULT::SUCCESS);
    // Declared names, read back case-sensitively.
    const auto o = TalvexJsonSerializerContext::read<ConfigObject>(*n->newObject, json::Naming::Declared);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.value, json::Value("*"));
    EXPECT_TRUE(o.setInConfig);
    ASSERT_TRUE(o.values);
    EXPECT_FALSE(o.values->empty());
    // Each value starts at its default and is not marked as set, while the object itself is. This
    // lets the page tell a new item from values that somebody has entered.
    for (const auto& [k, v] : *o.values) {
      EXPECT_EQ(v->defaultValue, v->value) << k;
      EXPECT_FALSE(v->setInConfig) << k;
    }
    if (c.type == 3) {
      EXPECT_TRUE(o.childs->empty());
    }
    if (c.type == 1) {
      EXPECT_TRUE(o.values->contains("userDNPrefix"));
    }
    // Members that are null must still be written out and not left away.
    EXPECT_THAT(*n->newObject, HasSubstr("\"childsToRemove\":null"));
  }
  // The numbers 0 and 6 lie just outside the valid range. Type 2 without data, or with empty data,
  // gets the same error as an unknown type.
  for (const auto& [type, data] : std::vector<std::pair<int, std::optional<std::string>>>{
           {0, std::nullopt}, {6, std::nullopt}, {-1, std::nullopt}, {2, std::nullopt}, {2, ""}}) {
    const auto a = newObject(type, data);
    EXPECT_EQ(a->result, RESULT::ERROR) << type;
    EXPECT_EQ(a->errorMessage, "Unknown newObjectType!") << type;
  }
}

TEST_F(ConfigHandlersTest, ResetCopiesTheTemplateAndRestartsBoth) {
  writeConf(test::configText({{"ASXProfile 501\\AmbrelProxy", "listenerPort=0x7d3\n"}}));
  const std::string templ = test::configText({{"Ambrel Solutions 7.0", "path=\"./\"\n"}});
  test::writeFile(dir.file("conf/asxprofiles.conf_empty"), templ);
  ResetConfigRequest r;
  r.sessionID = kSession;
  const size_t callsBefore = fake.calls().size();
  EXPECT_EQ(handlers->resetConfig(r)->result, RESULT::SUCCESS);
  EXPECT_EQ(conf(), templ);
  EXPECT_EQ(sessionsSaved, 1);
  // The reset's own thread has to end first, since it is what asks for the console's restart;
  // waiting in the other order could miss that restart.
  handlers->waitForRestarts();
  QueryServiceStatus::waitForPendingRestart();
  auto calls = fake.calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(callsBefore));
  EXPECT_EQ(calls, (std::vector<std::string>{"status quorin", "restart quorin", "restart talvex"}));
  // Without the template nothing changes.
  ::unlink(dir.file("conf/asxprofiles.conf_empty").c_str());
  writeConf("x=1\n");
  // The missing template is noticed before the sessions are saved, so the count stays at 1 from
  // the first reset.
  EXPECT_EQ(handlers->resetConfig(r)->errorMessage, "Internal error!");
  EXPECT_EQ(conf(), "x=1\n");
  EXPECT_EQ(sessionsSaved, 1);
}

}  // namespace
}  // namespace asx::webconsole
