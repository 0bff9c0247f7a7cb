// The console's cloud pairing, update check and notifications against a
// running Talvex: a local HTTPS stand-in plays the cloud authenticator
// service and another the update server, a fake systemctl on its PATH
// records the restart of the gateway service.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "common/config/ConfigHelper.h"
#include "common/store/NotificationQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/FakeSystemctl.h"
#include "tests/support/HttpsStub.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// SetUp brings up a signed-in console with no stored web service key. The tests drive it with
// post() and judge it by its answers, the rewritten configuration, the log and the requests the
// stubs recorded. For a different start-up state a test calls stop(), writeConf() and start() in
// that order.
class ConsoleCloudUpdate : public ::testing::Test {
 protected:
  // The cloud replies are set before start() because Talvex contacts the service while starting,
  // and signIn() needs a console that already answers.
  void SetUp() override {
    for (const char* d : {"conf", "db", "log"}) std::filesystem::create_directories(dir_.file(d));
    // Takes the place of the gateway program in this installation. The version it prints first is
    // the one the update test expects as installedBundle.
    test::writeScript(dir_.file("bin/quorin/Quorin"), "echo '7.0.5.21 1700000000'\n");
    cloud_.setReplies(json{{"/api/PairAPX", {{"pair", json::object()}}},
                           {"/api/CheckVersion", {{"body", R"({"status":0,"statusHeader":null,"statusText":"ok"})"}}},
                           {"/api/ListOTPDevices",
                            {{"paired", {{"body", R"({"status":0,"statusText":"","authDevices":[]})"}}}}}}
                          .dump());
    // No extra policy lines, hence no MFAWebServiceKey: each test begins unpaired.
    writeConf("");
    start();
    signIn();
  }
  void TearDown() override { stop(); }
  void stop() {
    // A test may already have stopped the process, and TearDown calls this again, so a null
    // pointer means there is nothing to do.
    if (!talvex_) return;
    talvex_->signal(SIGTERM);
    talvex_->wait(10s);
    // Clearing the pointer is what makes a second stop() harmless.
    talvex_.reset();
  }
  // The console's configuration: QOTP with the cloud stand-in, the update
  // stand-in, the built-in administrator; policy: further logon-policy lines.
  void writeConf(const std::string& policy, const std::string& mfa = "0x7",
                 const std::string& cloudAddress = "") {
    const std::string p = "ASXProfile 501";
    // Replaces the whole file, so a key stored by an earlier pairing is gone unless policy brings
    // it back. The policy text is appended as it is and has to end with a line break. An empty
    // cloudAddress selects the cloud stub.
    test::writeFile(
        dir_.file("conf/asxprofiles.conf"),
        test::configText(
            {{p + "\\LogonPolicy", "enableMFA=" + mfa + "\nOTPWebServiceDomainName=\"corp\"\n"
                                    "OTPWebServiceDomainUUID=\"1b4e28ba-2fa1-11d2-883f-0016d3cca427\"\n"
                                    "MFAWebServiceAddress=\"" + (cloudAddress.empty() ? cloud_.address() : cloudAddress) +
                                        "\"\nMFAWebServiceCAFile=\"" + pki_.caPem() + "\"\nMFAWebServicePairCode=\"" +
                                        ConfigHelper::EncryptWithMarker(kPairCode) + "\"\n" + policy},
             {p + "\\WebMgmt", "listenerBindAddress=\"127.0.0.1\"\nlistenerPortHTTP=" + std::to_string(webPort_) +
                                   "\nlistenerPortHTTPS=0x0\nenableDefaultUser=0x1\ndefaultUser=\"admin\"\n"
                                   "defaultPassword=\"S3cret-pw\"\nupdateServerAddress=\"https://" +
                                   updates_.address() + "\"\nupdateServerCAFile=\"" + pki_.caPem() + "\"\n"},
             {p + "\\WebMgmt\\Log", "logLevel=0x7\n"}}));
  }
  // Reads the whole log on each call. A caller interested in one start keeps the size from before
  // it and looks from there on.
  std::string log() const { return test::readFile(dir_.file("log/Talvex.log")); }
  void start() {
    // The fake systemctl is found first, so a restart ordered by the console is recorded and does
    // not reach the machine's services.
    const std::string path = tools_.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    // The counter gives each start its own output file, talvex1.out, talvex2.out and so on, so a
    // restart does not mix with the output before it.
    talvex_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{test::binaryDir() + "/talvex/Talvex"},
                                                   std::vector<std::string>{"ASX70_ROOT=" + dir_.path(), "PATH=" + path},
                                                   dir_.file("talvex" + std::to_string(++starts_) + ".out"));
    // Ready means that /version answers. The pauses alone add up to 60 seconds (1200 times 50 ms),
    // and each curl call may take up to 2 seconds more.
    for (int i = 0; i < 1200; ++i) {
      if (test::run({"curl", "-s", "--max-time", "2", url("/version")}).exitCode == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << talvex_->output() << test::readFile(dir_.file("log/Talvex.log"));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(webPort_) + path; }
  // The members argument is raw JSON without braces, placed after the session: "qotpReinit":1
  // gives an object with sessionID and qotpReinit. It relies on signIn() having filled session_.
  json post(const std::string& path, const std::string& members = "") {
    const std::string body = "{\"sessionID\":\"" + session_ + "\"" + (members.empty() ? "" : "," + members) + "}";
    const auto r = test::run({"curl", "-s", "--max-time", "60", url(path), "-H", "Content-Type: application/json",
                              "--data-binary", body});
    EXPECT_EQ(r.exitCode, 0) << path << ": " << r.out;
    // With exceptions turned off, an answer that is not JSON gives a discarded value, so a bad
    // answer shows up in the test's expectations and not as a throw.
    return json::parse(r.out, nullptr, false);
  }
  void signIn() {
    const auto r = test::run({"curl", "-s", url("/mgmt/signIn"), "-H", "Content-Type: application/json", "-d",
                              R"({"user":"admin","password":"S3cret-pw","authType":"Internal authentication"})"});
    // Takes the 36-character session identifier from the raw answer; post() sends it with each
    // later request.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\"sessionID\":\"([0-9a-f-]{36})\""))) << r.out;
    session_ = m[1];
  }
  // Returns the web service key from the configuration file in decrypted form, or an empty string
  // when there is none.
  std::string storedKey() {
    const std::string text = test::readFile(dir_.file("conf/asxprofiles.conf"));
    std::smatch m;
    // Matches just a value that carries the encryption marker, so a key stored in plain text
    // counts as missing and fails the pairing test.
    if (!std::regex_search(text, m, std::regex("MFAWebServiceKey=\"(\\{QLC8\\}[^\"]*)\""))) return "";
    return ConfigHelper::DecryptAuto(m[1]);
  }

  // Contains a plus sign and a slash on purpose useful to the test: both must be percent-encoded
  // in a query, or the service would read a different code.
  static constexpr const char* kPairCode = "c0de+/PAIRcodePAIRcodePAIRcodePAIRcodePAIRcodePAIRco==";
  // The directories and the stubs are declared before talvex_, so the process is destroyed first,
  // while they still exist. The stubs also need pki_, which therefore precedes them.
  test::TempDir dir_, tools_;
  test::FakeSystemctl fake_{tools_.path()};
  const test::TestPki& pki_ = test::TestPki::shared();
  test::HttpsStub cloud_{pki_.serverPem(), pki_.serverKey()};
  test::HttpsStub updates_{pki_.serverPem(), pki_.serverKey()};
  int webPort_ = test::freeTcpPort();
  int starts_ = 0;
  std::string session_;
  std::unique_ptr<test::ChildProcess> talvex_;
};

TEST_F(ConsoleCloudUpdate, PairingStoresTheNewKeyAndRestartsTheGatewayService) {
  // Shows that the key found after the pairing was stored by it.
  EXPECT_EQ(storedKey(), "");
  const json a = post("/mgmt/registerQOTP", "\"qotpReinit\":1");
  EXPECT_EQ(a["result"], "SUCCESS") << a.dump();
  EXPECT_EQ(a["qotpWebService"]["status"], 3) << a.dump();  // Running
  EXPECT_EQ(a["qotpWebService"]["qotpStatus"], 1) << a.dump();
  const std::string key = storedKey();
  // 121 bytes make 41 groups of three, the last one padded, and 41 times 4 is 164 characters.
  ASSERT_EQ(key.size(), 164u);
  const auto bytes = ConfigHelper::fromBase64(key);
  ASSERT_EQ(bytes.size(), 121u);
  // A DER sequence starts with 0x30, and the length byte 0x77 is 119, which with these two header
  // bytes gives the 121 above. Together they show one complete structure with nothing behind it.
  EXPECT_EQ(bytes[0], 0x30);
  EXPECT_EQ(bytes[1], 0x77);
  EXPECT_THAT(fake_.calls(), ::testing::Contains("restart quorin"));
  // The request went out with the access code of the settings.
  const auto requests = cloud_.requests();
  // The stub also records the requests made at start-up, so the pairing request is looked up by
  // its path and not by its position.
  bool sawPair = false;
  for (const auto& line : requests) {
    const json r = json::parse(line);
    if (r["path"] == "/api/PairAPX") {
      sawPair = true;
      // In the query, %2B is the plus sign and %2F the slash of the access code. A bare plus would
      // commonly be read as a space.
      EXPECT_THAT(r["query"].get<std::string>(), HasSubstr("code=c0de%2B%2FPAIRcode"));
    }
  }
  EXPECT_TRUE(sawPair);

  // A refused pairing afterwards keeps that key and restarts nothing.
  cloud_.setReplies(json{{"/api/PairAPX", {{"body", "9;bad"}}}}.dump());
  // The fake's list already holds the restart of the first pairing, so an unchanged length is what
  // proves that no second one followed.
  const size_t callsBefore = fake_.calls().size();
  const json refused = post("/mgmt/registerQOTP", "\"qotpReinit\":3");
  // The stub's body is "9;bad": the text after the semicolon comes back as msg, and the status
  // differs from the 1 of a successful pairing.
  EXPECT_EQ(refused["qotpWebService"]["qotpStatus"], 4) << refused.dump();
  EXPECT_EQ(refused["qotpWebService"]["msg"], "bad");
  EXPECT_EQ(storedKey(), key);
  EXPECT_EQ(fake_.calls().size(), callsBefore);
  // The log holds neither the key nor the access code.
  const std::string log = test::readFile(dir_.file("log/Talvex.log"));
  EXPECT_EQ(log.find(key), std::string::npos);
  // This part of the access code has no character that needs encoding, so the search finds both
  // the plain code and its form in a URL.
  EXPECT_EQ(log.find("PAIRcode"), std::string::npos);
}

TEST_F(ConsoleCloudUpdate, UpdateNewsReachesTheNotificationsOnceNewestFirst) {
  // The stub takes the body as a string, so the inner object is serialised first and then embedded
  // in the outer one. It carries both a new version and a news item, which should give two
  // notifications.
  updates_.setReplies(json{{"/update70n/gui",
                            {{"body", json{{"availableBundle", "7.0.6.0"},
                                           {"updateAvailable", true},
                                           {"downloadURL", "https://dl.example/7.0.6.0"},
                                           {"newsHeader", "Tip"},
                                           {"newsText", "Rotate keys yearly"}}
                                          .dump()}}}}
                          .dump());
  const json a = post("/mgmt/getUpdateInfo");
  EXPECT_EQ(a["result"], "SUCCESS") << a.dump();
  EXPECT_EQ(a["availableBundle"], "7.0.6.0");
  EXPECT_EQ(a["installedBundle"], "7.0.5.21");
  // The same news is fetched a second time. The count of two below shows that repeated news is not
  // added again.
  EXPECT_EQ(post("/mgmt/getUpdateInfo")["result"], "SUCCESS");

  const json n = post("/mgmt/getNotifications");
  ASSERT_EQ(n["result"], "SUCCESS") << n.dump();
  const json& msgs = n["notificationMessages"]["msgs"];
  ASSERT_EQ(msgs.size(), 2u) << n.dump();
  // The JSON type used here keeps the order of the members, so this checks the order in the answer
  // as well as the names.
  std::vector<std::string> names;
  for (auto it = msgs[0].begin(); it != msgs[0].end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "header", "text", "severity"}));
  // Compared as a set because both messages come from one check and may share a timestamp, which
  // leaves their order open.
  std::set<std::string> headers{msgs[0]["header"], msgs[1]["header"]};
  EXPECT_EQ(headers, (std::set<std::string>{"New version available", "Tip"}));
  // Timestamps of the same UTC format sort as text in order of time. Equality is allowed for the
  // same reason.
  EXPECT_GE(msgs[0]["timestamp"].get<std::string>(), msgs[1]["timestamp"].get<std::string>());
  // The file keeps its own names.
  EXPECT_THAT(test::readFile(dir_.file("db/Notifications.db")), HasSubstr("\"Timestamp\":"));

  // Clearing up to the newest leaves nothing; a read time alone sets lastRead.
  const std::string newest = msgs[0]["timestamp"];
  // Setting just the read time must leave the messages in place; they are cleared by the separate
  // call below.
  EXPECT_EQ(post("/mgmt/setNotificationsInfo", "\"notificationsReadTime\":\"2030-01-01T00:00:00Z\"")["result"],
            "SUCCESS");
  EXPECT_EQ(post("/mgmt/getNotifications")["notificationMessages"]["lastRead"], "2030-01-01T00:00:00Z");
  // The limit is inclusive: the message whose timestamp equals it goes too, so the newest
  // timestamp empties the list.
  EXPECT_EQ(post("/mgmt/setNotificationsInfo", "\"notificationsClearedTime\":\"" + newest + "\"")["result"],
            "SUCCESS");
  EXPECT_TRUE(post("/mgmt/getNotifications")["notificationMessages"]["msgs"].empty());

  // An unreachable update server is an error answer.
  updates_.setReplies(json{{"/update70n/gui", {{"status", 502}, {"body", ""}}}}.dump());
  // The console itself still answers normally here; the failure of the update server is reported
  // inside its JSON.
  const json failed = post("/mgmt/getUpdateInfo", "\"manualRequest\":1");
  EXPECT_EQ(failed["result"], "ERROR");
  EXPECT_THAT(failed["errorMessage"].get<std::string>(), ::testing::StartsWith("Update check failed: "));
}

// The start-up steps of QOTP: the stored key imported (or a fresh pair kept),
// the connection checked with it; an unreachable service is only logged, a
// stored key that is no key fails the start.
TEST_F(ConsoleCloudUpdate, StartUpImportsTheStoredKeyAndChecksTheConnection) {
  // Not paired yet: the stand-in knows no key of this installation.
  EXPECT_THAT(log(), HasSubstr("No web service key available!"));
  EXPECT_THAT(log(), HasSubstr("No domain entry exists!"));
  EXPECT_THAT(log(), HasSubstr("Web service communication failed, will retry on next request."));

  // A stored key: the device list of the connection check is signed with it.
  ASSERT_EQ(test::run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-outform", "DER", "-out",
                       dir_.file("key.der")}).exitCode, 0);
  // The public half is written out separately, so that the signature can be checked below without
  // the console's help.
  ASSERT_EQ(test::run({"openssl", "ec", "-inform", "DER", "-in", dir_.file("key.der"), "-pubout", "-outform", "DER",
                       "-out", dir_.file("pub.der")}).exitCode, 0);
  const std::string der = test::readFile(dir_.file("key.der"));
  const std::string keyText = ConfigHelper::toBase64(std::vector<uint8_t>(der.begin(), der.end()));
  // Talvex has to be down before the file is replaced, so that it reads the key at its next start.
  stop();
  // The stub's list keeps growing, so the requests of the next start are counted from here.
  const size_t before = cloud_.requests().size();
  cloud_.setReplies(json{{"/api/CheckVersion", {{"body", R"({"status":0})"}}},
                         {"/api/ListOTPDevices", {{"body", R"({"status":0,"authDevices":[]})"}}}}
                        .dump());
  // The key is stored encrypted with its marker, the same form that storedKey() looks for after a
  // pairing.
  writeConf("MFAWebServiceKey=\"" + ConfigHelper::EncryptWithMarker(keyText) + "\"\n");
  // The new start appends to the same log, so the messages expected below are searched from this
  // offset; the first start left others before it.
  size_t from = log().size();
  start();
  EXPECT_THAT(log().substr(from), HasSubstr("Web service key imported."));
  EXPECT_THAT(log().substr(from), HasSubstr("Web service communication success."));
  const auto requests = cloud_.requests();
  // At least two new requests: the version check and the device list. The device list has to be
  // the last one for back() to find it.
  ASSERT_GE(requests.size(), before + 2);
  const json devices = json::parse(requests.back());
  ASSERT_EQ(devices["path"], "/api/ListOTPDevices");
  const json body = json::parse(devices["body"].get<std::string>());
  const auto sig = ConfigHelper::fromBase64(body["signature"].get<std::string>());
  test::writeFile(dir_.file("sig"), std::string(sig.begin(), sig.end()));
  // The signed text is the domain name, the domain UUID and a final "0", joined without
  // separators. The first two must match the values in writeConf(), or the verification fails.
  test::writeFile(dir_.file("msg"), "corp1b4e28ba-2fa1-11d2-883f-0016d3cca4270");
  // openssl exits with 0 only when the signature fits the message and the public key, which proves
  // that the imported key did the signing.
  EXPECT_EQ(test::run({"openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", dir_.file("pub.der"), "-signature",
                       dir_.file("sig"), dir_.file("msg")}).exitCode, 0);
  EXPECT_EQ(log().find(keyText), std::string::npos) << "the key never reaches the log";

  // Nobody at the service's address: logged, and the console serves.
  stop();
  // A port that was just found free has no listener, so the connection fails. The second argument
  // repeats its default because the address comes after it.
  writeConf("", "0x7", "127.0.0.1:" + std::to_string(test::freeTcpPort()));
  // Taken after stop(), so lines written during the shutdown do not count for the next start.
  from = log().size();
  start();
  EXPECT_THAT(log().substr(from), HasSubstr("Web service communication failed, will retry on next request."));
  EXPECT_EQ(test::run({"curl", "-s", "--max-time", "5", url("/version")}).exitCode, 0) << "the console serves";

  // A stored key that is no key ends the start.
  stop();
  writeConf("MFAWebServiceKey=\"bm90IGEga2V5\"\n");
  const std::string path = tools_.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  // Started by hand because start() waits for a console that answers, and this one is expected to
  // exit. talvex_ stays empty, so TearDown has nothing to stop.
  test::ChildProcess failing({test::binaryDir() + "/talvex/Talvex"}, {"ASX70_ROOT=" + dir_.path(), "PATH=" + path},
                             dir_.file("failing.out"));
  const auto code = failing.wait(60s);
  // An empty result means that the process was still running after 60 seconds, so this must hold
  // before the value is read.
  ASSERT_TRUE(code.has_value());
  // The process has to end by itself with code 1; an end by a signal, such as a crash, does not
  // count as a refused start.
  EXPECT_FALSE(code->signaled);
  EXPECT_EQ(code->code, 1);
  EXPECT_THAT(test::readFile(dir_.file("WebMgmtLastError.txt")), ::testing::StartsWith("Startup failed: "));
}

}  // namespace
}  // namespace asx
