// The second factor of the directory verification against the private
// slapd: devices in the account store and in a directory attribute, codes
// from oathtool, reuse, the HOTP counter under concurrent requests, group
// settings, enrolment and the code prompt after the bind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/store/AMDB.h"
#include "common/util/StringHelper.h"
#include "proxy/APXConfig.h"
#include "proxy/APXLDAPVerify.h"
#include "proxy/ASXVariables.h"
#include "proxy/ClientEvents.h"
#include "proxy/QLCSessionInfo.h"
#include "proxy/SessionTokenEngine.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestSupport.h"
#include "tests/support/SharedRecorder.h"

namespace asx {
namespace {

using test::Slapd;
using ::testing::HasSubstr;
using Src = ASXVariable::SourceType;

constexpr const char* kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
const std::string kTop = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";

using Lines = test::SharedRecorder;

// A code from oathtool: totp "sha1|sha256|sha512" at now + offset steps, or hotp at a counter.
std::string oathTotp(const std::string& hash, int digits, int offsetSteps, int period = 30) {
  const long t = static_cast<long>(std::time(nullptr)) + offsetSteps * period;
  auto r = test::run({"oathtool", "--totp=" + hash, "-d", std::to_string(digits), "-s", std::to_string(period) + "s",
                      "-N", "@" + std::to_string(t), "-b", kSecret});
  return StringHelper::trim(r.out);
}
std::string oathHotp(int counter, int digits = 6) {
  auto r = test::run({"oathtool", "-d", std::to_string(digits), "-c", std::to_string(counter), "-b", kSecret});
  return StringHelper::trim(r.out);
}

// Answers the code prompt with a fixed text (or fails like a client that went away).
struct Prompt : ClientEvents {
  std::optional<std::string> answer;
  int asked = 0;
  void sendEventQOTP(int32_t, bool) override {}
  void sendEventFIDO2(int32_t, const std::string&, std::string&, bool, const std::string&, const std::string&,
                      const std::string&) override {
    throw Error("not expected");
  }
  std::string sendEventOTPNotification(int32_t) override {
    ++asked;
    if (!answer) throw Error("The client did not answer the event within 1000 ms");
    return *answer;
  }
};

struct Result {
  CLDAPReturn verdict;
  bool checked = false;
  std::string otpInUse, enrolled, password;
  AccountManagementConfigAttribute group;
  std::string token;  // the client's token that stood in for the second factor
};

// A profile on the shared or a private slapd; source 1 uses db/am.db.
struct MFA {
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  LogDispatcher log;
  Lines* lines = nullptr;
  APXConfigMap cfgs;
  std::unique_ptr<AMDB> store;
  std::shared_ptr<SessionTokenEngine> tokens;
  MFA(int port, const std::string& policy, const std::string& serverExtra) {
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    const std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n\n" + kTop + "]\n\n" + kTop + "\\LogonPolicy]\n\n" + policy +
                             "accountMgmtDBPath=\"" + dir.file("db/am.db") + "\"\n\n" + kTop + "\\LDAP]\n\n" + kTop +
                             "\\LDAP\\Servers]\n\n" + kTop + "\\LDAP\\Servers\\127.0.0.1]\n\nport=" +
                             std::to_string(port) + "\nbaseDN=\"" + Slapd::kBase +
                             "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\ngroupTypes=0x17\n" +
                             serverExtra;
    test::writeFile(dir.file("conf/asxprofiles.conf"), conf);
    std::shared_ptr<DataNode> tree;
    cfgs = APXConfig::readConfigs(log, tree);
    auto l = std::make_unique<Lines>(7, 0x7FFFFFF0);
    lines = l.get();
    log.addTarget(std::move(l));
    store = std::make_unique<AMDB>(dir.file("db/am.db"));
  }
  const APXConfig& cfg() const { return *cfgs.at(APXConfig::kDefaultProfile); }
  Result verify(const std::string& user, const std::string& password, ClientEvents* events = nullptr,
                const std::string& enrolment = "", const std::vector<std::string>& clientVars = {}) {
    const APXConfig& c = cfg();
    ASXVariableManager vars(c.configVariables(), c.configProfileForwarding(), log, Src::Proxy);
    for (const auto& v : clientVars) {
      const size_t eq = v.find('=');
      vars.addVar(v.substr(0, eq), v.substr(eq + 1), Src::Vesprin);
    }
    QLCSessionInfo s;
    s.variableManager = &vars;
    s.ldapAction = LDAP_ACTION::AUTHENTICATE | LDAP_ACTION::USER_INFO | LDAP_ACTION::GROUPS_INFO;
    s.authUser = user;
    s.authPassword = password;
    s.authPasswordWithoutOTP = password;
    s.otpEnrollmentData = enrolment;
    s.syncUUID = "id";
    s.workstation = "ws";
    s.userAttributesRequest = vars.getLDAPUserAttributeRequest();
    s.groupAttributesRequest = vars.getLDAPGroupAttributeRequest();
    LDAPVerifyContext ctx;
    ctx.store = store.get();
    ctx.events = events;
    ctx.tokens = tokens;
    APXLDAPVerify v(c, c, s, log, ctx);
    TTLTimer timer(20000);
    v.userAuthenticate(timer);
    Result r{v.getLDAPReturnCode(), s.secondFactorChecked, vars.getSingleValueVariable("OTPInUse"),
             vars.getSingleValueVariable("OTPEnrollmentResult"), s.authPasswordWithoutOTP, s.groupSettings,
             s.trustedSessionToken};
    return r;
  }
};

std::string sysUser() {
  return std::string("searchForUser=0x1\nsystemUserDN=\"") + Slapd::kAdminDn + "\"\nsystemUserPassword=\"" +
         Slapd::kAdminPassword + "\"\n";
}

const std::string kStore = "enableMFA=0x7\naccountMgmtSource=0x1\nallowTOTPReuse=0x0\n";
const std::string kAttr = "enableMFA=0x7\naccountMgmtSource=0x2\naccountMgmtAttribute=\"description\"\nallowTOTPReuse=0x0\n";

TEST(LDAPVerifyMFA, TotpFromTheStoreWithEveryHashAndLength) {
  MFA m(Slapd::shared().port(), kStore, sysUser());
  const std::string pw = Slapd::kUserPassword;
  struct Case {
    const char* hash;
    const char* name;
    int digits;
  } cases[] = {{"sha1", "SHA1", 6}, {"sha256", "SHA256", 8}, {"sha512", "SHA512", 8}, {"sha1", "SHA1", 8}};
  for (const auto& c : cases) {
    m.store->setAMA("Alice", Slapd::userDn("alice"), "",
                    fmt::format("VAM1:A0:Malice;totp;{};{};30;0;{}:", c.digits, c.name, kSecret));
    for (int step : {-1, 0, 1}) {
      const std::string code = oathTotp(c.hash, c.digits, step);
      ASSERT_EQ(code.size(), static_cast<size_t>(c.digits));
      const Result r = m.verify("alice", pw + code);
      EXPECT_TRUE(r.verdict.isAuthOK()) << c.hash << " " << step << " " << r.verdict.toString();
      EXPECT_TRUE(r.checked);
      EXPECT_EQ(r.otpInUse, std::to_string(c.digits));
      EXPECT_EQ(r.password, pw) << "the bind used the password alone";
      // The same code again: refused for its whole window.
      const Result again = m.verify("ALICE", pw + code);
      EXPECT_EQ(again.verdict.code, CLDAPReturnCode::WRONG_PWD) << c.hash << " " << step;
    }
    EXPECT_EQ(m.verify("alice", pw + oathTotp(c.hash, c.digits, 3)).verdict.code, CLDAPReturnCode::WRONG_PWD);
  }
  // The password alone, or with a wrong code, is not enough.
  EXPECT_EQ(m.verify("alice", pw).verdict.code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_EQ(m.verify("alice", pw + "00000000").verdict.code, CLDAPReturnCode::WRONG_PWD);
  const std::string log = m.lines->all();
  EXPECT_THAT(log, HasSubstr("TOTP reuse!"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(kSecret)));
  // The outcome was stamped into the stored value.
  EXPECT_THAT(m.store->getAMA("alice", false), HasSubstr(":S0/2/"));
}

TEST(LDAPVerifyMFA, HotpCounterLookAheadAndOneUseUnderConcurrency) {
  MFA m(Slapd::shared().port(), kStore + "otpHotpWindowSize=0x5\n", sysUser());
  const std::string pw = Slapd::kUserPassword;
  m.store->setAMA("grace", Slapd::userDn("grace"), "", std::string("VAM1:A0:Mgrace;hotp;6;SHA1;3;") + kSecret + ":");
  EXPECT_TRUE(m.verify("grace", pw + oathHotp(3)).verdict.isAuthOK());
  EXPECT_EQ(m.verify("grace", pw + oathHotp(3)).verdict.code, CLDAPReturnCode::WRONG_PWD) << "used";
  EXPECT_EQ(m.verify("grace", pw + oathHotp(10)).verdict.code, CLDAPReturnCode::WRONG_PWD) << "past the look-ahead";
  EXPECT_TRUE(m.verify("grace", pw + oathHotp(8)).verdict.isAuthOK()) << "within the look-ahead of 5";
  EXPECT_THAT(m.store->getAMA("grace", false), HasSubstr(";hotp;6;SHA1;9;"));
  // Two requests with the same code at once: one logon.
  for (int round = 0; round < 3; ++round) {
    const std::string code = oathHotp(9 + round);
    std::vector<Result> results(2);
    std::thread a([&] { results[0] = m.verify("grace", pw + code); });
    std::thread b([&] { results[1] = m.verify("GRACE", pw + code); });
    a.join();
    b.join();
    EXPECT_EQ(results[0].verdict.isAuthOK() + results[1].verdict.isAuthOK(), 1) << "round " << round;
  }
}

TEST(LDAPVerifyMFA, DeviceInTheDirectoryAttribute) {
  Slapd d;
  MFA m(d.port(), kAttr, sysUser());
  const std::string pw = Slapd::kUserPassword;
  auto setDescription = [&](const std::string& value) {
    test::writeFile(m.dir.file("mod.ldif"), "dn: " + Slapd::userDn("henry") +
                                                "\nchangetype: modify\nreplace: description\ndescription: " + value +
                                                "\n");
    auto r = test::run({"ldapmodify", "-x", "-H", d.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword, "-f",
                        m.dir.file("mod.ldif")});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  };
  auto description = [&] {
    return test::run({"ldapsearch", "-x", "-LLL", "-H", d.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword,
                      "-b", Slapd::userDn("henry"), "-s", "base", "description"})
        .out;
  };
  setDescription(std::string("VAM1:A0:Mhenry;totp;8;SHA256;30;0;") + kSecret + ":");
  EXPECT_EQ(m.verify("henry", pw).verdict.code, CLDAPReturnCode::WRONG_PWD);
  const Result ok = m.verify("henry", pw + oathTotp("sha256", 8, 0));
  EXPECT_TRUE(ok.verdict.isAuthOK()) << ok.verdict.toString() << m.lines->all();
  EXPECT_THAT(description(), HasSubstr("S1/0/0/")) << "the outcome written back as the system user";
  EXPECT_THAT(m.lines->all(), HasSubstr("AccountMgmtAttribute: present"));
  EXPECT_THAT(m.lines->all(), ::testing::Not(HasSubstr(kSecret)));

  setDescription(std::string("VAM1:A0:Mhenry;hotp;6;SHA1;0;") + kSecret + ":");
  EXPECT_TRUE(m.verify("henry", pw + oathHotp(2)).verdict.isAuthOK());
  EXPECT_THAT(description(), HasSubstr(";hotp;6;SHA1;3;"));
  EXPECT_EQ(m.verify("henry", pw + oathHotp(2)).verdict.code, CLDAPReturnCode::WRONG_PWD);
  // A damaged value lets nobody in on the password alone.
  setDescription("VAM1:A0:Mhenry;hotp;6");
  EXPECT_FALSE(m.verify("henry", pw).verdict.isAuthOK());
}

TEST(LDAPVerifyMFA, SettingsThatHideTheDeviceRefuseTheLogon) {
  // The attribute can only be read before the bind by the system user's search.
  MFA attr(Slapd::shared().port(), kAttr, "");
  const Result r = attr.verify("alice", Slapd::kUserPassword);
  EXPECT_FALSE(r.verdict.isAuthOK());
  EXPECT_THAT(attr.lines->all(), HasSubstr("The second factor cannot be checked"));
  // Without MFA nothing is asked.
  MFA off(Slapd::shared().port(), "enableMFA=0x0\naccountMgmtSource=0x2\naccountMgmtAttribute=\"description\"\n", "");
  EXPECT_TRUE(off.verify("alice", Slapd::kUserPassword).verdict.isAuthOK());
}

TEST(LDAPVerifyMFA, GroupSettingsFromTheStoreWhateverTheCase) {
  MFA m(Slapd::shared().port(), kStore, sysUser());
  auto r = test::run({"sqlite3", m.dir.file("db/am.db"),
                      "INSERT INTO Groups(name, dn, amca) VALUES('staff', 'CN=Staff,OU=Groups,DC=Example,DC=Com', "
                      "'VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3')"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // alice is in staff and has no device: the password is right, no second factor was checked.
  const Result alice = m.verify("alice", Slapd::kUserPassword);
  EXPECT_TRUE(AccountManagementConfigAttribute::isRequired(alice.group.otpRequired)) << m.lines->all();
  EXPECT_EQ(alice.group.otpType, "totp");
  EXPECT_FALSE(alice.checked);
  // ivan's group is known only from his memberOf value, read after the bind.
  r = test::run({"sqlite3", m.dir.file("db/am.db"),
                 "INSERT INTO Groups(name, dn, amca) VALUES('contractors', 'cn=contractors,ou=groups,dc=example,dc=com', "
                 "'VAM1:MFARequired=3')"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Result ivan = m.verify("ivan", Slapd::kUserPassword);
  EXPECT_TRUE(AccountManagementConfigAttribute::isRequired(ivan.group.otpRequired));
  EXPECT_FALSE(ivan.checked);
  // grace is in no group.
  const Result grace = m.verify("grace", Slapd::kUserPassword);
  EXPECT_TRUE(grace.verdict.isAuthOK());
  EXPECT_FALSE(AccountManagementConfigAttribute::isRequired(grace.group.otpRequired));
}

TEST(LDAPVerifyMFA, EnrolmentStoresTheDeviceAndTheNextLogonNeedsIt) {
  MFA m(Slapd::shared().port(), kStore, sysUser());
  const std::string pw = Slapd::kUserPassword;
  const std::string device = std::string("mallory;totp;6;SHA1;30;0;") + kSecret;
  // A wrong proof: nothing enrolled.
  Result bad = m.verify("mallory", pw, nullptr, device + "$000000");
  EXPECT_EQ(bad.enrolled, "0");
  EXPECT_FALSE(bad.verdict.isAuthOK());
  EXPECT_THAT(m.store->getAMA("mallory", false), ::testing::Not(HasSubstr(kSecret)));
  Result ok = m.verify("mallory", pw, nullptr, device + "$" + oathTotp("sha1", 6, 0));
  EXPECT_EQ(ok.enrolled, "1");
  EXPECT_TRUE(ok.verdict.isAuthOK()) << ok.verdict.toString();
  EXPECT_THAT(m.store->getAMA("mallory", false), HasSubstr(std::string(";totp;6;SHA1;30;0;") + kSecret + ",E;"));
  EXPECT_EQ(m.verify("mallory", pw).verdict.code, CLDAPReturnCode::WRONG_PWD) << "the device is now required";
  EXPECT_TRUE(m.verify("mallory", pw + oathTotp("sha1", 6, 1)).verdict.isAuthOK());
  // Removing the device needs the device's code first.
  EXPECT_FALSE(m.verify("mallory", pw, nullptr, "$").verdict.isAuthOK());
  EXPECT_TRUE(m.verify("mallory", pw + oathTotp("sha1", 6, -1), nullptr, "$").verdict.isAuthOK());
  EXPECT_TRUE(m.verify("mallory", pw).verdict.isAuthOK());
}

TEST(LDAPVerifyMFA, CodePromptAfterTheBind) {
  MFA m(Slapd::shared().port(), "enableMFA=0x40000003\naccountMgmtSource=0x1\nallowTOTPReuse=0x0\nMFAServiceTimeout=0x1\n",
        sysUser());
  const std::string pw = Slapd::kUserPassword;
  m.store->setAMA("ivan", Slapd::userDn("ivan"), "", std::string("VAM1:A0:Mivan;totp;6;SHA1;30;0;") + kSecret + ":");
  const std::vector<std::string> notify{"OTP_NOTIFICATION=1"};
  Prompt right;
  right.answer = "0;" + oathTotp("sha1", 6, 0);
  const Result ok = m.verify("ivan", pw, &right, "", notify);
  EXPECT_EQ(right.asked, 1);
  EXPECT_TRUE(ok.verdict.isAuthOK()) << ok.verdict.toString();
  EXPECT_TRUE(ok.checked);
  struct Case {
    std::optional<std::string> answer;
    CLDAPReturnCode code;
  } cases[] = {{"0;000000", CLDAPReturnCode::WRONG_PWD},
               {*right.answer, CLDAPReturnCode::WRONG_PWD},  // the same code again
               {"0;", CLDAPReturnCode::MFA_OTPNOTIFICATION_USER_CANCELED},
               {"1;123456", CLDAPReturnCode::MFA_OTPNOTIFICATION_USER_CANCELED},
               {std::nullopt, CLDAPReturnCode::MFA_OTPNOTIFICATION_USER_CANCELED}};
  for (const auto& c : cases) {
    Prompt p;
    p.answer = c.answer;
    const Result r = m.verify("ivan", pw, &p, "", notify);
    EXPECT_EQ(r.verdict.code, c.code) << c.answer.value_or("(no answer)");
    EXPECT_FALSE(r.checked);
  }
  // Without the client's wish, or without a connection, there is no prompt.
  Prompt unused;
  unused.answer = "0;" + oathTotp("sha1", 6, 1);
  EXPECT_EQ(m.verify("ivan", pw, &unused).verdict.code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_EQ(unused.asked, 0);
  EXPECT_FALSE(m.verify("ivan", pw, nullptr, "", notify).verdict.isAuthOK());
}

// A trusted session token stands in for the code only when it is the
// service's own, for this user and workstation, and younger than its TTL;
// any other token leaves the logon needing the code, and never the password.
TEST(LDAPVerifyMFA, TrustedSessionTokenInPlaceOfTheCode) {
  const std::string policy = "enableMFA=0x80000007\naccountMgmtSource=0x1\nallowTOTPReuse=0x0\n";
  MFA m(Slapd::shared().port(), policy, sysUser());
  MFA off(Slapd::shared().port(), kStore, sysUser());
  const std::string pw = Slapd::kUserPassword;
  const std::string ama = std::string("VAM1:A0:Mhenry;totp;6;SHA1;30;0;") + kSecret + ":";
  m.store->setAMA("henry", Slapd::userDn("henry"), "", ama);
  off.store->setAMA("henry", Slapd::userDn("henry"), "", ama);
  constexpr uint32_t kTtl = 600;
  constexpr int64_t kTick = 10'000'000;  // per second
  const int64_t issued = 638'000'000'000'000'000;
  int64_t now = issued;
  auto key = std::make_shared<AesEncryptionService>();
  m.tokens = off.tokens = std::make_shared<SessionTokenEngine>(key, kTtl, [&] { return now; });
  const std::string good = m.tokens->getSessionToken("henry", "ws");
  std::string altered = good;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  const std::string foreign =
      SessionTokenEngine(std::make_shared<AesEncryptionService>(), kTtl, [&] { return now; }).getSessionToken("henry", "ws");
  struct Case {
    const char* what;
    MFA* profile;
    std::string token, password;
    int64_t ageSeconds;
    bool ok;
    bool viaToken;
  } cases[] = {
      {"the service's token, just issued", &m, good, pw, 0, true, true},
      {"a second use, ttl - 1 s old", &m, good, pw, kTtl - 1, true, true},
      {"exactly ttl old", &m, good, pw, kTtl, false, false},
      {"older than ttl", &m, good, pw, 10 * kTtl, false, false},
      {"one character altered", &m, altered, pw, 0, false, false},
      {"made under another key", &m, foreign, pw, 0, false, false},
      {"issued for another user", &m, m.tokens->getSessionToken("bob", "ws"), pw, 0, false, false},
      {"issued for the user in another case", &m, m.tokens->getSessionToken("Henry", "ws"), pw, 0, false, false},
      {"issued for another workstation", &m, m.tokens->getSessionToken("henry", "ws2"), pw, 0, false, false},
      {"not a token", &m, "bm90IGEgdG9rZW4=", pw, 0, false, false},
      {"a good token does not replace the password", &m, good, "wrong", 0, false, false},
      {"a good token with the feature off", &off, good, pw, 0, false, false},
      {"an expired token and a good code", &m, good, pw + oathTotp("sha1", 6, 0), 10 * kTtl, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    now = issued + c.ageSeconds * kTick;
    const Result r = c.profile->verify("henry", c.password, nullptr, "", {"OTP_TRUSTED_SESSION_TOKEN=" + c.token});
    EXPECT_EQ(r.verdict.isAuthOK(), c.ok) << r.verdict.toString();
    if (c.password == pw || c.ok) {
      EXPECT_EQ(r.checked, c.ok);
      EXPECT_EQ(r.token, c.viaToken ? c.token : "");
    }
    if (!c.ok && c.password == pw) {
      EXPECT_EQ(r.verdict.code, CLDAPReturnCode::WRONG_PWD);
    }
  }
  const std::string log = m.lines->all();
  EXPECT_THAT(log, HasSubstr("Client trusted session token validated with: EXPIRED"));
  EXPECT_THAT(log, HasSubstr("Client trusted session token validated with: FAILED_USER"));
  EXPECT_THAT(log, HasSubstr("Client trusted session token validated with: FAILED_WKST"));
  EXPECT_THAT(log, HasSubstr("Client trusted session token validated with: FAILED_CRYPT"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(good)));
}

}  // namespace
}  // namespace asx
