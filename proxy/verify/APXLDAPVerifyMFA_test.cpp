// The second factor of the directory verification against the private
// slapd: devices in the account store and in a directory attribute, codes
// from oathtool, reuse, the HOTP counter under concurrent requests, group
// settings, enrolment and the code prompt after the bind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/config/ConfigHelper.h"
#include "common/store/AMDB.h"
#include "common/util/StringHelper.h"
#include "proxy/config/APXConfig.h"
#include "proxy/verify/APXLDAPVerify.h"
#include "proxy/variables/ASXVariables.h"
#include "proxy/request/ClientEvents.h"
#include "proxy/request/QLCSessionInfo.h"
#include "proxy/mfa/sessiontoken/SessionTokenEngine.h"
#include "tests/support/Fido2Authenticator.h"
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
// Codes are made from the clock at each call and the verification reads it
// again: a case whose codes of earlier and later steps are compared must not
// cross the end of a 30 s step on the way, or they all move by one. Such a
// case starts at least 8 s before the current step ends.
void clearOfAStepEnd() {
  const long left = 30 - static_cast<long>(std::time(nullptr)) % 30;
  if (left < 8) std::this_thread::sleep_for(std::chrono::seconds(left));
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
  bool storeOpen = true;  // false: as a service whose account store did not open
  MFA(int port, const std::string& policy, const std::string& serverExtra, const std::string& core = "") {
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    const std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n\n" + kTop + "]\n\n" + kTop + "\\AmbrelProxy]\n\n" + core +
                             "\n" + kTop + "\\LogonPolicy]\n\n" + policy +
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
    ctx.store = storeOpen ? store.get() : nullptr;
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
  clearOfAStepEnd();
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
  clearOfAStepEnd();
  MFA m(Slapd::shared().port(), kStore, sysUser());
  const std::string pw = Slapd::kUserPassword;
  const std::string device = std::string("mallory;totp;6;SHA1;30;0;") + kSecret;
  // A wrong proof: nothing enrolled.
  Result bad = m.verify("mallory", pw, nullptr, device + "$000000");
  EXPECT_EQ(bad.enrolled, "0");
  EXPECT_FALSE(bad.verdict.isAuthOK());
  EXPECT_THAT(m.store->getAMA("mallory", false), ::testing::Not(HasSubstr(kSecret)));
  Result ok = m.verify("mallory", pw, nullptr, device + "$" + oathTotp("sha1", 6, -1));
  EXPECT_EQ(ok.enrolled, "1");
  EXPECT_TRUE(ok.verdict.isAuthOK()) << ok.verdict.toString();
  EXPECT_THAT(m.store->getAMA("mallory", false), HasSubstr(std::string(";totp;6;SHA1;30;0;") + kSecret + ",E;"));
  EXPECT_EQ(m.verify("mallory", pw).verdict.code, CLDAPReturnCode::WRONG_PWD) << "the device is now required";
  // The proof's code was used: it does not serve again, nor does an earlier one.
  EXPECT_EQ(m.verify("mallory", pw + oathTotp("sha1", 6, -1)).verdict.code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_TRUE(m.verify("mallory", pw + oathTotp("sha1", 6, 0)).verdict.isAuthOK());
  // Removing the device needs the device's code first.
  EXPECT_FALSE(m.verify("mallory", pw, nullptr, "$").verdict.isAuthOK());
  EXPECT_TRUE(m.verify("mallory", pw + oathTotp("sha1", 6, 1), nullptr, "$").verdict.isAuthOK());
  EXPECT_TRUE(m.verify("mallory", pw).verdict.isAuthOK());
}

TEST(LDAPVerifyMFA, CodePromptAfterTheBind) {
  clearOfAStepEnd();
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


// Adds a user (password kUserPassword) to a private directory, and sets or
// replaces its description.
void addUser(const Slapd& d, const test::TempDir& dir, const std::string& uid, const std::string& description = "") {
  std::string ldif = "dn: uid=" + uid + "," + Slapd::kPeople + "\nobjectClass: inetOrgPerson\nuid: " + uid +
                     "\ncn: " + uid + "\nsn: " + uid + "\nuserPassword: " + Slapd::kUserPassword + "\n";
  if (!description.empty()) ldif += "description: " + description + "\n";
  test::writeFile(dir.file("add-" + std::to_string(std::hash<std::string>{}(uid)) + ".ldif"), ldif);
  auto r = test::run({"ldapadd", "-x", "-H", d.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword, "-f",
                      dir.file("add-" + std::to_string(std::hash<std::string>{}(uid)) + ".ldif")});
  ASSERT_EQ(r.exitCode, 0) << r.out;
}

// A private directory with the users of the tests below, so that the state
// the process keeps per user (used codes, wrong codes) is theirs alone.
Slapd& mine() {
  // Function-local objects, so that the directory is stopped when the test
  // process ends (the folder outlives it: made first, ended last).
  static test::TempDir dir;
  static Slapd d;
  static const bool ready = [] {
    const std::string totp = std::string("VAM1:A0:Mx;totp;6;SHA1;30;0;") + kSecret + ":";
    addUser(d, dir, "\xC3\xA9mile");  // émile
    addUser(d, dir, "\xC3\xA9lise", totp);  // élise
    addUser(d, dir, "\xC3\xB6rjan", totp);  // örjan
    addUser(d, dir, "quentin");
    addUser(d, dir, "tilda");
    addUser(d, dir, "fiona");
    addUser(d, dir, "hugo", std::string("VAM1:A0:Mhugo;hotp;6;SHA1;0;") + kSecret + ":");
    return true;
  }();
  (void)ready;
  return d;
}

const char* const kFullWidthHenry = "\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x8E\xEF\xBD\x92\xEF\xBD\x99";  // ｈｅｎｒｙ

// The directory matches names after Unicode folding: every spelling that
// finds the entry meets the entry's device, whether the entry is searched
// for before the bind or only found after it.
TEST(LDAPVerifyMFA, EverySpellingOfTheUserMeetsTheDevice) {
  Slapd& d = mine();
  const std::string pw = Slapd::kUserPassword;
  const std::string hotp = std::string(";hotp;6;SHA1;0;") + kSecret + ":";
  struct Case {
    const char* what;
    std::string server;
    std::string storeName, typed;
  } cases[] = {
      {"full-width, searched before the bind", sysUser(), "henry", kFullWidthHenry},
      {"full-width, DN built from the name", "", "henry", kFullWidthHenry},
      {"other case of a non-ASCII name, searched", sysUser(), "\xC3\xA9mile", "\xC3\x89mile"},
      {"other case of a non-ASCII name, DN built", "", "\xC3\xA9mile", "\xC3\x89mile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MFA m(d.port(), kStore, c.server);
    m.store->setAMA(c.storeName, "uid=" + c.storeName + "," + Slapd::kPeople, "", "VAM1:A0:M" + c.storeName + hotp);
    const Result alone = m.verify(c.typed, pw);
    EXPECT_FALSE(alone.verdict.isAuthOK()) << alone.verdict.toString() << m.lines->all();
    EXPECT_FALSE(alone.checked);
    // No row of the typed name appears beside the user's: the store holds the user's row alone.
    EXPECT_THAT(m.store->getAllAMAs(false), testing::ElementsAre(testing::Key(c.storeName)));
  }
  // Searched before the bind, the right code is taken under the directory's name.
  MFA m(d.port(), kStore, sysUser());
  m.store->setAMA("henry", Slapd::userDn("henry"), "", "VAM1:A0:Mhenry" + hotp);
  const Result ok = m.verify(kFullWidthHenry, pw + oathHotp(0));
  EXPECT_TRUE(ok.verdict.isAuthOK()) << ok.verdict.toString();
  EXPECT_THAT(m.store->getAMA("henry", false), HasSubstr(";hotp;6;SHA1;1;"));
  EXPECT_EQ(m.store->getAMA(kFullWidthHenry, false), "");
}

// A replayed TOTP code is refused under every spelling of the user, also
// where the device's value cannot be written back (so that only the state
// this process keeps per user can tell), and an earlier step's code after a
// later one's is refused too.
TEST(LDAPVerifyMFA, UsedCodesAreTrackedForTheDirectoryEntry) {
  clearOfAStepEnd();
  Slapd& d = mine();
  const std::string pw = Slapd::kUserPassword;
  MFA m(d.port(), kAttr, sysUser(), "ldapReadOnlyMode=0x1\n");
  // The code of the step after now, then in another case of the name.
  const std::string later = oathTotp("sha1", 6, 1);
  ASSERT_TRUE(m.verify("\xC3\xA9lise", pw + later).verdict.isAuthOK()) << m.lines->all();
  const Result replay = m.verify("\xC3\x89LISE", pw + later);
  EXPECT_EQ(replay.verdict.code, CLDAPReturnCode::WRONG_PWD) << "replayed in another case";
  EXPECT_FALSE(replay.checked);
  const Result earlier = m.verify("\xC3\xA9lise", pw + oathTotp("sha1", 6, 0));
  EXPECT_EQ(earlier.verdict.code, CLDAPReturnCode::WRONG_PWD) << "the step before, after the later one";
  // Another user's use of the same code is no reuse.
  EXPECT_TRUE(m.verify("\xC3\xB6rjan", pw + later).verdict.isAuthOK());
  EXPECT_THAT(m.lines->all(), HasSubstr("TOTP reuse!"));
}

// With the device in the account store: the earlier step is refused from the
// stored step, which survives the process (a new ring table sees it).
TEST(LDAPVerifyMFA, AnEarlierPeriodsCodeAfterALaterOneIsRefused) {
  clearOfAStepEnd();
  MFA m(mine().port(), kStore, sysUser());
  const std::string pw = Slapd::kUserPassword;
  m.store->setAMA("tilda", Slapd::userDn("tilda"), "", std::string("VAM1:A0:Mtilda;totp;6;SHA1;30;0;") + kSecret + ":");
  ASSERT_TRUE(m.verify("tilda", pw + oathTotp("sha1", 6, 0)).verdict.isAuthOK()) << m.lines->all();
  const std::string stored = m.store->getAMA("tilda", false);
  const long step = static_cast<long>(std::time(nullptr)) / 30;
  EXPECT_TRUE(stored.find(";" + std::to_string(step * 30) + ":") != std::string::npos ||
              stored.find(";" + std::to_string((step - 1) * 30) + ":") != std::string::npos)
      << stored;
  EXPECT_EQ(m.verify("tilda", pw + oathTotp("sha1", 6, -1)).verdict.code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_THAT(m.lines->all(), HasSubstr("OTP of a period before the last one accepted"));
  // With reuse allowed, an earlier step is still refused.
  MFA reuse(mine().port(), "enableMFA=0x7\naccountMgmtSource=0x1\nallowTOTPReuse=0x1\n", sysUser());
  reuse.store->setAMA("tilda", Slapd::userDn("tilda"), "", m.store->getAMA("tilda", false));
  EXPECT_EQ(reuse.verify("tilda", pw + oathTotp("sha1", 6, -1)).verdict.code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_TRUE(reuse.verify("tilda", pw + oathTotp("sha1", 6, 1)).verdict.isAuthOK());
  EXPECT_TRUE(reuse.verify("tilda", pw + oathTotp("sha1", 6, 1)).verdict.isAuthOK()) << "the same code, allowed";
}

TEST(LDAPVerifyMFA, WrongCodesLockTheSecondFactorForTheSetTime) {
  clearOfAStepEnd();
  MFA m(mine().port(), kStore + "otpThrottleLimit=0x4\notpThrottleSeconds=0x2\n", sysUser());
  const std::string pw = Slapd::kUserPassword;
  m.store->setAMA("quentin", "", "", std::string("VAM1:A0:Mquentin;totp;6;SHA1;30;0;") + kSecret + ":");
  const std::string right = oathTotp("sha1", 6, 0);
  const std::string wrong = right == "000000" ? "111111" : "000000";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.verify("quentin", pw + wrong).verdict.code, CLDAPReturnCode::WRONG_PWD);
  const Result locked = m.verify("QUENTIN", pw + right);
  EXPECT_EQ(locked.verdict.code, CLDAPReturnCode::WRONG_PWD) << "the right code, while locked";
  EXPECT_FALSE(locked.checked);
  EXPECT_EQ(m.lines->count(2, "wrong codes for 'uid=quentin,ou=people,dc=example,dc=com': the second factor refuses "
                              "every code for 2 s"),
            1u)
      << m.lines->all();
  EXPECT_GE(m.lines->count(2, "is locked after 4 wrong codes: the code is refused"), 1u);
  // The count is kept with the device.
  EXPECT_THAT(m.store->getAMA("quentin", false), HasSubstr(";;4;"));
  // The password alone counts no wrong code.
  EXPECT_EQ(m.verify("quentin", pw).verdict.code, CLDAPReturnCode::WRONG_PWD);
  // The lock ends as set; the right code then clears the count.
  bool accepted = false;
  for (int i = 0; i < 100 && !accepted; ++i) {
    accepted = m.verify("quentin", pw + right).verdict.isAuthOK();
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(accepted) << m.lines->all();
  EXPECT_THAT(m.store->getAMA("quentin", false), ::testing::Not(HasSubstr(";;4;")));
  // A new count starts from one: a single wrong code does not lock.
  EXPECT_EQ(m.verify("quentin", pw + wrong).verdict.code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_TRUE(m.verify("quentin", pw + oathTotp("sha1", 6, 1)).verdict.isAuthOK());
}

// Settings under which the second factor cannot be checked, or its use not
// recorded, refuse the logon instead of passing on the password.
TEST(LDAPVerifyMFA, NoLogonWithoutTheSecondFactorsStateAtHand) {
  {
    MFA m(Slapd::shared().port(), kStore, sysUser());
    m.store->setAMA("mallory", Slapd::userDn("mallory"), "", std::string("VAM1:A0:Mmallory;totp;6;SHA1;30;0;") +
                                                                  kSecret + ":");
    m.storeOpen = false;
    const Result r = m.verify("mallory", Slapd::kUserPassword);
    EXPECT_FALSE(r.verdict.isAuthOK()) << "the account store did not open";
    EXPECT_THAT(m.lines->all(), HasSubstr("The account store is not open"));
  }
  MFA m(mine().port(), kAttr, sysUser(), "ldapReadOnlyMode=0x1\n");
  const Result r = m.verify("hugo", std::string(Slapd::kUserPassword) + oathHotp(0));
  EXPECT_FALSE(r.verdict.isAuthOK()) << "an HOTP code whose use cannot be written down";
  EXPECT_THAT(m.lines->all(), HasSubstr("The used HOTP code could not be recorded"));
}

// One FIDO2 signature counter value gives one logon: the second of two
// logons at once waits for the first and then finds the counter moved on.
TEST(LDAPVerifyMFA, Fido2LogonsOfOneUserTakeTurns) {
  MFA m(mine().port(), "enableMFA=0x20\naccountMgmtSource=0x1\nMFAServiceTimeout=0x14\n"
                                "FIDO2RelyingPartyID=\"example.com\"\n",
        sysUser());
  struct Key : ClientEvents {
    test::Fido2Authenticator key;
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    void sendEventQOTP(int32_t, bool) override {}
    std::string sendEventOTPNotification(int32_t) override { return ""; }
    void sendEventFIDO2(int32_t, const std::string& challenge, std::string& answer, bool, const std::string&,
                        const std::string&, const std::string&) override {
      {
        // Both logons meet here unless the user's lock keeps the second out.
        std::unique_lock<std::mutex> l(mutex);
        ++inside;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(3), [&] { return inside >= 2; });
      }
      test::Fido2Authenticator::Options o;
      o.rpId = "example.com";
      o.counter = 5;
      answer = key.getAssertion(ConfigHelper::fromBase64(challenge), o);
    }
  } client;
  m.store->setAMA("fiona", Slapd::userDn("fiona"), "",
                  "VAM1:A0:Mfiona;fido2;" + test::Fido2Authenticator::base64({0x43, 1, 2}) + ";" +
                      test::Fido2Authenticator::base64(client.key.credentialId()) + ";" +
                      test::Fido2Authenticator::base64(client.key.publicKey()) + ";0;text;" +
                      test::Fido2Authenticator::base64({'C', 'P'}) + ";4:");
  std::vector<Result> results(2);
  std::thread a([&] { results[0] = m.verify("fiona", Slapd::kUserPassword, &client); });
  std::thread b([&] { results[1] = m.verify("fiona", Slapd::kUserPassword, &client); });
  a.join();
  b.join();
  EXPECT_EQ(results[0].verdict.isAuthOK() + results[1].verdict.isAuthOK(), 1)
      << results[0].verdict.toString() << " / " << results[1].verdict.toString() << m.lines->all();
  EXPECT_THAT(m.store->getAMA("fiona", false), HasSubstr(";5,L;"));
}

}  // namespace
}  // namespace asx
