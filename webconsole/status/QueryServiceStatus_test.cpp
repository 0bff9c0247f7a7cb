/*
 * Drives the status and restart functions against a fake systemctl whose exit code each test sets
 * and whose calls are recorded, so no real unit is touched. The fixture installs the fake through
 * setSystemctl, which is process-wide, and puts the default back afterwards. A test typically
 * writes a version script or a last-error file into the product folder, asks for an entry, then
 * compares entry, recorded calls and log lines. The lookup tables are tested without the fixture.
 */
#include "webconsole/status/QueryServiceStatus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/util/DateTime.h"
#include "common/util/Error.h"
#include "tests/support/FakeSystemctl.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using P = QueryServiceStatus::Product;
using S = webapi::ServiceStatusEntry::ServiceStatusEntryStatus;

// A product folder with a fake systemctl and a fake "bin/quorin/Quorin".
class ServiceStatusTest : public ::testing::Test {
 protected:
  // fake is built from tools.path(), so tools has to stay declared before fake; members are
  // initialized in order of declaration.
  ServiceStatusTest() : fake(tools.path()) { QueryServiceStatus::setSystemctl(fake.program()); }
  ~ServiceStatusTest() override {
    // The order matters: a delayed restart reads the program name only when it runs, so resetting
    // the name first could make it call the real systemctl. Waiting also keeps d.log alive for
    // that thread.
    QueryServiceStatus::waitForPendingRestart();
    QueryServiceStatus::setSystemctl("systemctl");
  }
  void quorinPrints(const std::string& body) { test::writeScript(product.file("bin/quorin/Quorin"), body); }
  void lastError(const std::string& file, const std::string& text) { test::writeFile(product.file(file), text); }
  webapi::ServiceStatusEntry apx() { return QueryServiceStatus::getServiceStatusEntry(d.log, P::APX, product.path()); }

  test::TempDir tools, product;
  test::FakeSystemctl fake;
  test::RecordedDispatcher d;
};

// Built with the same conversion as the code under test, so the expectation does not depend on how
// the date is formatted.
const std::string kBuilt = DateTime::fromUnixSeconds(1700000000).toGeneralString();

TEST_F(ServiceStatusTest, EntryByExitCodeOfSystemctl) {
  quorinPrints("echo '7.0.5.21 1700000000'\n");
  struct Case {
    int rc;
    std::string lastError;
    int status;
    std::string msg, version, date;
  };
  // Only codes 0 and 3 carry a version and a date. The last-error text counts for code 3 alone:
  // with 0 it is ignored, and the same code 3 gives NotRunning without it and Error with it.
  const std::vector<Case> cases = {
      {0, "", S::Running, "", "7.0.5.21", kBuilt},
      {0, "ignored while running", S::Running, "", "7.0.5.21", kBuilt},
      {1, "", S::Error, "", "", ""},
      {2, "", S::Error, "", "", ""},
      {3, "", S::NotRunning, "", "7.0.5.21", kBuilt},
      {3, "Listener startup failed", S::Error, "Listener startup failed", "7.0.5.21", kBuilt},
      {4, "", S::NotInstalled, "", "", ""},
      {7, "", S::Error, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("rc " + std::to_string(c.rc) + " '" + c.lastError + "'");
    fake.setExitCode(c.rc);
    // Written for each case, even when empty, so that the text of the case before does not linger.
    lastError("APXLastError.txt", c.lastError);
    const auto e = apx();
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.msg, c.msg);
    EXPECT_EQ(e.productVersion, c.version);
    EXPECT_EQ(e.productBuildDate, c.date);
    EXPECT_EQ(e.editEnabled, 1u);
  }
  // Every query asked systemctl for the unit, never through a shell.
  for (const auto& call : fake.calls()) EXPECT_EQ(call, "status quorin");
  // One call per case: the version comes from the product's own program, not from systemctl.
  EXPECT_EQ(fake.calls().size(), cases.size());
  EXPECT_NE(d.rec->find(7, "Version for APX 7.0.5.21 " + kBuilt), "");
}

TEST_F(ServiceStatusTest, VersionProgramFailuresKeepWhatWasReadAndStillAskSystemd) {
  struct Case {
    std::string script;
    std::string version, date;
    int logLevel;
    std::string logText;
  };
  // The first two scripts exit with 0 but lack a usable build time; that raises an exception,
  // logged at level 1, and keeps the version. The last two are plain failures logged at level 7.
  // The double space in "rc 1  broken" surrounds the empty stdout.
  const std::vector<Case> cases = {
      {"echo 7.0.5.21\n", "7.0.5.21", "N/A", 1, "Get version for APX failed"},
      {"echo '7.0.5.21 yesterday'\n", "7.0.5.21", "N/A", 1, "Get version for APX failed"},
      {"echo 'broken' >&2; exit 1\n", "N/A", "N/A", 7, "Get version for APX failed with rc 1  broken"},
      {"exit 0\n", "N/A", "N/A", 7, "Get version for APX failed with rc 0"},
  };
  fake.setExitCode(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    quorinPrints(c.script);
    // A fresh recorder for each case, since the messages share a prefix and an older one could
    // satisfy the search.
    test::RecordedDispatcher local;
    const auto e = QueryServiceStatus::getServiceStatusEntry(local.log, P::APX, product.path());
    EXPECT_EQ(e.status, S::Running);
    EXPECT_EQ(e.productVersion, c.version);
    EXPECT_EQ(e.productBuildDate, c.date);
    EXPECT_NE(local.rec->find(c.logLevel, c.logText), "");
  }
  EXPECT_EQ(fake.calls().size(), cases.size());
}

TEST_F(ServiceStatusTest, MissingVersionProgramIsLoggedAndStatusStillRuns) {
  fake.setExitCode(3);
  // Neither the version program nor a last-error file exists here, so code 3 has to end as
  // NotRunning with the default version.
  const auto e = apx();
  EXPECT_EQ(e.status, S::NotRunning);
  EXPECT_EQ(e.productVersion, "N/A");
  EXPECT_NE(d.rec->find(1, "Get version for APX failed"), "");
}

TEST_F(ServiceStatusTest, ConsoleHasNoVersionProgram) {
  fake.setExitCode(0);
  // No binary is resolved for this product, so "N/A" comes from the defaults and the single
  // recorded call is the status query.
  const auto e = QueryServiceStatus::getServiceStatusEntry(d.log, P::WebMgmt, product.path());
  EXPECT_EQ(e.status, S::Running);
  EXPECT_EQ(e.productVersion, "N/A");
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"status talvex"});
}

TEST_F(ServiceStatusTest, AgentIsNotInstalledWithoutAnyChild) {
  const auto e = QueryServiceStatus::getServiceStatusEntry(d.log, P::AGX_ADS, product.path());
  EXPECT_EQ(e.status, S::NotInstalled);
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ServiceStatusTest, SystemctlThatCannotRunGivesAnErrorEntry) {
  // The version program is missing as well, but that failure is only logged; the error entry comes
  // from systemctl failing to start.
  QueryServiceStatus::setSystemctl(tools.file("missing-systemctl"));
  const auto e = apx();
  EXPECT_EQ(e.status, S::Error);
  EXPECT_EQ(e.msg->rfind("Retrieving the service status failed: ", 0), 0u) << *e.msg;
}

TEST_F(ServiceStatusTest, GatewaysInsideTheService) {
  quorinPrints("echo '7.0.5.21 1700000000'\n");
  fake.setExitCode(0);
  auto e = QueryServiceStatus::getServiceStatusEntryAPXSub(d.log, P::LDAPGW, product.path());
  EXPECT_EQ(e.status, S::Running);
  // The version of the surrounding service is not passed on to a gateway's entry.
  EXPECT_EQ(e.productVersion, "");
  lastError("LDAPGWLastError.txt", "Startup failed: port 389 in use");
  e = QueryServiceStatus::getServiceStatusEntryAPXSub(d.log, P::LDAPGW, product.path());
  EXPECT_EQ(e.status, S::Error);
  EXPECT_EQ(e.msg, "Startup failed: port 389 in use");
  // The RADIUS gateway reads its own file.
  EXPECT_EQ(QueryServiceStatus::getServiceStatusEntryAPXSub(d.log, P::RADIUSGW, product.path()).status, S::Running);
  // With the service down, the answer is an error entry that names the service, and the gateway's
  // own file is not read.
  fake.setExitCode(3);
  e = QueryServiceStatus::getServiceStatusEntryAPXSub(d.log, P::RADIUSGW, product.path());
  EXPECT_EQ(e.status, S::Error);
  EXPECT_EQ(e.msg, "Ambrel Proxy is not running");
}

TEST(QueryServiceStatus, Tables) {
  EXPECT_EQ(QueryServiceStatus::resolveServiceName(P::WebMgmt), "talvex");
  EXPECT_EQ(QueryServiceStatus::resolveServiceName(P::APX), "quorin");
  // The inner catch checks the message and rethrows, so that EXPECT_THROW can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          QueryServiceStatus::resolveServiceName(P::LDAPGW);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "Unable to resolve the service name for product: LDAPGW");
          throw;
        }
      },
      Error);
  EXPECT_EQ(QueryServiceStatus::resolveServiceBinary(P::APX, "/opt/x"), "/opt/x/bin/quorin/Quorin");
  EXPECT_EQ(QueryServiceStatus::resolveServiceBinary(P::APX, ""), "bin/quorin/Quorin");
  EXPECT_EQ(QueryServiceStatus::resolveServiceBinary(P::WebMgmt, "/opt/x"), "");
  EXPECT_EQ(QueryServiceStatus::resolveLastErrorName(P::RADIUSGW), "RadiusGWLastError.txt");
  EXPECT_EQ(QueryServiceStatus::resolveLastErrorName(P::AGX_ADS), "AGX_ADSLastError.txt");
  try {
    QueryServiceStatus::resolveLastErrorName(P::None);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unable to resolve the last error name for product: None");
  }
}

TEST_F(ServiceStatusTest, RestartOfTheGatewayServiceWaitsAndReportsFailure) {
  fake.setExitCode(0);
  EXPECT_TRUE(QueryServiceStatus::restartService(P::APX, d.log));
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"restart quorin"});  // done when the call returned
  fake.setExitCode(1);
  EXPECT_FALSE(QueryServiceStatus::restartService(P::APX, d.log));
  // A non-zero exit is logged at level 3 with the unit, the code and the child's output; a
  // systemctl that cannot be started takes the exception path and is logged at level 1.
  EXPECT_NE(d.rec->find(3, "An error occurred restaring the service quorin: 1 status of restart quorin"), "");
  QueryServiceStatus::setSystemctl(tools.file("missing-systemctl"));
  EXPECT_FALSE(QueryServiceStatus::restartService(P::APX, d.log));
  EXPECT_NE(d.rec->find(1, "Restarting the service quorin failed"), "");
}

TEST_F(ServiceStatusTest, RestartOfTheConsoleAnswersFirstAndRunsLater) {
  fake.setExitCode(0);
  // Wall-clock time, because it is compared with the call time that the fake recorded.
  const auto asked = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_TRUE(QueryServiceStatus::restartService(P::WebMgmt, d.log));
  EXPECT_TRUE(fake.calls().empty());  // the 200 ms have not passed when the call returns
  // Joins the restart thread, so the recorded calls below are complete.
  QueryServiceStatus::waitForPendingRestart();
  ASSERT_EQ(fake.calls(), std::vector<std::string>{"restart talvex"});
  const long long delay = fake.callTimes()[0] - asked;
  // 10 ms below the nominal delay, as leeway for clock rounding.
  EXPECT_GE(delay, 190);
  EXPECT_LT(delay, 20000);  // "about" 200 ms; the bound only catches a restart that never came
  // A later request restarts again.
  EXPECT_TRUE(QueryServiceStatus::restartService(P::WebMgmt, d.log));
  QueryServiceStatus::waitForPendingRestart();
  // The second call shows that the first thread cleared restartRunning; otherwise the later
  // request would have been taken as already pending and dropped.
  EXPECT_EQ(fake.calls().size(), 2u);
}

}  // namespace
}  // namespace asx
