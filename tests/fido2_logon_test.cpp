// A security key enrolled and used through a running Quorin over the token
// protocol: the software authenticator answers the service's FIDO2 events,
// the directory is a private slapd, the devices live in the account store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "common/config/ConfigHelper.h"
#include "common/store/AMDB.h"
#include "common/store/AccountManagementAttribute.h"
#include "common/token/SyncClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/Fido2Authenticator.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;
using Options = Fido2Authenticator::Options;

constexpr const char* kRp = "example.com";
const std::string kPw = Slapd::kUserPassword;

std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t end; (end = s.find(';', start)) != std::string::npos; start = end + 1) f.push_back(s.substr(start, end - start));
  f.push_back(s.substr(start));
  return f;
}

constexpr const char* kInStore = "accountMgmtSource=0x1\naccountMgmtDBPath=\"db/AccountMgmt.db\"\n";
constexpr const char* kInDirectory = "accountMgmtSource=0x2\naccountMgmtAttribute=\"description\"\n";

// An installation whose default profile verifies against d, keeps the
// devices where devices says (kInStore, kInDirectory) and has FIDO2 enabled
// for relying party kRp; proxy: more settings of the service.
struct Installation {
  TempDir dir;
  int port = freeTcpPort();
  explicit Installation(const Slapd& d, const std::string& devices = kInStore, const std::string& proxy = "") {
    write(d, devices, proxy);
  }
  void write(const Slapd& d, const std::string& devices, const std::string& proxy) {
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    const std::string p = "ASXProfile 501";
    std::vector<std::pair<std::string, std::string>> sections = quorinListenerSections(port, proxy);
    sections.emplace_back(p + "\\LogonPolicy", "enableMFA=0x20\nMFAServiceTimeout=0x5\nFIDO2RelyingPartyID=\"" +
                                                   std::string(kRp) + "\"\n" + devices);
    for (auto& s : slapdServerSections(d.port())) sections.push_back(std::move(s));
    writeFile(dir.file("conf/asxprofiles.conf"), configText(sections));
  }
  std::string log() const { return readFile(dir.file("log/NaxAPX.log")); }
  // The user's device as the service stored it in the account store.
  AccountManagementAttribute::OTP device(const std::string& user) const {
    AMDB store(dir.file("db/AccountMgmt.db"));
    return AccountManagementAttribute("VAM", store.getAMA(user, false)).otp;
  }
};

// The user's device as stored in the directory attribute.
AccountManagementAttribute::OTP directoryDevice(const Slapd& d, const std::string& user) {
  const std::string out = run({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", d.url(), "-D", Slapd::kAdminDn,
                               "-w", Slapd::kAdminPassword, "-b", Slapd::userDn(user), "-s", "base", "description"})
                              .out;
  const size_t at = out.find("description: ");
  if (at == std::string::npos) return {};
  const size_t end = out.find('\n', at);
  return AccountManagementAttribute("VAM", out.substr(at + 13, end - at - 13)).otp;
}

std::unique_ptr<ChildProcess> startQuorin(const Installation& inst) {
  auto p = std::make_unique<ChildProcess>(std::vector<std::string>{binaryDir() + "/quorin/Quorin"},
                                          std::vector<std::string>{"ASX70_ROOT=" + inst.dir.path()},
                                          inst.dir.file("out.txt"));
  if (!waitForText(inst.dir.file("log/NaxAPX.log"), "Startup succeeded"))
    throw std::runtime_error("Quorin did not start: " + inst.log());
  return p;
}

// Stops the service; the next one starts with a log file of its own.
void stopQuorin(std::unique_ptr<ChildProcess>& q, const Installation& inst, const std::string& keepLogAs) {
  q->signal(SIGTERM);
  if (!q->wait(std::chrono::seconds(20))) throw std::runtime_error("Quorin did not stop");
  q.reset();
  std::filesystem::rename(inst.dir.file("log/NaxAPX.log"), inst.dir.file("log/" + keepLogAs));
}

// One request over TLS; events of type 2 go to answer (the event's data
// fields), other events get no answer.
SyncClientResponse ask(const Installation& inst, const std::string& user, const std::string& enrolment,
                       const std::function<std::string(const std::vector<std::string>&)>& answer) {
  const TestPki& pki = TestPki::shared();
  SyncClientRequestConfig c;
  c.host = "127.0.0.1";
  c.port = inst.port;
  c.pkcs12File = pki.clientP12();
  c.pkcs12Password = pki.password();
  c.caFile = pki.caPem();
  SyncClientUserData u;
  u.user = user;
  u.password = kPw;
  if (!enrolment.empty()) u.otpEnrollmentData = enrolment;
  SyncClientResponse r;
  const SyncClientEventCallback events = [&](uint32_t id, const std::string& data) -> std::optional<std::string> {
    if (id != 2) return std::nullopt;
    return answer(fields(data));
  };
  EXPECT_EQ(SyncClient::sendSyncPacket(LogDispatcher(), c, u, r, false, std::nullopt, "", events), 0);
  return r;
}

TEST(Fido2Logon, EnrolmentLogonAndRefusalsThroughTheService) {
  Slapd d;
  Installation inst(d);
  auto q = startQuorin(inst);
  Fido2Authenticator key;
  Options good;
  good.rpId = kRp;

  // Enrolment: a registration over the service's challenge, self attested, counter 1.
  good.counter = 1;
  std::vector<std::string> enrolEvent;
  const SyncClientResponse enrolled = ask(inst, "grace", "grace;fido2;0", [&](const std::vector<std::string>& f) {
    enrolEvent = f;
    return key.makeCredential(ConfigHelper::fromBase64(f.at(1)), good);
  });
  ASSERT_EQ(enrolled.authStatus, 0u) << enrolled.authMessage << "\n" << inst.log();
  ASSERT_GE(enrolEvent.size(), 5u);
  EXPECT_EQ(enrolEvent[2], "True");
  EXPECT_EQ(enrolEvent[4], kRp);
  AccountManagementAttribute::OTP stored = inst.device("grace");
  EXPECT_EQ(stored.type, "fido2");
  EXPECT_EQ(ConfigHelper::fromBase64(stored.fido2CredentialId), key.credentialId());
  EXPECT_EQ(ConfigHelper::fromBase64(stored.fido2PubKey), key.publicKey());
  EXPECT_EQ(stored.fido2SignCount, "1");

  // A logon: the event names the credential; the assertion's counter is stored.
  std::vector<uint8_t> lastChallenge;
  auto signWith = [&](Options o) {
    return [&key, &lastChallenge, o](const std::vector<std::string>& f) {
      EXPECT_EQ(f.at(2), "False");
      EXPECT_EQ(f.at(3), Fido2Authenticator::base64(key.credentialId()));
      lastChallenge = ConfigHelper::fromBase64(f.at(1));
      return key.getAssertion(lastChallenge, o);
    };
  };
  good.counter = 2;
  SyncClientResponse ok = ask(inst, "grace", "", signWith(good));
  ASSERT_EQ(ok.authStatus, 0u) << ok.authMessage;
  EXPECT_EQ(inst.device("grace").fido2SignCount, "2");
  EXPECT_EQ(inst.device("grace").statusCode, "L");

  // Refusals: each answer is signed by the enrolled key for a counter above
  // the stored one unless the case says otherwise.
  const std::vector<uint8_t> usedChallenge = lastChallenge;
  struct Case {
    const char* name;
    std::function<void(Options&)> spoil;
    bool replay;  // sign the challenge of the last accepted logon instead of this request's
    const char* logged;
  } cases[] = {
      {"tampered signature", [](Options& o) { o.tamperSignature = true; }, false, "fido_assert_verify failed"},
      {"wrong relying party", [](Options& o) { o.rpId = "evil.example"; }, false, "fido_assert_verify failed"},
      {"no user presence", [](Options& o) { o.flags = Fido2Authenticator::kUserVerified; }, false,
       "FIDO2 user presence flag not set"},
      {"replayed challenge", [](Options&) {}, true, "ClientDataJSON challenge mismatch"},
      {"counter equal to the stored one", [](Options& o) { o.counter = 2; }, false,
       "FIDO2 signature counter did not grow (stored 2, received 2)"},
      {"counter below the stored one", [](Options& o) { o.counter = 1; }, false,
       "FIDO2 signature counter did not grow (stored 2, received 1)"},
  };
  for (const Case& c : cases) {
    Options o = good;
    o.counter = 3;
    c.spoil(o);
    const size_t logged = inst.log().size();
    const SyncClientResponse r = ask(inst, "grace", "", [&](const std::vector<std::string>& f) {
      return key.getAssertion(c.replay ? usedChallenge : ConfigHelper::fromBase64(f.at(1)), o);
    });
    EXPECT_EQ(r.authStatus, 2u) << c.name << ": " << r.authMessage;
    EXPECT_THAT(r.authMessage, HasSubstr("FIDO2 validation failed: ")) << c.name;
    const std::string added = inst.log().substr(logged);
    EXPECT_NE(added.find(std::string("FIDO2 validation failed: ") + c.logged), std::string::npos)
        << c.name << ": the reason is not in the log";
    EXPECT_EQ(inst.device("grace").fido2SignCount, "2") << c.name << ": a refused answer moves no counter";
  }

  // After a restart the stored counter still holds.
  stopQuorin(q, inst, "first-run.log");
  q = startQuorin(inst);
  EXPECT_EQ(ask(inst, "grace", "", signWith(good)).authStatus, 2u) << "counter 2 again";
  good.counter = 7;
  ok = ask(inst, "grace", "", signWith(good));
  EXPECT_EQ(ok.authStatus, 0u) << ok.authMessage;
  EXPECT_EQ(inst.device("grace").fido2SignCount, "7");
  EXPECT_THAT(inst.log(), HasSubstr("EventToken FIDO2 Request"));
}

// A key that keeps no signature counter (always 0) logs on again and again.
TEST(Fido2Logon, KeyWithoutACounter) {
  Slapd d;
  Installation inst(d);
  auto q = startQuorin(inst);
  Fido2Authenticator key;
  Options o;
  o.rpId = kRp;
  const auto answer = [&](const std::vector<std::string>& f) {
    const std::vector<uint8_t> c = ConfigHelper::fromBase64(f.at(1));
    return f.at(2) == "True" ? key.makeCredential(c, o) : key.getAssertion(c, o);
  };
  ASSERT_EQ(ask(inst, "grace", "grace;fido2;0", answer).authStatus, 0u) << inst.log();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(inst, "grace", "", answer).authStatus, 0u) << i;
  EXPECT_EQ(inst.device("grace").fido2SignCount, "");
  // Once it shows a counter, that one must grow.
  o.counter = 9;
  EXPECT_EQ(ask(inst, "grace", "", answer).authStatus, 0u);
  o.counter = 0;
  EXPECT_EQ(ask(inst, "grace", "", answer).authStatus, 2u);
  EXPECT_EQ(inst.device("grace").fido2SignCount, "9");
}

// The device in the directory attribute: the counter is written back by a
// modify that removes the value as read. A value changed by another writer
// meanwhile leaves the counter unrecorded and the logon refused; where the
// service may not write, the logon stands and the counter is not kept.
TEST(Fido2Logon, CounterInTheDirectoryAttribute) {
  Slapd d;
  Installation inst(d, kInDirectory);
  auto q = startQuorin(inst);
  Fido2Authenticator key;
  Options o;
  o.rpId = kRp;
  o.counter = 1;
  const auto answer = [&](const std::vector<std::string>& f) {
    const std::vector<uint8_t> c = ConfigHelper::fromBase64(f.at(1));
    return f.at(2) == "True" ? key.makeCredential(c, o) : key.getAssertion(c, o);
  };
  ASSERT_EQ(ask(inst, "grace", "grace;fido2;0", answer).authStatus, 0u) << inst.log();
  EXPECT_EQ(directoryDevice(d, "grace").fido2SignCount, "1");
  o.counter = 2;
  EXPECT_EQ(ask(inst, "grace", "", answer).authStatus, 0u);
  EXPECT_EQ(directoryDevice(d, "grace").fido2SignCount, "2");

  // While the user touches the key, an administrator rewrites the value.
  const auto rewrite = [&] {
    const std::string out = run({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", d.url(), "-D",
                                 Slapd::kAdminDn, "-w", Slapd::kAdminPassword, "-b", Slapd::userDn("grace"), "-s",
                                 "base", "description"})
                                .out;
    const size_t at = out.find("description: ") + 13;
    AccountManagementAttribute a("VAM", out.substr(at, out.find('\n', at) - at));
    a.status.time = "20000101000000";
    writeFile(inst.dir.file("g.ldif"), "dn: " + Slapd::userDn("grace") +
                                           "\nchangetype: modify\nreplace: description\ndescription: " +
                                           a.getWriteBackValue(false) + "\n");
    EXPECT_EQ(run({"ldapmodify", "-x", "-H", d.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword, "-f",
                   inst.dir.file("g.ldif")})
                  .exitCode,
              0);
  };
  o.counter = 3;
  const SyncClientResponse lost = ask(inst, "grace", "", [&](const std::vector<std::string>& f) {
    rewrite();
    return answer(f);
  });
  EXPECT_NE(lost.authStatus, 0u);
  EXPECT_EQ(lost.authMessage, "The FIDO2 signature counter could not be recorded");
  EXPECT_THAT(inst.log(), HasSubstr("The FIDO2 signature counter could not be recorded: the logon is refused"));
  EXPECT_EQ(directoryDevice(d, "grace").fido2SignCount, "2");

  // Writes disabled: the logon stands, the stored counter stays.
  stopQuorin(q, inst, "first-run.log");
  inst.write(d, kInDirectory, "ldapReadOnlyMode=0x1\n");
  q = startQuorin(inst);
  o.counter = 4;
  EXPECT_EQ(ask(inst, "grace", "", answer).authStatus, 0u);
  EXPECT_EQ(directoryDevice(d, "grace").fido2SignCount, "2");
  EXPECT_THAT(inst.log(), HasSubstr("the FIDO2 signature counter is not kept"));
  o.counter = 2;
  EXPECT_EQ(ask(inst, "grace", "", answer).authStatus, 2u) << "still checked against the stored counter";
}

}  // namespace
}  // namespace asx::test
