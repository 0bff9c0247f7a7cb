// The console's reports, directory setup wizard and attribute permission
// test from outside: Talvex on an installation folder against private
// slapds, asked with curl as the web interface would, signed in as the
// built-in administrator. LDAPS trust comes from the environment, as an
// administrator would configure the system's LDAP client.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/AnalyticsRecord.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using test::Slapd;
using ::testing::HasSubstr;

using test::kAnalyticsHeader;

// A fresh directory server, installation folder and Talvex serve every test. slapd_ has to be
// running before SetUp, because its port goes into the configuration and its CA file into Talvex's
// environment.
class ConsoleReportsWizard : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"conf", "db", "log"}) std::filesystem::create_directories(dir_.file(d));
    const std::string p = "ASXProfile 501";
    // The console's own directory entry uses the plain port, so TLS is exercised just through the
    // connections that the wizard requests name. The analytics file name is a pattern that the
    // report test expects to resolve to log/NaxAPX.csv.
    test::writeFile(
        dir_.file("conf/asxprofiles.conf"),
        test::configText(
            {{p, ""},
             {p + "\\AGWAnalytics", "enable=0x1\nfileName=\"log/Nax%NAX_MODULE%.csv\"\n"},
             {p + "\\LDAP\\Servers\\001_127.0.0.1",
              "port=" + std::to_string(slapd_.port()) + "\nbaseDN=\"" + Slapd::kBase +
                  "\"\nuserObjectClass=\"inetOrgPerson\"\nsystemUserDN=\"" + Slapd::kAdminDn +
                  "\"\nsystemUserPassword=\"" + Slapd::kAdminPassword + "\"\ngroupTypes=0x7\n"},
             {p + "\\WebMgmt", "listenerBindAddress=\"127.0.0.1\"\nlistenerPortHTTP=" + std::to_string(webPort_) +
                                   "\nlistenerPortHTTPS=0x0\nenableDefaultUser=0x1\ndefaultUser=\"admin\"\n"
                                   "defaultPassword=\"Adm1n-pw\"\n"},
             {p + "\\WebMgmt\\Log", "logLevel=0x7\n"}}));
    // LDAPTLS_CACERT is read by the OpenLDAP client library. It names slapd_'s CA alone, which is
    // what makes the certificate of a second server untrusted in the wizard test.
    talvex_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{test::binaryDir() + "/talvex/Talvex"},
        std::vector<std::string>{"ASX70_ROOT=" + dir_.path(), "LDAPTLS_CACERT=" + slapd_.caFile()},
        dir_.file("talvex.out"));
    // The directory connection is awaited first and the web port after it, so a request in a test
    // finds both ready.
    ASSERT_TRUE(test::waitForText(dir_.file("log/Talvex.log"), "Connected to LDAP."))
        << test::readFile(dir_.file("log/Talvex.log")) << talvex_->output();
    ASSERT_TRUE(test::waitListening(webPort_, std::chrono::seconds(30))) << talvex_->output();
    const std::string signIn =
        post("/mgmt/signIn", "{\"user\":\"admin\",\"password\":\"Adm1n-pw\",\"authType\":\"Internal authentication\"}");
    std::smatch m;
    // A fatal check, since the requests of the tests depend on this ID.
    ASSERT_TRUE(std::regex_search(signIn, m, std::regex("\"sessionID\":\"([0-9a-f-]{36})\""))) << signIn;
    session_ = m[1];
  }
  void TearDown() override {
    if (talvex_) {
      talvex_->signal(SIGTERM);
      talvex_->wait(std::chrono::seconds(10));
    }
  }

  std::string post(const std::string& path, const std::string& body) {
    const auto r = test::run({"curl", "-s", "--max-time", "60", "http://127.0.0.1:" + std::to_string(webPort_) + path,
                              "-H", "Content-Type: application/json", "-d", body});
    EXPECT_EQ(r.exitCode, 0) << path << ": " << r.out;
    return r.out;
  }
  // The comma is always added, so members must not be empty.
  std::string withSession(const std::string& members) { return "{\"sessionID\":\"" + session_ + "\"," + members + "}"; }
  // A null tlsMode leaves the member out of the request, which is a case of its own beside "none",
  // "verify" and "no-verify". The port is sent as a string. The text ends without a comma, so
  // callers add further members with a leading one.
  static std::string connection(int port, const char* tlsMode) {
    std::string s = "\"hostname\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",";
    if (tlsMode) s += "\"tlsMode\":\"" + std::string(tlsMode) + "\",";
    return s + "\"systemUserDn\":\"" + Slapd::kAdminDn + "\",\"systemUserPassword\":\"" + Slapd::kAdminPassword + "\"";
  }

  Slapd slapd_;
  test::TempDir dir_;
  int webPort_ = test::freeTcpPort();
  std::unique_ptr<test::ChildProcess> talvex_;
  std::string session_;
};

TEST_F(ConsoleReportsWizard, ReportsCountTheAnalyticsFileOfTheInstallation) {
  const time_t now = time(nullptr);
  std::tm d{};
  // The day is taken in local time, and the report is expected to group the record under that same
  // day.
  localtime_r(&now, &d);
  char when[64], day[48];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The record's date is written
  // as 2024.03.09, while the report names the same day 03/09/2024.
  std::snprintf(when, sizeof when, "%04d.%02d.%02d 12:00:00.000 ", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
  std::snprintf(day, sizeof day, "%02d/%02d/%04d", d.tm_mon + 1, d.tm_mday, d.tm_year + 1900);
  const std::string row = test::AnalyticsRecord{when, 19, 2, 12000}.line();
  // The file appears after Talvex has started, so the report has to read it when asked.
  test::writeFile(dir_.file("log/NaxAPX.csv"), std::string(kAnalyticsHeader) + "\r\n" + row);
  // The bracket after the entry pins today as the last day of the list with exactly one failure, a
  // wrong password. Days before it are left open by the substring match.
  EXPECT_THAT(post("/mgmt/getReportData", withSession("\"type\":0")),
              HasSubstr("{\"name\":\"" + std::string(day) +
                        "\",\"success\":0,\"failure\":0,\"failureWrongPwd\":1,\"failureUnknownUser\":0}],"
                        "\"timimgStat\":null,\"result\":\"SUCCESS\",\"errorMessage\":\"\"}"));
  // Compared as a whole: the timing report holds the one day that has data, and the statistic that
  // was not asked for is null.
  EXPECT_EQ(post("/mgmt/getReportData", withSession("\"type\":1")),
            "{\"dailyStat\":null,\"timimgStat\":[{\"name\":\"" + std::string(day) +
                "\",\"timeTotal\":5000}],\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
  // Text that does not even have the form of an ID gets the same answer as an unknown session.
  EXPECT_EQ(post("/mgmt/getReportData", "{\"sessionID\":\"nope\",\"type\":0}"),
            "{\"result\":\"SESSIONID\",\"errorMessage\":\"Invalid sessionID!\"}");
}

TEST_F(ConsoleReportsWizard, TheWizardTrustsWhatTheSystemTrustsUnlessToldNotToCheck) {
  Slapd other;  // its own self-signed certificate, which the system does not trust
  // The proposal is the same for all three successful connections. The base DN in it was not part
  // of the requests, so it comes from the server.
  const std::string proposal =
      "{\"status\":\"\",\"baseDn\":\"dc=example,dc=com\",\"serverType\":\"OPENLDAP\",\"userDnPrefix\":\"uid=\","
      "\"result\":\"SUCCESS\",\"errorMessage\":\"\"}";
  EXPECT_EQ(post("/mgmt/authWizardTestLdapConnection", withSession(connection(slapd_.port(), "none"))), proposal);
  // With no tlsMode given, the certificate is checked against the CA from the environment, which
  // slapd_ passes.
  EXPECT_EQ(post("/mgmt/authWizardTestLdapConnection", withSession(connection(slapd_.tlsPort(), nullptr))), proposal);
  EXPECT_EQ(post("/mgmt/authWizardTestLdapConnection", withSession(connection(other.tlsPort(), "no-verify"))),
            proposal);
  // The message is the one for an unreachable server. The same port has just answered under
  // "no-verify", so it is the certificate check that stops the connection.
  EXPECT_EQ(post("/mgmt/authWizardTestLdapConnection", withSession(connection(other.tlsPort(), nullptr))),
            "{\"result\":\"ERROR\",\"errorMessage\":\"Can't contact LDAP server\"}");
  // Asking for "verify" explicitly behaves like leaving the mode out, here through another wizard
  // operation.
  EXPECT_EQ(post("/mgmt/authWizardVerifySystemUser", withSession(connection(other.tlsPort(), "verify"))),
            "{\"result\":\"ERROR\",\"errorMessage\":\"Can't contact LDAP server\"}");
  EXPECT_EQ(post("/mgmt/authWizardSelectMethod", withSession("\"authMethod\":\"ad\"")),
            "{\"result\":\"ERROR\",\"errorMessage\":\"Active Directory is not available on non-Windows systems\"}");
  // The suffix is put in front of the base DN: ou=staff and dc=example,dc=com give the full path
  // named in the message.
  EXPECT_EQ(post("/mgmt/authWizardVerifyUserDnSuffix",
                 withSession(connection(slapd_.port(), "none") + ",\"baseDn\":\"dc=example,dc=com\","
                                                                  "\"userDnSuffix\":\"ou=staff\"")),
            "{\"result\":\"ERROR\",\"errorMessage\":\"User DN suffix path 'ou=staff,dc=example,dc=com' does not "
            "exist.\"}");
  // The connection is nested in ldapConfig here, beside the user's credentials, and goes over TLS
  // with the check in force.
  const std::string login = post(
      "/mgmt/authWizardTestLogin",
      withSession("\"username\":\"alice\",\"password\":\"Passw0rd!\",\"ldapConfig\":{" +
                  connection(slapd_.tlsPort(), nullptr) + ",\"userDnSuffix\":\"ou=people\"}"));
  EXPECT_THAT(login, HasSubstr("\"givenName\":\"Alice\",\"surname\":\"Aliceson\",\"homeDirPath\":\"/home/alice\""));
  // The group is looked for separately, because its position in the answer is not fixed by this
  // test.
  EXPECT_THAT(login, HasSubstr("\"admins\""));
  EXPECT_THAT(login, HasSubstr("\"result\":\"SUCCESS\""));
}

TEST_F(ConsoleReportsWizard, ThePermissionTestUsesTheConsolesDirectory) {
  // The request carries no connection data, so the server and system user come from the
  // configuration written in SetUp. Both attributes are "description", tested once on the user and
  // once on the group. On success errorMessage is null here and not an empty string.
  EXPECT_EQ(post("/mgmt/MFAWizardPermissionTest",
                 withSession("\"testUser\":\"alice\",\"testGroup\":\"admins\",\"accountMgmtAttribute\":"
                             "\"description\",\"accountMgmtConfigAttribute\":\"description\"")),
            "{\"userTestMessage\":\"Successfully tested write/read permissions for attribute 'description' on user "
            "'alice'. Original value restored.\",\"groupTestMessage\":\"Successfully tested write/read permissions "
            "for attribute 'description' on group 'admins'. Original value restored.\",\"result\":\"SUCCESS\","
            "\"errorMessage\":null}");
  // One refused attribute turns the whole request into an error, although the other one passed
  // above. The answer then has no separate messages for user and group.
  EXPECT_EQ(post("/mgmt/MFAWizardPermissionTest",
                 withSession("\"testUser\":\"alice\",\"testGroup\":\"admins\",\"accountMgmtAttribute\":"
                             "\"userPassword\",\"accountMgmtConfigAttribute\":\"description\"")),
            "{\"result\":\"ERROR\",\"errorMessage\":\"The attribute name 'userPassword' cannot be tested.\"}");
}

}  // namespace
}  // namespace asx
