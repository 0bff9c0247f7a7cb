// The user and group lists and one account-management change from outside:
// Talvex in an installation folder against a private slapd and an account
// store, signed in with the built-in user and asked with curl.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/ConsoleHome.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using test::Slapd;

class ConsoleAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"conf", "db", "log"}) std::filesystem::create_directories(dir_.file(d));
    const auto sql = test::createAccountStore(
        dir_.file("db/AccountMgmt.db"),
         "INSERT INTO Users(name, dn, ama) VALUES('ALICE', 'uid=alice,ou=people,dc=example,dc=com', "
         "'VAM1:A1:Malice;totp;6;SHA1;30;0;SECRET,L;20260101080910;:S1/0/0/;20260101080910;APX');"
         "INSERT INTO Groups(name, dn, amca) VALUES('admins', 'cn=admins,ou=groups,dc=example,dc=com', "
         "'VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3;MFAUpdate=0;ASPwd=1');");
    ASSERT_EQ(sql.exitCode, 0) << sql.out;
    const std::string p = "ASXProfile 501";
    test::writeFile(
        dir_.file("conf/asxprofiles.conf"),
        test::configText(
            {{p, ""},
             {p + "\\LogonPolicy", "enableMFA=0x1\naccountMgmtSource=0x1\naccountMgmtDBPath=\"" +
                                       dir_.file("db/AccountMgmt.db") + "\"\n"},
             {p + "\\LDAP\\Servers\\001_127.0.0.1",
              "port=" + std::to_string(slapd_.port()) + "\nbaseDN=\"" + Slapd::kBase +
                  "\"\nuserObjectClass=\"inetOrgPerson\"\nsystemUserDN=\"" + Slapd::kAdminDn +
                  "\"\nsystemUserPassword=\"" + Slapd::kAdminPassword + "\"\ngroupTypes=0x1\nuserDNPrefix=\"uid=\"\n"},
             {p + "\\WebMgmt", "listenerBindAddress=\"127.0.0.1\"\nlistenerPortHTTP=" + std::to_string(webPort_) +
                                   "\nlistenerPortHTTPS=0x0\nenableDefaultUser=0x1\ndefaultUser=\"admin\"\n"
                                   "defaultPassword=\"console-pw\"\n"},
             {p + "\\WebMgmt\\Log", "logLevel=0x7\n"}}));
    talvex_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{test::binaryDir() + "/talvex/Talvex"},
                                                   std::vector<std::string>{"ASX70_ROOT=" + dir_.path()},
                                                   dir_.file("talvex.out"));
    ASSERT_TRUE(test::waitForText(dir_.file("log/Talvex.log"), "Connected to LDAP."))
        << test::readFile(dir_.file("log/Talvex.log")) << talvex_->output();
    ASSERT_TRUE(test::waitUntilListening(webPort_)) << test::readFile(dir_.file("log/Talvex.log"));
  }
  void TearDown() override {
    if (!talvex_) return;
    talvex_->signal(SIGTERM);
    talvex_->wait(std::chrono::seconds(10));
  }

  // The HTTP status and the body.
  std::pair<std::string, std::string> post(const std::string& path, const std::string& body) {
    const auto r = test::run({"curl", "-s", "--max-time", "30", "-w", "\n%{http_code}",
                              "http://127.0.0.1:" + std::to_string(webPort_) + path, "-H",
                              "Content-Type: application/json", "-d", body});
    EXPECT_EQ(r.exitCode, 0) << path << ": " << r.out;
    const size_t cut = r.out.rfind('\n');
    return {r.out.substr(cut + 1), r.out.substr(0, cut)};
  }
  std::string signIn() {
    const auto [status, body] =
        post("/mgmt/signIn", R"({"user":"admin","password":"console-pw","authType":"Internal authentication"})");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(body, m, std::regex("\"sessionID\":\"([0-9a-f-]{36})\""))) << body;
    return m.size() > 1 ? m[1].str() : "";
  }

  Slapd slapd_;
  test::TempDir dir_;
  int webPort_ = test::freeTcpPort();
  std::unique_ptr<test::ChildProcess> talvex_;
};

TEST_F(ConsoleAccounts, ListsAndAChangeOverHttp) {
  const std::string session = signIn();
  ASSERT_FALSE(session.empty());
  const std::string pics = "http://127.0.0.1:" + std::to_string(webPort_) + "/pics/";

  auto [status, body] = post("/mgmt/listUsers", R"({"sessionID":")" + session +
                                                    R"(","filterDN":"uid=alice,ou=people,dc=example,dc=com"})");
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body,
            R"({"users":[{"id":0,"dn":"uid=alice,ou=people,dc=example,dc=com","objectGUID":"","name":"ALICE","uid":"alice",)"
            R"("statusIsAuthOK":true,"statusCode":0,"statusCodeText":"SUCCESS","statusCodeExt":0,"statusMsg":"","statusText":"SUCCESS",)"
            R"("statusTime":"2026.01.01 08:09:10","statusSrc":"APX","aspEnabled":"1","mfaType":"totp","mfaTypeBitmap":")" + pics +
            R"(TOTP_OK.png","mfaTypeBitmapTooltip":null,"mfaStatus":"L","mfaStatusText":"MFA Login successful",)"
            R"("mfaStatusTime":"2026.01.01 08:09:10","mgmtGroup":"admins","mgmtGroupOtpType":"totp","mgmtProfileBitmap":")" + pics +
            R"(TOTP_FORCE_HYPHEN_LOCK.png","multipleConfigGroups":null,"qotpWSRegisterDate":"","qotpWSLastAuthDate":"",)"
            R"("qotpWSDevice":"","qotpWSAppVersion":"","qotpWSOsVersion":""}],"hasQOTPUsers":false,"result":"SUCCESS","errorMessage":""})");
  // The picture the address names is served.
  const auto picture = test::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{content_type}",
                                  pics + "TOTP_FORCE_HYPHEN_LOCK.png"});
  EXPECT_EQ(picture.out, "200 image/png");

  std::tie(status, body) = post("/mgmt/listGroups", R"({"sessionID":")" + session +
                                                        R"(","filterDN":"cn=admins,ou=groups,dc=example,dc=com"})");
  EXPECT_EQ(body, R"({"groups":[{"id":0,"dn":"cn=admins,ou=groups,dc=example,dc=com","objectGUID":"","name":"admins",)"
                  R"("mfaEnroll":"3","mfaUpdate":"0","mfaType":"totp","otpDigits":"6","otpAlgorithm":"SHA1","otpPeriod":"30",)"
                  R"("fido2rk":"","mfaProfileBitmap":")" + pics + R"(TOTP_FORCE_HYPHEN_LOCK.png","asPwd":"1",)"
                  R"("members":["uid=alice,ou=people,dc=example,dc=com"]}],"accountMgmtSource":"db","enableMFA":1,)"
                  R"("result":"SUCCESS","errorMessage":""})");

  // A change, read back from the store.
  std::tie(status, body) =
      post("/mgmt/setAccountManagementConfig", R"({"sessionID":")" + session +
                                                   R"(","groupDN":"CN=Staff,OU=Groups,DC=example,DC=com","mfaType":"hotp",)"
                                                   R"("mfaRequired":"1","mfaUpdate":"0","otpDigits":"8","otpAlgorithm":"SHA256","otpPeriod":"60","asPwd":"0"})");
  EXPECT_EQ(body, R"({"result":"SUCCESS","errorMessage":""})");
  const auto rows = test::run({"sqlite3", dir_.file("db/AccountMgmt.db"),
                               "select name, dn, amca, source from groups where dn like '%staff%'"});
  EXPECT_EQ(rows.out, "|cn=staff,ou=groups,dc=example,dc=com|VAM1:MFAType=hotp;MFARequired=1;MFAUpdate=0;OTPDigits=8;"
                      "OTPAlgorithm=SHA256;ASPwd=0|VAD\n");

  // The text "1" is a text: a JSON boolean makes the body unreadable.
  std::tie(status, body) = post("/mgmt/listGroups", R"({"sessionID":")" + session + R"(","filterOnlyMgmtGroups":true})");
  EXPECT_EQ(status, "400");
  std::tie(status, body) = post("/mgmt/removeMFAEnrollment", R"({"userDN":"uid=alice,ou=people,dc=example,dc=com"})");
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, R"({"result":"SESSIONID","errorMessage":"Invalid sessionID!"})");
  EXPECT_THAT(test::readFile(dir_.file("log/Talvex.log")), ::testing::Not(::testing::HasSubstr(session)));
}

}  // namespace
}  // namespace asx
