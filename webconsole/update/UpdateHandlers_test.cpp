/*
 * Runs the update handlers against a local HTTPS stub and real configuration and notification
 * files in a temporary installation folder. A test sets the server's reply with offer or
 * setReplies, calls the handlers through check, checked or setAutomatic, and then looks at the
 * answer, the queued notifications, the files and the requests the stub received. These helpers
 * build new handlers at each call, so an acknowledgement has to survive in conf/sec.conf to take
 * effect. Version comparison is tested apart, without the fixture.
 */
#include "webconsole/update/UpdateHandlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/store/NotificationQueue.h"
#include "tests/support/FakeSystemctl.h"
#include "tests/support/HttpsStub.h"
#include "tests/support/TestPki.h"

namespace asx::webconsole {
namespace {

using namespace webapi;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kSession = "0b9d7e35-0000-4000-8000-0000000000c4";
constexpr const char* kInstalled = "7.0.5.21";

// An installation folder (also the working folder, for the notification
// file), an update server stand-in and handlers that accept kSession only.
class UpdateHandlersTest : public ::testing::Test {
 protected:
  // The order matters: the folders must exist and the working folder must be set before a test
  // calls the handlers, since the tests look for db/Notifications.db and conf/sec.conf by relative
  // path.
  UpdateHandlersTest() : root("ASX70_ROOT", dir.path()) {
    old = std::filesystem::current_path();
    ::mkdir(dir.file("conf").c_str(), 0700);
    ::mkdir(dir.file("db").c_str(), 0700);
    std::filesystem::current_path(dir.path());
    test::writeFile(dir.file("os-release"), "PRETTY_NAME=\"Debian\"\nNAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n");
    context.log = &d.log;
    context.checkSession = [](const NullableText& id) -> std::optional<GenericResponse> {
      // A null id compares unequal to kSession, so a request without a session is refused like one
      // with a wrong id.
      if (id == kSession) return std::nullopt;
      GenericResponse r = GenericResponse::error("Invalid sessionID!");
      r.result = std::string(RESULT::SESSIONID);
      return r;
    };
    context.installedVersion = kInstalled;
    context.server.address = "https://" + stub.address();
    context.server.caFile = pki.caPem();
    // Shorter than the 5000 ms delay of the "slow" row in FailedChecksTable, which relies on it to
    // time out.
    context.server.timeoutMs = 2000;
    // A file with known contents keeps the expected osName and osVersion independent of the
    // machine that runs the test.
    context.server.osReleaseFile = dir.file("os-release");
  }
  // The destructor's body runs before the members are destroyed, so the process has left the
  // temporary folder by the time dir goes.
  ~UpdateHandlersTest() override { std::filesystem::current_path(old); }

  void offer(const std::string& bundle, const std::string& header = "", const std::string& text = "",
             bool updateAvailable = true) {
    // An empty header is sent as JSON null, whereas an empty text stays a string. The "extra"
    // member is unknown to UpdateInfoResponse and shows that reading ignores it.
    json body = {{"availableBundle", bundle}, {"updateAvailable", updateAvailable},
                 {"downloadURL", "https://dl.example/b.deb"}, {"versionHistoryURL", "https://dl.example/history"},
                 {"newsHeader", header.empty() ? json() : json(header)}, {"newsText", text},
                 {"newsURL", "https://dl.example/news"}, {"extra", 1}};
    stub.setReplies(json{{"/update70n/gui", {{"body", body.dump()}}}}.dump());
  }
  // The handlers read the fixture's context at each call, so a test may change the context between
  // two checks.
  std::unique_ptr<GenericResponse> check(int manual = 0) {
    UpdateHandlers h(context);
    GetUpdateInfoRequest r;
    r.sessionID = kSession;
    r.manualRequest = manual;
    return h.getUpdateInfo(r);
  }
  GetUpdateInfoResponse checked(int manual = 0) {
    auto a = check(manual);
    // A refused or failed check comes back as a plain GenericResponse, and the cast then gives
    // null. The expectation reports its result and message, and the default answer returned below
    // lets the test go on without a null access.
    auto* g = dynamic_cast<GetUpdateInfoResponse*>(a.get());
    EXPECT_NE(g, nullptr) << a->result.value_or("") << " " << a->errorMessage.value_or("");
    return g ? *g : GetUpdateInfoResponse();
  }
  GenericResponse setAutomatic(int value) {
    UpdateHandlers h(context);
    SetUpdateInfoRequest r;
    r.sessionID = kSession;
    r.automaticallyCheckForUpdates = value;
    return *h.setUpdateInfo(r);
  }
  // Reads the queue with a separate dispatcher, so this lookup adds nothing to the log recorded in
  // d. A null header becomes "<null>" and can be told from an empty one.
  static std::vector<std::string> headers() {
    LogDispatcher quiet;
    std::vector<std::string> h;
    for (const auto& m : NotificationQueue::getMessages(quiet).msgs) h.push_back(m.Header.value_or("<null>"));
    return h;
  }
  // The stub gives one JSON text per request it received. The "body" member inside is itself a
  // string, which a test has to parse again.
  std::vector<json> requests() {
    std::vector<json> out;
    for (const auto& line : stub.requests()) out.push_back(json::parse(line));
    return out;
  }

  // Members are built in this order: root needs dir, and stub needs pki. Moving dir below root
  // would hand the constructor an object that does not exist yet.
  test::TempDir dir;
  test::ScopedEnv root;
  std::filesystem::path old;
  test::RecordedDispatcher d;
  const test::TestPki& pki = test::TestPki::shared();
  test::HttpsStub stub{pki.serverPem(), pki.serverKey()};
  UpdateHandlers::Context context;
};

TEST_F(UpdateHandlersTest, NewBundleIsAnnouncedOnceAndTheAnswerPassedOn) {
  offer("7.0.6.0");
  const GetUpdateInfoResponse a = checked();  // no sec.conf yet: automatic checks are on
  EXPECT_EQ(a.result, "SUCCESS");
  EXPECT_EQ(a.automaticallyCheckForUpdates, 1);
  EXPECT_EQ(a.installedBundle, kInstalled);
  EXPECT_EQ(a.availableBundle, "7.0.6.0");
  EXPECT_EQ(a.updateAvailable, 1);
  EXPECT_EQ(a.downloadURL, "https://dl.example/b.deb");
  EXPECT_EQ(a.versionHistoryURL, "https://dl.example/history");
  EXPECT_FALSE(a.newsHeader.has_value()) << "the server's null header is passed on";
  EXPECT_EQ(headers(), std::vector<std::string>{"New version available"});
  LogDispatcher quiet;
  EXPECT_EQ(NotificationQueue::getMessages(quiet).msgs[0].Text,
            "Bundle version 7.0.6.0 is ready to install. Click here to download https://dl.example/b.deb");
  EXPECT_EQ(NotificationQueue::getMessages(quiet).msgs[0].severity, 0);
  EXPECT_THAT(test::readFile(dir.file("conf/sec.conf")), HasSubstr("updateBundleAcknowledge=\"7.0.6.0\""));

  checked();
  EXPECT_EQ(headers().size(), 1u) << "the acknowledged bundle is not told again";
  // The server is asked both times; the acknowledgement suppresses the notification, not the
  // exchange.
  EXPECT_EQ(requests().size(), 2u);
}

// Which offered bundles leave a notification for 7.0.5.21: compared as numbers.
TEST_F(UpdateHandlersTest, OfferedBundleVersionsTable) {
  struct Case {
    std::string bundle;
    bool updateAvailable;
    bool told;
  } cases[] = {
      {"7.0.5.100", true, true},  // newer as a number, older as text
      {"7.0.5.3", true, false},   // older as a number, newer as text
      {"7.0.5.21", false, false},
      {"7.1", true, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove("db/Notifications.db");
    std::filesystem::remove("conf/sec.conf");
    offer(c.bundle, "", "", c.updateAvailable);
    const GetUpdateInfoResponse a = checked();
    EXPECT_EQ(a.updateAvailable, c.updateAvailable ? 1 : 0) << c.bundle << ": passed on as sent";
    EXPECT_EQ(headers().size(), c.told ? 1u : 0u) << c.bundle;
  }
}

TEST_F(UpdateHandlersTest, NewsIsToldOncePerNewsId) {
  // Offering the installed version keeps the bundle notification silent, so the queue holds news
  // alone.
  offer(kInstalled, "Maintenance", "Sunday 02:00");
  const GetUpdateInfoResponse a = checked();
  EXPECT_EQ(a.newsHeader, "Maintenance");
  EXPECT_EQ(a.newsText, "Sunday 02:00");
  // The openssl tool computes the id independently, over header and text joined without a
  // separator. The base64 command ends its output with a newline, hence the one added in the
  // comparison.
  const auto id = test::run({"sh", "-c", "printf '%s' 'MaintenanceSunday 02:00' | openssl sha1 -binary | base64"});
  EXPECT_EQ(a.newsId.value_or("") + "\n", id.out);
  checked();
  EXPECT_EQ(headers(), std::vector<std::string>{"Maintenance"});
  offer(kInstalled, "Maintenance", "Sunday 03:00");  // same header, new text: a new id
  checked();
  EXPECT_EQ(headers(), (std::vector<std::string>{"Maintenance", "Maintenance"}));
  offer(kInstalled, "", "a text without a header");
  checked();
  EXPECT_EQ(headers().size(), 2u) << "an empty header is never told";
}

TEST_F(UpdateHandlersTest, NoCheckWithoutAskingWhenAutomaticChecksAreOff) {
  // Writes the setting first: without a conf/sec.conf the automatic check would count as on.
  EXPECT_EQ(setAutomatic(0).result, "SUCCESS");
  offer("7.0.6.0", "News", "text");
  const GetUpdateInfoResponse a = checked(0);
  EXPECT_EQ(a.automaticallyCheckForUpdates, 0);
  // An empty text, not null, marks an answer given without asking the server.
  EXPECT_EQ(a.newsHeader, "");
  EXPECT_FALSE(a.availableBundle.has_value());
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(std::filesystem::exists("db/Notifications.db"));
  // A manual request asks all the same.
  EXPECT_EQ(checked(1).availableBundle, "7.0.6.0");
  // Just the manual request reached the stub; the automatic one before it ended early.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(UpdateHandlersTest, RequestCarriesTheInstallationInItsJsonFields) {
  offer(kInstalled);
  checked();
  // The path now leads to no file, which must leave the system's name and version null without
  // failing the check.
  context.server.osReleaseFile = dir.file("missing-os-release");
  checked();
  const auto r = requests();
  // ASSERT stops the test here, because the lines below index both requests.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["path"], "/update70n/gui");
  EXPECT_THAT(r[0]["headers"]["Content-Type"].get<std::string>(), HasSubstr("application/json"));
  // Members in declaration order.
  const auto body = nlohmann::ordered_json::parse(r[0]["body"].get<std::string>());
  // ordered_json keeps the members as written, so comparing the dumps checks their order as well;
  // plain json would sort them by name. The client is sent as 2, the number of Client::WebMgmt.
  EXPECT_EQ(body.dump(), nlohmann::ordered_json::parse(R"J({"client":2,"bundleVersion":"7.0.5.21","platform":"Linux",)J"
                                     R"J("osName":"Debian GNU/Linux","osVersion":"12 (bookworm)","osVersionExt":"",)J"
                                     R"J("productVersions":{"webmgmt":"7.0.5.21","apx":"7.0.5.21"}})J")
                             .dump());
  const json second = json::parse(r[1]["body"].get<std::string>());
  EXPECT_TRUE(second["osName"].is_null());
  EXPECT_TRUE(second["osVersion"].is_null());
}

// Failures of the exchange: the reason after "Update check failed: ", and
// nothing written.
TEST_F(UpdateHandlersTest, FailedChecksTable) {
  struct Case {
    const char* name;
    json reply;  // null: no stand-in at the address
    std::string address;
    std::string message;  // the start of errorMessage
  } cases[] = {
      {"slow", {{"delayMs", 5000}, {"body", "{}"}}, "", "Update check failed: The connection timed out."},
      {"unreachable", nullptr, "https://127.0.0.1:" + std::to_string(test::freeTcpPort()), "Update check failed: "},
      {"HTTP 503", {{"status", 503}, {"body", "{}"}}, "",
       "Update check failed: Response status code does not indicate success: 503."},
      {"not JSON", {{"body", "<html>"}}, "", "Update check failed: "},
      {"no address", nullptr, "-", "Update check failed: No update server is configured"},
      {"plain http", nullptr, "http://127.0.0.1:1", "Update check failed: The update server address must begin"},
  };
  for (const Case& c : cases) {
    // "-" stands for no configured address, "" for the stub's own, and other text is used as it
    // is.
    context.server.address = c.address == "-" ? "" : c.address.empty() ? "https://" + stub.address() : c.address;
    if (!c.reply.is_null()) stub.setReplies(json{{"/update70n/gui", c.reply}}.dump());
    const auto a = check();
    EXPECT_EQ(a->result, "ERROR") << c.name;
    EXPECT_THAT(a->errorMessage.value_or(""), StartsWith(c.message)) << c.name;
    // Rows that expect no more than the prefix must still carry some reason after it.
    EXPECT_GT(a->errorMessage.value_or("").size(), std::string("Update check failed: ").size()) << c.name;
    EXPECT_FALSE(std::filesystem::exists("db/Notifications.db")) << c.name;
    // Also shows that reading the automatic setting does not create the file.
    EXPECT_FALSE(std::filesystem::exists("conf/sec.conf")) << c.name;
  }
}

TEST_F(UpdateHandlersTest, SettingTheAutomaticCheck) {
  EXPECT_EQ(setAutomatic(0).result, "SUCCESS");
  EXPECT_THAT(test::readFile(dir.file("conf/sec.conf")), HasSubstr("automaticallyCheckForUpdates=0x0"));
  const std::string once = test::readFile(dir.file("conf/sec.conf"));
  EXPECT_EQ(setAutomatic(0).result, "SUCCESS");
  // Compares the whole text, so a repeated value may not alter any other part of the file either.
  EXPECT_EQ(test::readFile(dir.file("conf/sec.conf")), once) << "the same value rewrites the file unchanged";
  EXPECT_EQ(setAutomatic(1).result, "SUCCESS");
  offer(kInstalled);
  EXPECT_EQ(checked().automaticallyCheckForUpdates, 1);
  UpdateHandlers h(context);
  SetUpdateInfoRequest bad;
  bad.sessionID = "other";
  EXPECT_EQ(h.setUpdateInfo(bad)->result, "SESSIONID");
  // The sessionID is left unset here, whereas the request above carries a wrong one.
  GetUpdateInfoRequest badGet;
  EXPECT_EQ(h.getUpdateInfo(badGet)->result, "SESSIONID");
}

TEST(UpdateVersions, ComparedAsDottedNumbers) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"7.0.5.100", "7.0.5.21", 1}, {"7.0.5.21", "7.0.5.21", 0}, {"7.0.5", "7.0.5.0", 0},
      {"7.0.6.0", "7.0.5.99", 1},   {"7.0.5.3", "7.0.5.21", -1}, {"8", "7.9.9.9", 1},
      {"7.0.5.21b", "7.0.5.21", 1}, {"", "7.0.5.21", -1},
  };
  // Each pair is also compared the other way round, where the sign must flip and 0 must stay 0.
  for (const Case& c : cases) {
    EXPECT_EQ(UpdateHandlers::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(UpdateHandlers::compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace asx::webconsole
