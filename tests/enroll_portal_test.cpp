// The enrolment portal's logic against a running Quorin and a private slapd:
// a user signs in, enrols a TOTP or an HOTP authenticator from the QR code
// (read back with zbarimg), and then logs on through quorin-logon with a
// code that oathtool makes from the secret read out of the QR code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/config/ConfigHelper.h"
#include "common/store/AMDB.h"
#include "common/util/StringHelper.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"
#include "webconsole/enroll/WebEnrollLogic.h"

namespace asx::test {
namespace {

using namespace webapi;
using webconsole::Answer;
using webconsole::EnrollSettings;
using webconsole::WebEnrollLogic;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPw = Slapd::kUserPassword;
const std::string kHenryGroup = "cn=staff\\2C ops,ou=groups,dc=example,dc=com";

// An installation whose default profile verifies against d, with TOTP, HOTP
// and the code prompt enabled and the devices in the account store: the
// group admins (alice) enrols TOTP, the group "staff, ops" (henry) HOTP.
struct Installation {
  TempDir dir;
  int port = freeTcpPort();
  explicit Installation(const Slapd& d) {
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    std::vector<std::pair<std::string, std::string>> sections = quorinListenerSections(port);
    sections.emplace_back("ASXProfile 501\\LogonPolicy",
                          "enableMFA=0x40000003\naccountMgmtSource=0x1\naccountMgmtDBPath=\"db/AccountMgmt.db\"\n"
                          "allowTOTPReuse=0x0\nMFAServiceTimeout=0x14\nOTPIssuer=\"ACME Corp\"\n");
    for (auto& s : slapdServerSections(d.port(), "groupTypes=0x17\ngroupNestedDepth=0x1\n")) sections.push_back(std::move(s));
    writeFile(dir.file("conf/asxprofiles.conf"), configText(sections));
    { AMDB store(dir.file("db/AccountMgmt.db")); }  // the store's own tables
    const std::string sql =
        "INSERT INTO Groups(name, dn, amca) VALUES('admins', 'cn=admins,ou=groups,dc=example,dc=com', "
        "'VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=1');"
        "INSERT INTO Groups(name, dn, amca) VALUES('staff, ops', '" + kHenryGroup + "', "
        "'VAM1:MFAType=hotp;OTPDigits=6;OTPAlgorithm=SHA1;MFARequired=1');";
    const RunResult r = run({"sqlite3", dir.file("db/AccountMgmt.db"), sql});
    if (r.exitCode != 0) throw std::runtime_error("sqlite3: " + r.out);
  }
  std::string log() const { return readFile(dir.file("log/NaxAPX.log")); }
};

struct Quorin {
  std::unique_ptr<ChildProcess> p;
  explicit Quorin(const Installation& inst) {
    p = std::make_unique<ChildProcess>(std::vector<std::string>{binaryDir() + "/quorin/Quorin"},
                                       std::vector<std::string>{"ASX70_ROOT=" + inst.dir.path()},
                                       inst.dir.file("out.txt"));
    if (!waitForText(inst.dir.file("log/NaxAPX.log"), "Startup succeeded"))
      throw std::runtime_error("Quorin did not start: " + inst.log());
  }
};

EnrollSettings portalSettings(const Installation& inst) {
  const TestPki& pki = TestPki::shared();
  EnrollSettings s;
  s.proxyPort = inst.port;
  s.syncClientPkcs12Name = pki.clientP12();
  s.syncClientPkcs12Password = pki.password();
  s.caFile = pki.caPem();
  return s;
}

template <class T>
const T& as(const Answer& a) {
  const T* t = dynamic_cast<const T*>(a.get());
  if (!t) throw std::runtime_error("answer " + a->result.value_or("") + ": " + a->errorMessage.value_or(""));
  return *t;
}

// The text of the QR code of a prepare answer, as zbarimg reads it.
std::string qrText(const Answer& a, const TempDir& dir) {
  const std::vector<uint8_t> bmp = ConfigHelper::fromBase64(*as<EnrollOTPPrepareResponse>(a).qrCode);
  std::ofstream(dir.file("qr.bmp"), std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()), bmp.size());
  RunResult r = run({"/bin/sh", "-c", "zbarimg --quiet --raw '" + dir.file("qr.bmp") + "' 2>/dev/null"});
  return StringHelper::trim(r.out);
}

std::string parameter(const std::string& uri, const std::string& name) {
  const size_t at = uri.find(name + "=");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 1;
  return uri.substr(start, uri.find('&', start) - start);
}

std::string oathtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"oathtool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return StringHelper::trim(run(argv).out);
}

// A TOTP code of the step from now; keeps off the last seconds of a step,
// in which a code would reach the service a step old.
std::string totp(const std::string& secret, int offsetSteps) {
  const long now = static_cast<long>(std::time(nullptr));
  if (30 - now % 30 <= 3) std::this_thread::sleep_for(std::chrono::seconds(30 - now % 30));
  const long t = static_cast<long>(std::time(nullptr)) + offsetSteps * 30;
  return oathtool({"--totp", "-b", "-N", "@" + std::to_string(t), secret});
}

// quorin-logon's verdict: its exit code (0: logon complete) and the JSON answer.
std::pair<int, nlohmann::json> logon(const Installation& inst, const std::string& user, const std::string& password) {
  const TestPki& pki = TestPki::shared();
  RunResult r = run({binaryDir() + "/tools/quorin-logon", "--port", std::to_string(inst.port), "--p12", pki.clientP12(),
                     "--p12-password", pki.password(), "--ca", pki.caPem(), "--user", user, "--password", password});
  const size_t brace = r.out.find('{');
  return {r.exitCode, brace == std::string::npos ? nlohmann::json() : nlohmann::json::parse(r.out.substr(brace))};
}

Answer signIn(WebEnrollLogic& portal, const std::string& user) {
  EnrollSignInRequest r;
  r.user = user;
  r.password = kPw;
  return portal.enrollSignIn(r);
}

TEST(EnrollPortal, TotpAndHotpEnrolmentThenLogonWithTheScannedSecret) {
  Slapd d;
  Installation inst(d);
  Quorin q(inst);
  LogDispatcher log;
  WebEnrollLogic portal(log, portalSettings(inst));
  TempDir work;

  // TOTP: alice signs in, scans the code, proves it with a first code.
  const Answer in = signIn(portal, "alice");
  ASSERT_EQ(in->result, "SUCCESS") << in->errorMessage.value_or("") << "\n" << inst.log();
  const auto& session = as<EnrollSignInResponse>(in);
  EXPECT_EQ(session.enrollType, "totp");
  EXPECT_EQ(session.issuer, "ACME Corp");
  EXPECT_EQ(session.currentEnrolledType, "");
  EnrollOTPPrepareRequest prep;
  prep.sessionID = session.sessionID;
  const std::string uri = qrText(portal.enrollOTPPrepare(prep), work);
  EXPECT_THAT(uri, StartsWith("otpauth://totp/alice?secret="));
  EXPECT_THAT(uri, HasSubstr("&issuer=ACME%20Corp&algorithm=SHA1&digits=6&period=30"));
  const std::string secret = parameter(uri, "secret");
  ASSERT_EQ(secret.size(), 26u) << uri;
  EnrollOTPRequest enrol;
  enrol.sessionID = session.sessionID;
  enrol.otp = "000000";
  EXPECT_EQ(portal.enrollOTP(enrol)->result, "APX_AUTH") << "a wrong first code enrols nothing";
  enrol.otp = totp(secret, 0);
  const Answer enrolled = portal.enrollOTP(enrol);
  ASSERT_EQ(enrolled->result, "SUCCESS") << enrolled->errorMessage.value_or("") << "\n" << inst.log();

  // The logon now needs the code, and takes one made from the scanned secret.
  EXPECT_EQ(logon(inst, "alice", kPw).second["authStatusName"], "WRONG_PWD");
  const auto [rc, ok] = logon(inst, "alice", kPw + totp(secret, 1));
  EXPECT_EQ(rc, 0) << ok.dump();
  EXPECT_EQ(ok["authStatus"], 0);
  EXPECT_THAT(inst.log(), ::testing::Not(HasSubstr(secret)));

  // A second portal sign-in: the service asks for the code (event 3), the phase 2 gives it.
  // Its code must be newer than the one just used for the logon (the service takes no older
  // one): from the next step on, the code of the step after it is newer.
  const long now = static_cast<long>(std::time(nullptr));
  std::this_thread::sleep_for(std::chrono::seconds(30 - now % 30));
  const Answer again = signIn(portal, "alice");
  ASSERT_EQ(again->result, "APX_AUTH_OTP_NOTIFICATION") << again->errorMessage.value_or("");
  EXPECT_EQ(as<EnrollSignInResponse>(again).otpTimeout, 20000);
  EnrollSignInRequestOTPPhase2 phase2;
  phase2.sessionID = as<EnrollSignInResponse>(again).sessionID;
  phase2.otp = totp(secret, 1);
  const Answer done = portal.enrollSignInOTPPhase2(phase2);
  ASSERT_EQ(done->result, "SUCCESS") << done->errorMessage.value_or("") << "\n" << inst.log();
  EXPECT_EQ(as<EnrollSignInResponse>(done).currentEnrolledType, "totp");

  // HOTP: henry enrols with the code of counter 0 and logs on with the next one.
  const Answer henry = signIn(portal, "henry");
  ASSERT_EQ(henry->result, "SUCCESS") << henry->errorMessage.value_or("") << "\n" << inst.log();
  EXPECT_EQ(as<EnrollSignInResponse>(henry).enrollType, "hotp") << inst.log();
  prep.sessionID = as<EnrollSignInResponse>(henry).sessionID;
  const std::string hotpUri = qrText(portal.enrollOTPPrepare(prep), work);
  EXPECT_THAT(hotpUri, StartsWith("otpauth://hotp/henry?issuer=ACME%20Corp&secret="));
  EXPECT_THAT(hotpUri, ::testing::EndsWith("&digits=6&algorithm=SHA1&counter=0"));
  const std::string hotpSecret = parameter(hotpUri, "secret");
  enrol.sessionID = prep.sessionID;
  enrol.otp = oathtool({"--hotp", "-b", "-c", "0", hotpSecret});
  const Answer hotpEnrolled = portal.enrollOTP(enrol);
  ASSERT_EQ(hotpEnrolled->result, "SUCCESS") << hotpEnrolled->errorMessage.value_or("") << "\n" << inst.log();
  EXPECT_EQ(logon(inst, "henry", kPw).second["authStatusName"], "WRONG_PWD");
  const auto [hrc, hok] = logon(inst, "henry", kPw + oathtool({"--hotp", "-b", "-c", "1", hotpSecret}));
  EXPECT_EQ(hrc, 0) << hok.dump();
  EnrollLogoffRequest off;
  off.sessionID = prep.sessionID;
  EXPECT_EQ(portal.enrollLogoff(off)->result, "SUCCESS");
}

}  // namespace
}  // namespace asx::test
