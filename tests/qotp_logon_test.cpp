// QOTP push logons through a running Quorin against the local HTTPS stand-in
// of the cloud authenticator service, with a key made by openssl: the
// connection check at start-up, pushed codes deciphered and checked, trusted
// session tokens in place of the code, and the failures of the service
// (refusal, silence, malformed answers) while other logons go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "common/config/ConfigHelper.h"
#include "common/store/AMDB.h"
#include "common/token/SyncClient.h"
#include "common/util/StringHelper.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpsStub.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBV";
const std::string kPw = Slapd::kUserPassword;
const std::string kProfile = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";
// Access codes with the characters that need escaping in a query.
const std::string kQueryCode = "q+/QueryCode==";
const std::string kRequestCode = "r+/RequestCode==";

std::string section(const std::string& path) { return "\n" + kProfile + (path.empty() ? "" : "\\" + path) + "]\n\n"; }

std::string totp(int offsetSteps) {
  const long t = static_cast<long>(std::time(nullptr)) + offsetSteps * 30;
  return StringHelper::trim(run({"oathtool", "--totp", "-N", "@" + std::to_string(t), "-b", kSecret}).out);
}

std::string hexOf(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string base64(const std::string& b) { return ConfigHelper::toBase64(Bytes(b.begin(), b.end())); }

// The installation's key made by openssl, and what the service does with
// its public half: check signatures, encipher codes for it.
struct CloudKeys {
  TempDir dir;
  std::string stored;  // MFAWebServiceKey: Base64 of the DER ECPrivateKey
  CloudKeys() {
    ssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-outform", "DER", "-out", f("key.der")});
    ssl({"ec", "-inform", "DER", "-in", f("key.der"), "-pubout", "-outform", "DER", "-out", f("pub.der")});
    stored = base64(readFile(f("key.der")));
  }
  std::string f(const std::string& n) const { return dir.file(n); }
  void ssl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run(argv);
    if (r.exitCode != 0) throw std::runtime_error("openssl failed: " + r.out);
  }
  bool verifies(const std::string& text, const std::string& signatureBase64) const {
    const Bytes sig = ConfigHelper::fromBase64(signatureBase64);
    writeFile(f("sig"), std::string(sig.begin(), sig.end()));
    writeFile(f("msg"), text);
    return run({"openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", f("pub.der"), "-signature", f("sig"),
                f("msg")})
               .exitCode == 0;
  }
  // A success answer of the OTP request carrying code, enciphered as the
  // service does: a temporary P-256 key agreed with ours, SHA-256 of the
  // shared X coordinate as the AES-256-CBC key.
  std::string answerWith(const std::string& code) const {
    ssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f("temp.pem")});
    ssl({"ec", "-in", f("temp.pem"), "-pubout", "-outform", "DER", "-out", f("temp.pub")});
    ssl({"pkeyutl", "-derive", "-inkey", f("temp.pem"), "-peerform", "DER", "-peerkey", f("pub.der"), "-out", f("z")});
    ssl({"dgst", "-sha256", "-binary", "-out", f("aes"), f("z")});
    const std::string iv = "fedcba9876543210";
    writeFile(f("plain"), code);
    ssl({"enc", "-aes-256-cbc", "-K", hexOf(readFile(f("aes"))), "-iv", hexOf(iv), "-in", f("plain"), "-out",
         f("cipher")});
    return "0;;" + base64(readFile(f("cipher"))) + ";" + base64(readFile(f("temp.pub"))) + ";" + base64(iv);
  }
};

struct QotpInstallation {
  const TestPki& pki = TestPki::shared();
  TempDir dir;
  int port = freeTcpPort();
  HttpsStub stub{pki.serverPem(), pki.serverKey()};
  CloudKeys keys;
  std::unique_ptr<ChildProcess> quorin;
  int64_t ttl = 3600;

  QotpInstallation() {
    setOtpAnswer(json{{"status", 200}, {"body", "3;not asked yet"}});
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    const std::string policy =
        "enableMFA=0x80000005\naccountMgmtSource=0x1\naccountMgmtDBPath=\"db/AccountMgmt.db\"\nallowTOTPReuse=0x1\n"
        "MFAServiceTimeout=0x6\nMFAWebServiceAddress=\"" +
        stub.address() + "\"\nMFAWebServiceKey=\"" + keys.stored + "\"\nMFAWebServiceCAFile=\"" + pki.caPem() +
        "\"\nOTPWebServiceDomainName=\"corp\"\nOTPWebServiceDomainUUID=\"dom-uuid\"\nMFAWebServiceRequestCode=\"" +
        kRequestCode + "\"\nMFAWebServiceQueryCode=\"" + kQueryCode + "\"\ntrustedSessionTokenTTL=" +
        std::to_string(ttl) + "\n";
    const Slapd& d = Slapd::shared();
    const std::string conf =
        "[HKLM\\SOFTWARE\\Pellarin]\n" + section("") + section("Log") + "logLevel=0x7\n" + section("AmbrelProxy") +
        "listenerPort=" + std::to_string(port) + "\ntlsPkcs12Name=\"" + pki.serverP12() + "\"\ntlsPkcs12Password=\"" +
        pki.password() + "\"\ntlsCAFile=\"" + pki.caPem() + "\"\n" + section("LogonPolicy") + policy +
        section("LDAP") + section("LDAP\\Servers") + section("LDAP\\Servers\\127.0.0.1") +
        "port=" + std::to_string(d.port()) + "\nbaseDN=\"" + Slapd::kBase +
        "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\ntimeout=0x2\n";
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
    {
      AMDB store(dir.file("db/AccountMgmt.db"));
      store.setAMA("henry", Slapd::userDn("henry"), "", std::string("VAM1:A0:Mhenry;qotp;6;SHA1;30;0;") + kSecret + ":");
      store.setAMA("alice", Slapd::userDn("alice"), "", std::string("VAM1:A0:Malice;totp;6;SHA1;30;0;") + kSecret + ":");
    }
    quorin = std::make_unique<ChildProcess>(std::vector<std::string>{binaryDir() + "/quorin/Quorin"},
                                            std::vector<std::string>{"ASX70_ROOT=" + dir.path()},
                                            dir.file("out.txt"));
    if (!waitForText(dir.file("log/NaxAPX.log"), "Startup succeeded"))
      throw std::runtime_error("Quorin did not start: " + log());
  }
  std::string log() const { return readFile(dir.file("log/NaxAPX.log")); }

  void setOtpAnswer(const json& otpReply) {
    stub.setReplies(json{{"/api/CheckVersion", {{"status", 200}, {"body", R"({"status":0})"}}},
                         {"/api/ListOTPDevices",
                          {{"status", 200}, {"body", R"({"status":0,"authDevices":[{"id":"d1","user":"henry"}]})"}}},
                         {"/api/OTPRequest", otpReply}}
                        .dump());
  }
  std::vector<json> requests(const std::string& path) const {
    std::vector<json> out;
    for (const auto& line : stub.requests()) {
      json j = json::parse(line);
      if (j["path"] == path) out.push_back(std::move(j));
    }
    return out;
  }

  struct Logon {
    int32_t rc = -1;
    SyncClientResponse r;
    std::chrono::steady_clock::duration took{};
    std::vector<uint32_t> events;
    std::optional<std::string> token() const {
      if (!r.userData) return std::nullopt;
      return SyncClient::getSingleValueVariable(r.userData->syncAttributes, "OTP_TRUSTED_SESSION_TOKEN");
    }
    bool hasVar(const std::string& entry) const {
      if (!r.userData || !r.userData->syncAttributes) return false;
      const auto& a = *r.userData->syncAttributes;
      return std::find(a.begin(), a.end(), entry) != a.end();
    }
  };
  // A logon over TLS; from: the client's address (the workstation), none
  // for the default one.
  Logon logon(const std::string& user, const std::string& password, std::vector<std::string> vars = {},
              const std::optional<IpEndpoint>& from = std::nullopt) const {
    SyncClientRequestConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.pkcs12File = pki.clientP12();
    c.pkcs12Password = pki.password();
    c.caFile = pki.caPem();
    SyncClientUserData u;
    u.user = user;
    u.password = password;
    vars.push_back("OTP_NOTIFICATION=1");
    u.syncAttributes = vars;
    Logon l;
    const auto start = std::chrono::steady_clock::now();
    l.rc = SyncClient::sendSyncPacket(LogDispatcher(), c, u, l.r, false, from, "",
                                      [&](uint32_t id, const std::string&) -> std::optional<std::string> {
                                        l.events.push_back(id);
                                        return std::nullopt;
                                      });
    l.took = std::chrono::steady_clock::now() - start;
    return l;
  }
};

TEST(QotpLogon, ConnectionCheckPushLogonAndTrustedSessionTokens) {
  QotpInstallation q;
  // Start-up checked the connection: the version, then the signed device list.
  EXPECT_THAT(q.log(), HasSubstr("Web service communication success."));
  const auto versions = q.requests("/api/CheckVersion");
  const auto lists = q.requests("/api/ListOTPDevices");
  ASSERT_EQ(versions.size(), 1u);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(versions[0]["query"], "code=q%2B%2FQueryCode%3D%3D");
  const json list = json::parse(lists[0]["body"].get<std::string>());
  EXPECT_EQ(list["domainName"], "corp");
  EXPECT_TRUE(q.keys.verifies("corpdom-uuid0", list["signature"]));
  EXPECT_FALSE(q.keys.verifies("corpdom-uuid1", list["signature"]));

  // The password alone: the service pushes, the code comes back enciphered.
  q.setOtpAnswer(json{{"status", 200}, {"body", q.keys.answerWith(totp(0))}});
  const auto first = q.logon("henry", kPw);
  ASSERT_EQ(first.rc, 0);
  EXPECT_EQ(first.r.authStatus, 0u) << first.r.authMessage;
  EXPECT_TRUE(first.hasVar("OTPInUse=6"));
  EXPECT_EQ(first.events, std::vector<uint32_t>{1}) << "the client is told a push is pending";
  const auto pushes = q.requests("/api/OTPRequest");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["query"], "code=r%2B%2FRequestCode%3D%3D");
  const json push = json::parse(pushes[0]["body"].get<std::string>());
  EXPECT_EQ(push["user"], "HENRY") << "as the directory verification names the user";
  EXPECT_EQ(push["timeout"], "4000");
  EXPECT_TRUE(q.keys.verifies("HENRY" "corp" "dom-uuid" + push["workstation"].get<std::string>() +
                                  push["syncUUID"].get<std::string>() + "0" + push["timestamp"].get<std::string>() +
                                  "4000" + q.stub.address(),
                              push["signature"]));
  const auto token = first.token();
  ASSERT_TRUE(token && !token->empty()) << "a logon with a checked second factor gets a token";

  // From now on the service refuses: only the token can stand in for the code.
  q.setOtpAnswer(json{{"status", 200}, {"body", "3;User denied"}});
  std::string altered = *token;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string token;
    std::optional<IpEndpoint> from;
    bool ok;
  } cases[] = {
      {"the token", *token, std::nullopt, true},
      {"the token again", *token, std::nullopt, true},
      {"altered", altered, std::nullopt, false},
      {"from another workstation", *token, IpEndpoint{"10.1.2.3", 50000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = q.requests("/api/OTPRequest").size();
    const auto l = q.logon("henry", kPw, {"OTP_TRUSTED_SESSION_TOKEN=" + c.token}, c.from);
    ASSERT_EQ(l.rc, 0);
    if (c.ok) {
      EXPECT_EQ(l.r.authStatus, 0u) << l.r.authMessage;
      EXPECT_EQ(q.requests("/api/OTPRequest").size(), before) << "no push";
      EXPECT_EQ(l.token(), *token) << "the same token: its lifetime does not grow";
    } else {
      EXPECT_EQ(l.r.authStatus, 2u) << "WRONG_PWD";
      EXPECT_EQ(l.r.authMessage, "User denied");
      EXPECT_EQ(q.requests("/api/OTPRequest").size(), before + 1) << "the push was tried instead";
      EXPECT_FALSE(l.token());
    }
  }
  // No second factor checked, no token: a user without a device who logs on
  // with the password, and one whose typed code is missing.
  const auto noDevice = q.logon("ivan", kPw);
  EXPECT_EQ(noDevice.r.authStatus, 0u) << noDevice.r.authMessage;
  EXPECT_FALSE(noDevice.token());
  const auto noCode = q.logon("alice", kPw);
  EXPECT_EQ(noCode.r.authStatus, 2u) << "WRONG_PWD";
  EXPECT_FALSE(noCode.token());

  const std::string log = q.log();
  EXPECT_THAT(log, HasSubstr("Client trusted session token validated with: SUCCESS"));
  EXPECT_THAT(log, HasSubstr("Client trusted session token validated with: FAILED_CRYPT"));
  EXPECT_THAT(log, HasSubstr("Client trusted session token validated with: FAILED_WKST"));
  EXPECT_THAT(log, Not(HasSubstr(*token)));
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr(q.keys.stored)));
  EXPECT_THAT(log, Not(HasSubstr("RequestCode")));
}

// Whatever goes wrong at the service, the push logon fails with its reason
// within the service's time, and a logon with a typed code meanwhile goes
// through at once.
TEST(QotpLogon, ServiceFailuresWhileOtherLogonsGoOn) {
  QotpInstallation q;
  ASSERT_THAT(q.log(), HasSubstr("Web service communication success."));
  struct Case {
    const char* what;
    json reply;
    const char* message;
    const char* logged;
  } cases[] = {
      {"the service refuses our signature", json{{"status", 200}, {"body", "2;Invalid signature"}, {"delayMs", 1500}},
       "Invalid signature", "Authenticator failed, rc: 2, error: Invalid signature"},
      {"the service does not answer in time", json{{"status", 200}, {"body", "0;;a;b;c"}, {"delayMs", 9000}},
       "The connection timed out.", "Authenticator failed"},
      {"a malformed answer", json{{"status", 200}, {"body", "0;;only three"}, {"delayMs", 1500}},
       "Authenticator failed", "Authenticator failed, response too short: '0;;only three'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    q.setOtpAnswer(c.reply);
    auto pending = std::async(std::launch::async, [&] { return q.logon("henry", kPw); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto other = q.logon("alice", kPw + totp(0));
    EXPECT_EQ(other.r.authStatus, 0u) << other.r.authMessage;
    EXPECT_LT(other.took, std::chrono::milliseconds(1000));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the push was still pending meanwhile";
    const auto push = pending.get();
    ASSERT_EQ(push.rc, 0);
    EXPECT_EQ(push.r.authStatus, 2u) << "WRONG_PWD";
    EXPECT_EQ(push.r.authMessage, c.message);
    EXPECT_FALSE(push.token());
    // MFAServiceTimeout 6 s: the service is given 4 s.
    EXPECT_LT(push.took, std::chrono::milliseconds(5500));
    EXPECT_THAT(q.log(), HasSubstr(c.logged));
  }
}

// The stand-in's own service mode (the one scripts/run uses): it checks the
// request's signature with the public key it was given and enciphers the
// user's current code for it.
TEST(QotpLogon, StandInChecksTheSignatureAndEnciphersTheCode) {
  QotpInstallation q;
  ASSERT_THAT(q.log(), HasSubstr("Web service communication success."));
  const CloudKeys other;
  struct Case {
    const char* what;
    std::string publicKey;
    json secrets;
    uint32_t authStatus;
    const char* message;
  } cases[] = {
      {"the installation's key", q.keys.f("pub.der"), json{{"henry", kSecret}}, 0, ""},
      {"another installation's key", other.f("pub.der"), json{{"henry", kSecret}}, 2, "Invalid signature"},
      {"a user the service does not know", q.keys.f("pub.der"), json{{"alice", kSecret}}, 2, "Unknown user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    q.setOtpAnswer(json{{"qotp", {{"publicKey", c.publicKey}, {"secrets", c.secrets}}}});
    const auto l = q.logon("henry", kPw);
    ASSERT_EQ(l.rc, 0);
    EXPECT_EQ(l.r.authStatus, c.authStatus) << l.r.authMessage;
    if (c.authStatus != 0) {
      EXPECT_EQ(l.r.authMessage, c.message);
    }
    EXPECT_EQ(l.hasVar("OTPInUse=6"), c.authStatus == 0);
  }
}

}  // namespace
}  // namespace asx::test
