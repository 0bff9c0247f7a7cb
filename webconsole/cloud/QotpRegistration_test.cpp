#include "webconsole/cloud/QotpRegistration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/cloud/WebService.h"
#include "common/cloud/WebServiceEC.h"
#include "common/config/ConfigHelper.h"
#include "common/config/LogonPolicy.h"
#include "common/util/SystemInfo.h"
#include "tests/support/ConfigText.h"
#include "tests/support/FakeSystemctl.h"
#include "tests/support/HttpsStub.h"
#include "tests/support/SilentListener.h"
#include "tests/support/TestPki.h"
#include "webconsole/app/Config.h"
#include "webconsole/status/QueryServiceStatus.h"

namespace asx::webconsole {
namespace {

using namespace webapi;
using nlohmann::json;
using ::testing::HasSubstr;
using S = ServiceStatusEntry::ServiceStatusEntryStatus;

constexpr const char* kSession = "7a0c5e11-0000-4000-8000-0000000000b1";
const std::string kPairCode = "p+/PAIRcodePAIRcodePAIRcodePAIRcodePAIRcodePAIRcode12==";
// The same code percent-encoded as the query string must carry it: "+" becomes %2B, "/" becomes
// %2F and each "=" becomes %3D.
const std::string kPairCodeSent = "p%2B%2FPAIRcodePAIRcodePAIRcodePAIRcodePAIRcodePAIRcode12%3D%3D";

// An installation folder whose configuration file holds the logon policy, a
// cloud stand-in, a fake systemctl, and a registration whose console client
// exists. Only kSession passes the session check.
class QotpRegistrationTest : public ::testing::Test {
 protected:
  // The environment variable points the installation root at the temporary folder, so the code
  // under test reads and writes the configuration file made below.
  QotpRegistrationTest() : root("ASX70_ROOT", dir.path()), fake(tools.path()), config(d.log) {
    ::mkdir(dir.file("conf").c_str(), 0700);
    test::writeFile(conf(), test::configText({{"ASXProfile 501\\LogonPolicy", "enableMFA=0x7\n"}}));
    // A process-wide setting, not one of this registration; the destructor has to put it back so
    // that later tests do not call the fake.
    QueryServiceStatus::setSystemctl(fake.program());
    config.OTPWebServiceDomainName = "corp";
    config.OTPWebServiceDomainUUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    config.MFAWebServiceAddress = stub.address();
    config.MFAWebServiceCAFile = pki.caPem();
    config.MFAWebServicePairCode = kPairCode;
    config.MFAWebServiceQueryCode = "query";
    startKeys = std::make_shared<WebServiceEC>(d.log);
    startKeys->GenerateKeys();
    // Serves as the client the console had before. Tests compare pointers with it to tell whether
    // a registration has installed another one.
    startClient = std::make_shared<WebService>(d.log, startKeys, config.toWebServiceConfig("7.0.5.21"));
    installedClient = startClient;
    QotpRegistration::Context c;
    c.log = &d.log;
    // The explicit return type keeps this a reference, so changes a test makes to config after the
    // set-up reach the registration.
    c.config = [this]() -> const Config& { return config; };
    c.checkSession = [](const NullableText& id) -> std::optional<GenericResponse> {
      if (id == kSession) return std::nullopt;
      GenericResponse r = GenericResponse::error("Invalid sessionID!");
      r.result = std::string(RESULT::SESSIONID);
      return r;
    };
    c.currentClient = [this] { return installedClient; };
    // installedKeys stays null until this runs, which lets a test prove that nothing was
    // installed.
    c.install = [this](std::shared_ptr<WebServiceEC> k, std::shared_ptr<WebService> w) {
      installedKeys = std::move(k);
      installedClient = std::move(w);
    };
    c.restartProxy = [this] { return QueryServiceStatus::restartService(QueryServiceStatus::Product::APX, d.log); };
    c.storeSetting = [](const std::string& n, const std::string& v) { LogonPolicy::WriteWsReg(n, v); };
    // Two seconds in place of the client's own limit, so the time-out case ends soon.
    c.timeoutMs = 2000;
    reg = std::make_unique<QotpRegistration>(std::move(c));
  }
  ~QotpRegistrationTest() override { QueryServiceStatus::setSystemctl("systemctl"); }

  std::string conf() const { return dir.file("conf/asxprofiles.conf"); }
  void replies(const json& j) { stub.setReplies(j.dump()); }
  // The service pairs by checking the signature, then the connection check
  // passes only with the paired key.
  void realService() {
    replies({{"/api/PairAPX", {{"pair", json::object()}}},
             {"/api/CheckVersion", {{"body", R"({"status":0,"statusHeader":null,"statusText":"ok"})"}}},
             {"/api/ListOTPDevices", {{"paired", {{"body", R"({"status":0,"statusText":"","authDevices":[]})"}}}}}});
  }
  // Each recorded request is one line of JSON; only those for the given path are returned, in the
  // order they were recorded.
  std::vector<json> requests(const std::string& path) {
    std::vector<json> out;
    for (const auto& line : stub.requests()) {
      json j = json::parse(line);
      if (j["path"] == path) out.push_back(j);
    }
    return out;
  }
  std::unique_ptr<GenericResponse> call(QOTPReinit option) {
    RegisterQOTPRequest r;
    r.sessionID = kSession;
    r.qotpReinit = option;
    return reg->registerQOTP(r);
  }
  // Expects the SUCCESS answer with its entry. It returns a value, so gtest's fatal ASSERT macros
  // cannot be used here; a wrong type or a missing entry is recorded as a failure and an empty
  // entry is returned, which keeps the test from dereferencing null.
  static ServiceStatusEntry entry(const std::unique_ptr<GenericResponse>& a) {
    auto* r = dynamic_cast<RegisterQOTPResponse*>(a.get());
    EXPECT_NE(r, nullptr) << a->result.value_or("") << " " << a->errorMessage.value_or("");
    EXPECT_EQ(a->result, "SUCCESS");
    if (!r || !r->qotpWebService) {
      ADD_FAILURE() << "no qotpWebService entry";
      return {};
    }
    return *r->qotpWebService;
  }
  // The stored MFAWebServiceKey of the file, deciphered; "" when none.
  std::string storedKey() {
    const std::string text = test::readFile(conf());
    const auto at = text.find("MFAWebServiceKey=\"");
    if (at == std::string::npos) return "";
    // The searched text MFAWebServiceKey=" has 18 characters, 16 for the name and one each for the
    // equals sign and the quote, so start is the value's first character. The value runs to the
    // next quote.
    const auto start = at + 18;
    const std::string value = text.substr(start, text.find('"', start) - start);
    // The marker shows that the file holds the key in enciphered form and not as plain Base64.
    EXPECT_TRUE(value.starts_with("{QLC8}")) << value;
    return ConfigHelper::DecryptAuto(value);
  }
  size_t restarts() const {
    size_t n = 0;
    // Counts only the restarts of the gateway service; other systemctl calls are passed over.
    for (const auto& c : fake.calls()) n += c.starts_with("restart quorin") ? 1 : 0;
    return n;
  }

  // Members are initialised in the order declared here, and later ones use earlier ones: root and
  // fake need the folders, config needs the log in d, and stub needs pki. Reordering them would
  // hand out objects not yet built.
  test::TempDir dir, tools;
  test::ScopedEnv root;
  test::FakeSystemctl fake;
  test::RecordedDispatcher d;
  Config config;
  const test::TestPki& pki = test::TestPki::shared();
  test::HttpsStub stub{pki.serverPem(), pki.serverKey()};
  std::shared_ptr<WebServiceEC> startKeys, installedKeys;
  std::shared_ptr<WebService> startClient, installedClient;
  // Declared last and so destroyed first, while the members its functions reach through this still
  // exist.
  std::unique_ptr<QotpRegistration> reg;
};

// Follows one new key through all its places: the file, the installed pair, currentKey() and the
// request body must agree, and exactly one restart must follow.
TEST_F(QotpRegistrationTest, NewKeyIsPairedStoredInstalledCheckedAndTheServiceRestarted) {
  realService();
  const ServiceStatusEntry e = entry(call(QOTPReinit::Reinit));
  EXPECT_EQ(e.status, S::Running) << e.msg.value_or("");
  EXPECT_EQ(e.qotpStatus, QOTPStatus::Success);

  // The stored key: 164 Base64 characters of 121 bytes with the fixed prefix,
  // holding the pair that was paired and installed.
  const std::string key = storedKey();
  // 121 bytes make 41 groups of three, the last one padded, and 41 times 4 characters is 164.
  ASSERT_EQ(key.size(), 164u);
  const auto bytes = ConfigHelper::fromBase64(key);
  ASSERT_EQ(bytes.size(), 121u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7),
            (std::vector<uint8_t>{0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20}));
  ASSERT_TRUE(installedKeys);
  EXPECT_NE(installedClient, startClient);
  EXPECT_EQ(installedKeys->ExportKeys(), key);
  EXPECT_EQ(reg->currentKey(), key);

  const auto pair = requests("/api/PairAPX");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0]["query"], "code=" + kPairCodeSent);
  // ordered_json keeps the fields in the order they were sent; the plain json type sorts its keys,
  // so the order check below would be lost.
  const auto body = nlohmann::ordered_json::parse(pair[0]["body"].get<std::string>());
  std::vector<std::string> names;
  for (auto it = body.begin(); it != body.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"domainName", "domainUUID", "timestamp", "publicKey", "apxVersion",
                                             "machineID", "hostname", "signature"}));
  EXPECT_EQ(body["publicKey"], ConfigHelper::toBase64(installedKeys->publicKeyDer()));
  EXPECT_EQ(body["apxVersion"], "7.0.5.21");
  EXPECT_EQ(body["machineID"], QotpRegistration::machineID());
  EXPECT_EQ(body["hostname"], SystemInfo::hostName());
  // The timestamp counts whole minutes since the epoch. A difference of one is allowed because the
  // minute may change between the request and this line.
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(body["timestamp"].get<int64_t>() - minutes), 1);
  EXPECT_EQ(restarts(), 1u) << "the fake systemctl saw the restart";
  // Two separate messages: "created." comes from choosing the key for Reinit, "generated" from
  // storing it after the service accepted. find gives an empty string when no such line was
  // logged.
  EXPECT_NE(d.rec->find(7, "Web service key created."), "");
  EXPECT_NE(d.rec->find(7, "Web service key generated"), "");
}

// openssl verifies the signature over the UTF-16LE bytes of the signed text,
// and not over its UTF-8 bytes.
TEST_F(QotpRegistrationTest, SignatureVerifiesWithOpensslOverUtf16le) {
  // The refusal does not matter here: the request was signed and recorded before the reply came,
  // and the recorded request is all this test needs.
  replies({{"/api/PairAPX", {{"body", "9;bad"}}}});
  call(QOTPReinit::Reinit);
  const auto pair = requests("/api/PairAPX");
  ASSERT_EQ(pair.size(), 1u);
  const json b = json::parse(pair[0]["body"].get<std::string>());
  // The timestamp goes last in the signed text, although it is the third field of the body.
  // Another order would give different bytes and the check would fail.
  const std::string signedText = b["domainName"].get<std::string>() + b["domainUUID"].get<std::string>() +
                                 b["publicKey"].get<std::string>() + b["apxVersion"].get<std::string>() +
                                 b["machineID"].get<std::string>() + b["hostname"].get<std::string>() +
                                 std::to_string(b["timestamp"].get<int64_t>());
  const auto pub = ConfigHelper::fromBase64(b["publicKey"].get<std::string>());
  test::writeFile(dir.file("pub.der"), std::string(pub.begin(), pub.end()));
  const auto sig = ConfigHelper::fromBase64(b["signature"].get<std::string>());
  test::writeFile(dir.file("sig"), std::string(sig.begin(), sig.end()));
  test::writeFile(dir.file("utf8"), signedText);
  std::string utf16;
  // An ASCII character in UTF-16LE is its own byte followed by a zero byte, so "d" becomes 64 00.
  // This shortcut would be wrong for any other text.
  for (char ch : signedText) utf16 += std::string{ch, '\0'};  // the text is ASCII
  test::writeFile(dir.file("utf16"), utf16);
  // Hands the message file to openssl with the public key taken from the request itself; exit code
  // 0 means that the signature fits.
  auto verify = [&](const std::string& msg) {
    return test::run({"openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", dir.file("pub.der"),
                      "-signature", dir.file("sig"), dir.file(msg)});
  };
  const auto ok = verify("utf16");
  EXPECT_EQ(ok.exitCode, 0) << ok.out;
  EXPECT_THAT(ok.out, HasSubstr("Verified OK"));
  EXPECT_NE(verify("utf8").exitCode, 0);
}

// One-letter values show the order in the result: d, u, P, the version, m, h and then 123. The
// signature is set only to show that it stays out of the text it signs.
TEST(PairSignedText, JoinsTheSevenValuesWithoutSeparators) {
  PairAPXRequest r;
  r.domainName = "d";
  r.domainUUID = "u";
  r.timestamp = 123;
  r.publicKey = "P";
  r.apxVersion = "7.0.5.21";
  r.machineID = "m";
  r.hostname = "h";
  r.signature = "ignored";
  EXPECT_EQ(WebService::pairSignedText(r), "duP7.0.5.21mh123");
}

// Replies that are no pairing: the entry tells what happened, and the stored
// key, the console's client and the running gateway service stay as they were.
TEST_F(QotpRegistrationTest, FailedPairingsTable) {
  test::SilentListener silent;
  // The expected msg is the part of the reply after its last semicolon. The HTTP 500 case sends a
  // body that would mean success with a normal status, so it proves that the status counts too.
  struct Case {
    const char* name;
    json pairReply;  // null: no stand-in at that address
    std::string address;
    QOTPStatus status;
    std::string msg;
  } cases[] = {
      {"already", {{"body", "1;already"}}, "", QOTPStatus::RegisterNeededExistingKey, "already"},
      {"refused", {{"body", "9;bad"}}, "", QOTPStatus::CommError, "bad"},
      {"no semicolon", {{"body", "garbage"}}, "", QOTPStatus::CommError, "garbage"},
      {"HTTP 500", {{"status", 500}, {"body", "0;"}}, "", QOTPStatus::CommError, ""},
      {"time-out", nullptr, "127.0.0.1:" + std::to_string(silent.port()), QOTPStatus::CommError, ""},
      {"unreachable", nullptr, "127.0.0.1:" + std::to_string(test::freeTcpPort()), QOTPStatus::CommError, ""},
  };
  // A key stored before, which every failure must leave.
  test::writeFile(conf(), test::readFile(conf()) + "MFAWebServiceKey=\"" +
                              ConfigHelper::EncryptWithMarker(startKeys->ExportKeys()) + "\"\n");
  // Taken after the old key was added, so comparing the whole file later shows both that the key
  // is still there and that nothing else was written.
  const std::string before = test::readFile(conf());
  for (const Case& c : cases) {
    // Both options generate a new key, which must be discarded when the pairing fails. Six cases
    // with two options make twelve registrations on one fixture, so a side effect of any of them
    // would show up in the later checks as well.
    for (QOTPReinit option : {QOTPReinit::Reinit, QOTPReinit::ReinitKeyOverwrite}) {
      config.MFAWebServiceAddress = c.address.empty() ? stub.address() : c.address;
      if (!c.pairReply.is_null()) replies({{"/api/PairAPX", c.pairReply}});
      // entry() also expects the result SUCCESS: a failed pairing is told in the entry, not by an
      // error answer.
      const ServiceStatusEntry e = entry(call(option));
      EXPECT_EQ(e.status, S::Error) << c.name;
      EXPECT_EQ(e.qotpStatus, c.status) << c.name;
      EXPECT_EQ(e.msg, c.msg) << c.name;
      EXPECT_EQ(test::readFile(conf()), before) << c.name << ": the stored key is unchanged";
      EXPECT_EQ(installedClient, startClient) << c.name;
      EXPECT_EQ(restarts(), 0u) << c.name;
    }
  }
}

TEST_F(QotpRegistrationTest, KeepingTheStoredKeyPairsWithItAndStoresNothing) {
  // Set after the registration was built and still seen, because currentKey() reads the
  // configuration at each call as long as no key has been stored.
  config.MFAWebServiceKey = startKeys->ExportKeys();
  realService();
  const std::string before = test::readFile(conf());
  const ServiceStatusEntry e = entry(call(QOTPReinit::ReinitKeyKeep));
  EXPECT_EQ(e.status, S::Running) << e.msg.value_or("");
  const auto pair = requests("/api/PairAPX");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(json::parse(pair[0]["body"].get<std::string>())["publicKey"],
            ConfigHelper::toBase64(startKeys->publicKeyDer()));
  // No new key was made, so the storing step is skipped and the file must stay the same to the
  // byte.
  EXPECT_EQ(test::readFile(conf()), before);
  ASSERT_TRUE(installedKeys);
  EXPECT_EQ(installedKeys->ExportKeys(), config.MFAWebServiceKey);
  // The gateway service is restarted even though the key has not changed.
  EXPECT_EQ(restarts(), 1u);
}

// Paired, but the connection check says the service knows no such domain.
TEST_F(QotpRegistrationTest, PairedButUnknownDomainAsksForRegistrationWithTheStoredKey) {
  // The reply "0;" counts as an accepted pairing, so the registration goes on to store, install
  // and check. The failure arises only in the connection check.
  replies({{"/api/PairAPX", {{"body", "0;"}}},
           {"/api/CheckVersion", {{"body", R"({"status":0,"statusHeader":null,"statusText":"ok"})"}}},
           {"/api/ListOTPDevices", {{"paired", json::object()}}}});  // nothing paired at the stand-in
  const ServiceStatusEntry e = entry(call(QOTPReinit::ReinitKeyOverwrite));
  EXPECT_EQ(e.status, S::Error);
  EXPECT_EQ(e.qotpStatus, QOTPStatus::RegisterNeededExistingKey) << "a key is stored";
  EXPECT_THAT(e.msg.value_or(""), HasSubstr("No domain entry exists!"));
  // The failed check does not undo the earlier steps: the new key remains in the file and the
  // restart still takes place.
  EXPECT_EQ(storedKey().size(), 164u);
  EXPECT_NE(d.rec->find(7, "Register web service needed"), "");
  EXPECT_EQ(restarts(), 1u);
}

// The first four cases are turned down by the checks in registerQOTP, each with its own message.
// The last three pass those checks and fail with an exception in registerChecked, which is why
// they share "Internal error".
TEST_F(QotpRegistrationTest, RefusalsBeforeAnyPairing) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    NullableText session;
    QOTPReinit option;
    std::string result, message;
  } cases[] = {
      {"no session", [] {}, "wrong", QOTPReinit::Reinit, "SESSIONID", "Invalid sessionID!"},
      {"no domain", [this] { config.OTPWebServiceDomainUUID.clear(); }, kSession, QOTPReinit::Reinit, "ERROR",
       "OTPWebServiceDomainName is not set"},
      {"option 0", [] {}, kSession, QOTPReinit{0}, "ERROR", "Unknown qotpReinit option"},
      {"option 4", [] {}, kSession, QOTPReinit{4}, "ERROR", "Unknown qotpReinit option"},
      {"keep without a key", [] {}, kSession, QOTPReinit::ReinitKeyKeep, "ERROR", "Internal error"},
      {"keep with a bad key", [this] { config.MFAWebServiceKey = "bm90IGEga2V5"; }, kSession,
       QOTPReinit::ReinitKeyKeep, "ERROR", "Internal error"},
      {"QOTP off at start", [this] { installedClient.reset(); }, kSession, QOTPReinit::Reinit, "ERROR",
       "Internal error"},
  };
  realService();
  const std::string before = test::readFile(conf());
  for (const Case& c : cases) {
    // All cases share one fixture, so what a case's setUp changes is saved here and put back after
    // the call. Otherwise the cleared UUID would make each later case with a valid session fail
    // for the wrong reason.
    const auto savedConfigUuid = config.OTPWebServiceDomainUUID;
    const auto savedClient = installedClient;
    c.setUp();
    RegisterQOTPRequest r;
    r.sessionID = c.session;
    r.qotpReinit = c.option;
    const auto a = reg->registerQOTP(r);
    EXPECT_EQ(a->result, c.result) << c.name;
    EXPECT_EQ(a->errorMessage, c.message) << c.name;
    // A refusal is a plain GenericResponse, without the qotpWebService entry that a tried pairing
    // carries.
    EXPECT_EQ(dynamic_cast<RegisterQOTPResponse*>(a.get()), nullptr) << c.name;
    config.OTPWebServiceDomainUUID = savedConfigUuid;
    config.MFAWebServiceKey.clear();
    installedClient = savedClient;
  }
  EXPECT_TRUE(requests("/api/PairAPX").empty());
  EXPECT_EQ(test::readFile(conf()), before);
  EXPECT_FALSE(installedKeys) << "no key pair was installed";
  EXPECT_EQ(restarts(), 0u);
}

TEST_F(QotpRegistrationTest, FailedRestartIsAnErrorAnswer) {
  realService();
  // Makes only the fake's restart command fail; pairing, storing and the connection check run as
  // in the successful case.
  fake.setExitCode(1, "restart");
  const auto a = call(QOTPReinit::Reinit);
  EXPECT_EQ(a->result, "ERROR");
  EXPECT_EQ(a->errorMessage, "Restarting the Ambrel Proxy service failed!");
  // Storing happens before the restart and is not undone, since the service already knows the new
  // public key.
  EXPECT_EQ(storedKey().size(), 164u) << "the service holds the new key, so it stays stored";
}

}  // namespace
}  // namespace asx::webconsole
