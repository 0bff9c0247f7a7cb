// The web interface in a real browser: Debian's Chromium, driven by
// playwright-core (webconsole/ui/tests/browser.mjs), against a running
// Talvex that serves the built interface, a running Quorin and a private
// slapd. The script asserts what the pages show and that no request leaves
// the console's origin; this side prepares the installation and reads back
// what the pages changed (configuration file, restarts, store, directory).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/store/AMDB.h"
#include "common/store/AccountManagementAttribute.h"
#include "common/util/StringHelper.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/FakeSystemctl.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"

#ifndef ASX_UI_DIR
// With an empty directory name the browser fixture and the bundle test both skip, because each
// checks for it before looking for index.html.
#define ASX_UI_DIR ""
#endif

namespace asx::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Each secret goes into a user's device record in SetUp. This one is also handed to the script, so
// the browser side and the services compute the same codes.
constexpr const char* kAdminSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
constexpr const char* kBobSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const std::string kPw = Slapd::kUserPassword;
// The comma inside the group's name is written as \2C, since a bare comma would end the first part
// of the DN. The store's name column holds the plain form "staff, ops".
const std::string kOpsGroup = "cn=staff\\2C ops,ou=groups,dc=example,dc=com";

struct Key {
  std::string privatePkcs8, publicPoint;  // Base64
};

// A P-256 key made by openssl: the private key for the virtual authenticator,
// the public point for the store.
Key makeKey(const TempDir& dir) {
  // The PEM file stays in the test's directory because both conversions below read it.
  const std::string pem = dir.file("key.pem");
  // Commands go through a shell because two of them are pipelines. A failure throws, as the gtest
  // ASSERT macros cannot be used in a function that returns a value.
  auto sh = [](const std::string& cmd) {
    RunResult r = run({"/bin/sh", "-c", cmd});
    if (r.exitCode != 0) throw std::runtime_error(cmd + ": " + r.out);
    return StringHelper::trim(r.out);
  };
  sh("openssl ecparam -name prime256v1 -genkey -noout -out '" + pem + "' 2>&1");
  Key k;
  // Unencrypted PKCS#8 in DER form, on a single Base64 line (-w0) so that it can travel as one
  // JSON string.
  k.privatePkcs8 = sh("openssl pkcs8 -topk8 -nocrypt -in '" + pem + "' -outform DER | base64 -w0");
  // The DER public key ends with the uncompressed point: one byte 0x04 and two coordinates of 32
  // bytes, so the last 65 bytes are the point. A line break in the Base64 would end up inside the
  // device record.
  k.publicPoint = sh("openssl ec -in '" + pem + "' -pubout -outform DER 2>/dev/null | tail -c 65 | base64 -w0");
  return k;
}

// Each test gets its own directory, slapd, Quorin and Talvex. SetUp fills the store and the
// configuration and starts the services, browse() runs one scenario of the script against them,
// and the test then reads the effects through device(), logon(), the fake systemctl or ldapsearch.
class ConsoleBrowser : public ::testing::Test {
 protected:
  // The order matters: store and configuration must be complete before a service starts, and
  // Quorin must be up before Talvex. A skip or a failed assertion leaves early, so TearDown has to
  // cope with services that were not started.
  void SetUp() override {
    if (std::string(ASX_UI_DIR).empty() || !std::filesystem::exists(std::string(ASX_UI_DIR) + "/index.html"))
      GTEST_SKIP() << "the web interface is not built (no npm)";
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
    const auto& pki = TestPki::shared();
    for (const char* d : {"conf", "db", "log"}) std::filesystem::create_directories(dir_.file(d));
    // The copy goes under the installation root that Talvex receives in ASX70_ROOT. It is
    // recursive so that files in subdirectories come along.
    std::filesystem::copy(ASX_UI_DIR, dir_.file("wwwroot"), std::filesystem::copy_options::recursive);
    { AMDB store(dir_.file("db/AccountMgmt.db")); }
    key_ = makeKey(dir_);
    // alice (admins) signs in with TOTP; henry ("staff, ops") enrols TOTP;
    // bob has a TOTP device to be removed; grace has a security key.
    const std::string sql =
        "INSERT INTO Users(name, dn, ama) VALUES('alice', '" + Slapd::userDn("alice") +
        "', 'VAM1:A0:Malice;totp;6;SHA1;30;0;" + kAdminSecret + ":');"
        "INSERT INTO Users(name, dn, ama) VALUES('bob', '" + Slapd::userDn("bob") +
        "', 'VAM1:A0:Mbob;totp;6;SHA1;30;0;" + kBobSecret + ":');"
        "INSERT INTO Users(name, dn, ama) VALUES('grace', '" + Slapd::userDn("grace") + "', 'VAM1:A0:Mgrace;fido2;" +
        "Z3JhY2U=;" + kCredentialId + ";" + key_.publicPoint + ";0;text;;0:');"
        "INSERT INTO Groups(name, dn, amca) VALUES('admins', 'cn=admins,ou=groups,dc=example,dc=com', "
        "'VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3');"
        "INSERT INTO Groups(name, dn, amca) VALUES('staff, ops', '" + kOpsGroup + "', "
        "'VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=1');";
    // The inserts need the tables of the store opened just above. Its scope has closed it by now,
    // so sqlite3 does not write beside an open handle.
    const RunResult r = run({"sqlite3", dir_.file("db/AccountMgmt.db"), sql});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string p = "ASXProfile 501";
    std::vector<std::pair<std::string, std::string>> sections = quorinListenerSections(quorinPort_);
    // The database path is relative to the installation root. The relying party is "localhost"
    // because WebAuthn ties it to the host name of the page, which is why baseUrl in browse() uses
    // that name and not the numeric address.
    sections.emplace_back(p + "\\LogonPolicy",
                          "enableMFA=0x40000023\naccountMgmtSource=0x1\naccountMgmtDBPath=\"db/AccountMgmt.db\"\n"
                          "MFAServiceTimeout=0x14\nOTPIssuer=\"ACME Corp\"\nFIDO2RelyingPartyID=\"localhost\"\n");
    // The console takes servers named with their priority first.
    for (auto& s : slapdServerSections(slapd_.port(), "groupTypes=0x17\ngroupNestedDepth=0x1\n")) {
      // Replaces the nine characters of the address at the end of the section name and keeps the
      // backslash before them, so the last part of the name becomes the address with "001_" in
      // front.
      if (s.first.ends_with("\\127.0.0.1")) s.first.replace(s.first.size() - 9, 9, "001_127.0.0.1");
      sections.push_back(std::move(s));
    }
    // The console serves plain HTTP here, with the HTTPS port set to 0; browsers treat localhost
    // as a secure context, so security keys work without TLS. The adminGroup value must equal the
    // group name inserted above, or alice would not be an administrator.
    sections.emplace_back(p + "\\WebMgmt", "listenerBindAddress=\"127.0.0.1\"\nlistenerPortHTTP=" + std::to_string(webPort_) +
                                               "\nlistenerPortHTTPS=0x0\nadminGroup=\"admins\"\nsyncClientPkcs12Name=\"" +
                                               pki.clientP12() + "\"\nsyncClientPkcs12Password=\"" + pki.password() + "\"\n");
    sections.emplace_back(p + "\\WebMgmt\\Log", "logLevel=0x7\n");
    sections.emplace_back(p + "\\Variables\\BeforeSync\\10___GROUP__", "source=\"%LDAPUser:__GROUP__[]%\"\ntransmitDestination=0x3\n");
    // Written before either service starts. The first test later reads this same file to see the
    // setting that the page changed.
    writeFile(dir_.file("conf/asxprofiles.conf"), configText(sections));

    // The directory of the fake systemctl comes first, so it is found before the system's own. The
    // fallback is needed because a null pointer from getenv must not be turned into a string.
    const std::string path = tools_.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    const std::vector<std::string> env = {"ASX70_ROOT=" + dir_.path(), "PATH=" + path};
    quorin_ = std::make_unique<ChildProcess>(std::vector<std::string>{binaryDir() + "/quorin/Quorin"}, env,
                                             dir_.file("quorin.out"));
    ASSERT_TRUE(waitForText(dir_.file("log/NaxAPX.log"), "Startup succeeded")) << quorin_->output();
    talvex_ = std::make_unique<ChildProcess>(std::vector<std::string>{binaryDir() + "/talvex/Talvex"}, env,
                                             dir_.file("talvex.out"));
    // This log line shows the directory connection, not an open web port, so the port is polled
    // separately below.
    ASSERT_TRUE(waitForText(dir_.file("log/Talvex.log"), "Connected to LDAP.")) << readFile(dir_.file("log/Talvex.log"));
    bool listening = false;
    // Up to 300 tries with 100 ms between them, about 30 seconds. The loop ends at the first
    // connection that is accepted.
    for (int i = 0; i < 300 && !listening; ++i) {
      const int fd = connectLoopback(webPort_);
      listening = fd >= 0;
      // The connection was just a probe, and its descriptor is owned here.
      if (listening) ::close(fd);
      else std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(listening) << readFile(dir_.file("log/Talvex.log"));
  }
  void TearDown() override {
    // Both services are told to stop before either is waited for, so their shutdowns overlap. The
    // pointers are null when SetUp skipped or failed early.
    if (talvex_) talvex_->signal(SIGTERM);
    if (quorin_) quorin_->signal(SIGTERM);
    if (talvex_) talvex_->wait(10s);
    if (quorin_) quorin_->wait(10s);
  }

  // Runs one scenario of the script; its result object, or a skip.
  nlohmann::json browse(const std::string& scenario) {
    // Outside the temporary directory, so that the pictures can be looked at after the run.
    const std::string shots = binaryDir() + "/webconsole/ui/screenshots";
    nlohmann::json cfg = {
        {"baseUrl", "http://localhost:" + std::to_string(webPort_)},
        {"shotsDir", shots},
        {"resultFile", dir_.file("result.json")},
        {"admin", {{"user", "alice"}, {"password", kPw}, {"totpSecret", kAdminSecret}}},
        {"portal", {{"user", "henry"}, {"password", kPw}}},
        {"fido2", {{"user", "grace"}, {"password", kPw}, {"credentialId", kCredentialId}, {"privateKey", key_.privatePkcs8},
                   {"rpId", "localhost"}}},
        {"users", {{"find", "bob"}, {"name", "bob"}, {"group", "staff, ops"}}},
        {"setting", {{"node", "ASXProfile 501\\AmbrelProxy"}, {"key", "connectTimeout"}, {"value", 7}}},
        {"pages", nlohmann::json::array()},
    };
    // Each entry is name, path and expected title, in the order in which the loop below unpacks
    // them. A DN or node in a query is percent-encoded where needed, for example %2C for a comma
    // and %5C for a backslash.
    const std::vector<std::array<std::string, 3>> pages = {
        {"dashboard", "/dashboard", "Dashboard"},   {"users", "/users", "Users"},
        {"groups", "/groups", "Groups"},             {"userDetails", "/userDetails?dn=" + Slapd::userDn("bob"), "User"},
        {"groupDetails", "/groupDetails?dn=cn%3Dadmins%2Cou%3Dgroups%2Cdc%3Dexample%2Cdc%3Dcom", "Group"},
        {"apps", "/apps", "Apps"},                   {"reports", "/reports", "Reports"},
        {"logs", "/logs", "Logs"},                   {"settings", "/settings?node=ASXProfile%20501%5CAmbrelProxy", "Settings"},
        {"update", "/update", "Update"},             {"account", "/account", "Account"},
        {"auth-wizard", "/auth-wizard", "Directory setup wizard"},
        {"authtest", "/authtest", "Authentication test"},
        {"mfa-wizard", "/mfa-wizard", "MFA wizard"},
        {"mfa-assignment-wizard", "/mfa-assignment-wizard", "MFA assignment wizard"},
        {"enrollSignIn", "/enrollSignIn", "Authenticator enrolment"},
    };
    for (const auto& [name, path, title] : pages) cfg["pages"].push_back({{"name", name}, {"path", path}, {"title", title}});
    writeFile(dir_.file("browser.json"), cfg.dump());
    // The script takes the scenario and the path of its configuration; its answer comes back
    // through resultFile, apart from the printed output.
    const RunResult r = run({"node", sourceDir() + "/webconsole/ui/tests/browser.mjs", scenario, dir_.file("browser.json")});
    output_ = r.out;
    // Exit code 77 is the customary code for a skipped test. It is kept apart from a failure here,
    // and each test asserts that the flag is clear and prints the script's output.
    skipped_ = r.exitCode == 77;
    EXPECT_TRUE(r.exitCode == 0 || skipped_) << r.out << "\nTalvex log tail:\n" << tail(readFile(dir_.file("log/Talvex.log")));
    const std::string res = readFile(dir_.file("result.json"));
    // Empty text would make the parser throw, so it becomes an empty object on which contains()
    // simply answers false.
    return res.empty() ? nlohmann::json::object() : nlohmann::json::parse(res);
  }
  // Keeps the last 6000 characters: a log of 6500 is shown from offset 500, a shorter one whole.
  static std::string tail(const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; }
  // Opens the store anew on each call, so it sees what the services have written by then. A user
  // without an enrolment gives an empty type.
  AccountManagementAttribute::OTP device(const std::string& user) const {
    AMDB store(dir_.file("db/AccountMgmt.db"));
    return AccountManagementAttribute("VAM", store.getAMA(user, false)).otp;
  }
  // Signs in through Quorin with the command line client and returns its exit code and its JSON
  // answer.
  std::pair<int, nlohmann::json> logon(const std::string& user, const std::string& password) const {
    const TestPki& pki = TestPki::shared();
    RunResult r = run({binaryDir() + "/tools/quorin-logon", "--port", std::to_string(quorinPort_), "--p12", pki.clientP12(),
                       "--p12-password", pki.password(), "--ca", pki.caPem(), "--user", user, "--password", password});
    // The client may print text before the answer, so parsing starts at the first brace. Output
    // without a brace gives a null value.
    const size_t brace = r.out.find('{');
    return {r.exitCode, brace == std::string::npos ? nlohmann::json() : nlohmann::json::parse(r.out.substr(brace))};
  }
  static std::string totp(const std::string& secret, int steps) {
    // Moves the clock by whole periods of 30 seconds: at second 10 of a period, steps = 1 asks for
    // a time 40 seconds after its start, which is the code of the next period.
    const long t = static_cast<long>(std::time(nullptr)) + steps * 30;
    return StringHelper::trim(run({"oathtool", "--totp", "-b", "-N", "@" + std::to_string(t), secret}).out);
  }

  // The credential in grace's device record and the one given to the virtual authenticator must be
  // the same, so both are taken from here.
  static constexpr const char* kCredentialId = "Y3CaMWMstMrntO2xMs6qkwQcXI==";
  // Members are destroyed in reverse order, so the services declared further down go first, while
  // slapd and the directories still exist.
  Slapd slapd_;
  TempDir dir_, tools_;
  // Built from the path of tools_, which therefore has to be declared before it.
  FakeSystemctl fake_{tools_.path()};
  Key key_;
  int quorinPort_ = freeTcpPort();
  int webPort_ = freeTcpPort();
  std::unique_ptr<ChildProcess> quorin_, talvex_;
  std::string output_;
  bool skipped_ = false;
};

TEST_F(ConsoleBrowser, AdminSignsInWithTotpSeesServicesAndAppliesASetting) {
  const nlohmann::json r = browse("admin");
  ASSERT_FALSE(skipped_) << output_;
  // The page enters the decimal 7 given in browse(), and the file holds it in hexadecimal.
  EXPECT_THAT(readFile(dir_.file("conf/asxprofiles.conf")), HasSubstr("connectTimeout=0x7"));
  std::vector<std::string> calls;
  // The restarts may be recorded after the script has returned, so this waits up to about 10
  // seconds for Talvex's restart before both are checked.
  for (int i = 0; i < 100; ++i) {
    calls = fake_.calls();
    if (std::find(calls.begin(), calls.end(), "restart talvex") != calls.end()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(calls, ::testing::IsSupersetOf({"restart quorin", "restart talvex"}));
  // The object is const, and reading a missing key from a const JSON object is undefined, so
  // presence is asserted first.
  ASSERT_TRUE(r.contains("dashboardMs"));
  std::cout << "time to the first rendered dashboard: " << r["dashboardMs"] << " ms after the sign-in, "
            << r["dashboardLoadMs"] << " ms after a fresh page load\n";
  RecordProperty("dashboardMs", r["dashboardMs"].get<int>());
  RecordProperty("dashboardLoadMs", r["dashboardLoadMs"].get<int>());
}

TEST_F(ConsoleBrowser, EndUserEnrolsTotpFromTheQrCodeThenLogsOn) {
  const nlohmann::json r = browse("portalTotp");
  ASSERT_FALSE(skipped_) << output_;
  ASSERT_TRUE(r.contains("secret")) << output_;
  const std::string secret = r["secret"];
  // The issuer is the OTPIssuer value of the configuration, with its space percent-encoded.
  EXPECT_THAT(r["uri"].get<std::string>(), HasSubstr("issuer=ACME%20Corp"));
  EXPECT_EQ(device("henry").type, "totp");
  EXPECT_EQ(logon("henry", kPw).second["authStatusName"], "WRONG_PWD") << "the code is now required";
  // The code follows the password directly, with no separator. It is the next period's code, so it
  // differs from the one current at the enrolment, and the service has to accept one step ahead.
  const auto [rc, ok] = logon("henry", kPw + totp(secret, 1));
  EXPECT_EQ(rc, 0) << ok.dump();
}

TEST_F(ConsoleBrowser, EndUserSignsInWithASecurityKey) {
  browse("portalFido2");
  ASSERT_FALSE(skipped_) << output_;
  EXPECT_EQ(device("grace").fido2SignCount, "1") << "the key's counter, stored by the service";
}

// The pages of the routes still to be built, fed in the browser with answers
// of their data contracts (the sign-in and the console itself are real).
TEST_F(ConsoleBrowser, PagesShowAndSendWhatTheDataContractsSay) {
  // The page checks are all in the script; a failed one reaches this test as a non-zero exit code,
  // which browse() reports.
  browse("contracts");
  ASSERT_FALSE(skipped_) << output_;
}

TEST_F(ConsoleBrowser, AdminFindsAUserRemovesHerEnrolmentAndAssignsAGroup) {
  browse("users");
  ASSERT_FALSE(skipped_) << output_;
  EXPECT_EQ(device("bob").type, "") << "the enrolment is gone from the store";
  // Asks the directory itself and not the console. Without ldif-wrap=no a long member line would
  // be folded, and the search for the whole DN could miss it.
  const RunResult members = run({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", slapd_.url(), "-D", Slapd::kAdminDn,
                                 "-w", Slapd::kAdminPassword, "-b", kOpsGroup, "-s", "base", "member"});
  EXPECT_THAT(members.out, HasSubstr("member: " + Slapd::userDn("bob")));
}

TEST_F(ConsoleBrowser, AdminWatchesALogLineArriveLive) {
  browse("logs");
  ASSERT_FALSE(skipped_) << output_;
}

// The whole interface as the browser fetches it, compressed as a server
// would send it: the goal is well under 150 KB.
TEST(ConsoleBundle, StaysSmallAndHasNoRemoteReference) {
  if (std::string(ASX_UI_DIR).empty() || !std::filesystem::exists(std::string(ASX_UI_DIR) + "/index.html"))
    GTEST_SKIP() << "the web interface is not built (no npm)";
  size_t compressed = 0, files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ASX_UI_DIR)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Each file is compressed by itself, as it would be fetched, so the sum is what a first visit
    // transfers without headers.
    const RunResult r = run({"/bin/sh", "-c", "gzip -9 -c '" + e.path().string() + "' | wc -c"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    compressed += std::stoul(r.out);
    const std::string text = readFile(e.path().string());
    // No address of another origin in anything the browser loads (the update
    // page's links come from the server's answer, never from the bundle).
    for (const char* remote : {"http://", "https://", "//fonts.", "cdn"})
      EXPECT_EQ(text.find(std::string("src=\"") + remote), std::string::npos) << e.path() << " " << remote;
    EXPECT_EQ(text.find("@import url("), std::string::npos) << e.path();
  }
  // A nearly empty directory would pass the size limit and the searches trivially, so a minimum
  // number of files is required too.
  EXPECT_GE(files, 3u) << "the start document, the script and the style sheet";
  std::cout << "web interface: " << files << " files, " << compressed << " bytes compressed\n";
  RecordProperty("bundleBytesCompressed", static_cast<int>(compressed));
  // The limit is 153600 bytes.
  EXPECT_LT(compressed, 150u * 1024);
}

}  // namespace
}  // namespace asx::test
