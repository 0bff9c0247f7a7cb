// The console's management sign-in from outside: Talvex and Quorin running
// in one installation folder against a private slapd, asked with curl as an
// administrator's script would.
#include <chrono>
#include <thread>
#include <unistd.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/ConsoleHome.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using test::Slapd;
using ::testing::HasSubstr;

// Shared by both ends of the one-time code: SetUp stores it in alice's device record and totp()
// hands it to oathtool, so the two must stay the same string or her sign-in with a code fails.
constexpr const char* kTotpSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// Gives a test its own directory server, installation folder, ports and pair of services. SetUp
// writes the account store and the profile before it starts a process, and the test body then
// talks to Talvex over HTTP through post().
class ConsoleSignIn : public ::testing::Test {
 protected:
  // An ASSERT that fails here leaves SetUp at once and skips the test body, but TearDown still
  // runs. Each start is followed by a wait for a log line, so a request cannot arrive before the
  // services are ready.
  void SetUp() override {
    const auto& pki = test::TestPki::shared();
    // The folders come first because the account store, the profile and the logs are placed in
    // them.
    for (const char* d : {"conf", "db", "log"}) std::filesystem::create_directories(dir_.file(d));
    // alice (in admins) has a TOTP device, and admins require a second factor.
    const auto sql = test::createAccountStore(
        dir_.file("db/AccountMgmt.db"),
         "INSERT INTO Users(name, dn, ama) VALUES('alice', 'uid=alice,ou=people,dc=example,dc=com', "
         "'VAM1:A0:Malice;totp;6;SHA1;30;0;" + std::string(kTotpSecret) + ":');"
         "INSERT INTO Groups(name, dn, amca) VALUES('admins', 'cn=admins,ou=groups,dc=example,dc=com', "
         "'VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3');");
    ASSERT_EQ(sql.exitCode, 0) << sql.out;
    const std::string p = "ASXProfile 501";
    // One profile serves both processes: the AmbrelProxy section carries quorinPort_, the WebMgmt
    // section webPort_. The adminGroup value has to match the group name inserted above, since the
    // test expects a user outside that group to be turned away.
    test::writeFile(
        dir_.file("conf/asxprofiles.conf"),
        test::configText(
            {{p, ""},
             {p + "\\Log", "logLevel=0x7\n"},
             {p + "\\AmbrelProxy", "listenerPort=" + std::to_string(quorinPort_) + "\ntlsPkcs12Name=\"" +
                                       pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() +
                                       "\"\ntlsCAFile=\"" + pki.caPem() + "\"\n"},
             {p + "\\LogonPolicy", "enableMFA=0x1\naccountMgmtSource=0x1\naccountMgmtDBPath=\"" +
                                       dir_.file("db/AccountMgmt.db") + "\"\n"},
             {p + "\\LDAP\\Servers\\001_127.0.0.1",
              "port=" + std::to_string(slapd_.port()) + "\nbaseDN=\"" + Slapd::kBase +
                  "\"\nuserObjectClass=\"inetOrgPerson\"\nsearchForUser=0x1\nsystemUserDN=\"" + Slapd::kAdminDn +
                  "\"\nsystemUserPassword=\"" + Slapd::kAdminPassword + "\"\ngroupTypes=0x7\n"},
             {p + "\\WebMgmt", "listenerBindAddress=\"127.0.0.1\"\nlistenerPortHTTP=" + std::to_string(webPort_) +
                                   "\nlistenerPortHTTPS=0x0\nadminGroup=\"admins\"\nsyncClientPkcs12Name=\"" +
                                   pki.clientP12() + "\"\nsyncClientPkcs12Password=\"" + pki.password() + "\"\n"},
             {p + "\\WebMgmt\\Log", "logLevel=0x7\n"},
             // The user's groups go back in the reply.
             {p + "\\Variables\\BeforeSync\\10___GROUP__",
              "source=\"%LDAPUser:__GROUP__[]%\"\ntransmitDestination=0x3\n"}}));
    // Both children get the same root, which is how they come to share the profile, the account
    // store and the log folder.
    const std::vector<std::string> env = {"ASX70_ROOT=" + dir_.path()};
    quorin_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{test::binaryDir() + "/quorin/Quorin"},
                                                   env, dir_.file("quorin.out"));
    ASSERT_TRUE(test::waitForText(dir_.file("log/NaxAPX.log"), "Startup succeeded")) << quorin_->output();
    talvex_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{test::binaryDir() + "/talvex/Talvex"},
                                                   env, dir_.file("talvex.out"));
    ASSERT_TRUE(test::waitForText(dir_.file("log/Talvex.log"), "Connected to LDAP."))
        << test::readFile(dir_.file("log/Talvex.log")) << talvex_->output();
    // The web host listens from a thread of its own, which may come after the directory's.
    ASSERT_TRUE(test::waitUntilListening(webPort_)) << test::readFile(dir_.file("log/Talvex.log")) << talvex_->output();
  }
  // Either pointer is still null if SetUp stopped early. Both processes are signalled before the
  // first wait, so they shut down side by side instead of one after the other.
  void TearDown() override {
    if (talvex_) talvex_->signal(SIGTERM);
    if (quorin_) quorin_->signal(SIGTERM);
    if (talvex_) talvex_->wait(std::chrono::seconds(10));
    if (quorin_) quorin_->wait(std::chrono::seconds(10));
  }

  // Returns the reply body whatever the HTTP status: without its fail option curl exits with 0 on
  // an error status too, so the exit code covers the transport alone. The check is non-fatal, and
  // the caller still gets the output to compare.
  std::string post(const std::string& path, const std::string& body) {
    const auto r = test::run({"curl", "-s", "--max-time", "30", "http://127.0.0.1:" + std::to_string(webPort_) + path,
                              "-H", "Content-Type: application/json", "-d", body});
    EXPECT_EQ(r.exitCode, 0) << path << ": " << r.out;
    return r.out;
  }
  // Values are pasted in without JSON escaping, so they must not contain quotes or backslashes.
  static std::string signInBody(const std::string& user, const std::string& password, const std::string& type) {
    return "{\"user\":\"" + user + "\",\"password\":\"" + password + "\",\"authType\":\"" + type + "\"}";
  }
  // Uses oathtool's defaults of SHA1, six digits and a 30-second step, which agree with alice's
  // stored device. The code belongs to the current step and should be used promptly. The trailing
  // newline is cut off because the result is appended to a password.
  static std::string totp() {
    const auto r = test::run({"oathtool", "--totp", "-b", kTotpSecret});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out.substr(0, r.out.find('\n'));
  }

  // Members are destroyed in reverse order, so the process handles go before the folder and the
  // directory server that the processes use.
  Slapd slapd_;
  test::TempDir dir_;
  // Both ports are picked during construction, before SetUp writes them into the profile.
  int quorinPort_ = test::freeTcpPort();
  int webPort_ = test::freeTcpPort();
  std::unique_ptr<test::ChildProcess> quorin_;
  std::unique_ptr<test::ChildProcess> talvex_;
};

// The steps build on each other: the loop leaves a session ID, the logoffs use it up, the log is
// searched for it, and Quorin is stopped last because nothing restarts it.
TEST_F(ConsoleSignIn, ThroughQuorin) {
  EXPECT_EQ(post("/mgmt/getSignInOptions", "{}"),
            "{\"authTypes\":[\"Proxy authentication\"],\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
  // An empty answer marks the case that must succeed, whose reply holds a fresh session ID and
  // cannot be compared as fixed text. The code is appended to the password, so 123456 would give
  // Passw0rd!123456. It is computed while this table is built, which is why that case runs first.
  // A missing code and a wrong password must give the same reply.
  struct Case {
    std::string name, body, answer;
  } cases[] = {
      {"a member of admins with her code", signInBody("alice", "Passw0rd!" + totp(), "Proxy authentication"), ""},
      {"the password alone", signInBody("alice", "Passw0rd!", "Proxy authentication"),
       "{\"result\":\"APX_AUTH\",\"errorMessage\":\"Ambrel Proxy authentication failure:  WRONG_PWD\"}"},
      {"a wrong password", signInBody("alice", "wrong", "Proxy authentication"),
       "{\"result\":\"APX_AUTH\",\"errorMessage\":\"Ambrel Proxy authentication failure:  WRONG_PWD\"}"},
      {"a user outside admins", signInBody("grace", "Passw0rd!", "Proxy authentication"),
       "{\"result\":\"ERROR\",\"errorMessage\":\"User is not member of admin group!\"}"},
      {"internal sign-in while it is off", signInBody("admin", "x", "Internal authentication"),
       "{\"result\":\"APX_AUTH\",\"errorMessage\":\"Internal authentication failure\"}"},
      {"no password", "{\"user\":\"alice\",\"authType\":\"Proxy authentication\"}",
       "{\"result\":\"APX\",\"errorMessage\":\"user or password are not set!\"}"},
  };
  std::string sessionID;
  for (const auto& c : cases) {
    const std::string answer = post("/mgmt/signIn", c.body);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer, c.answer) << c.name;
      continue;
    }
    std::smatch m;
    // The whole reply must match, with the 36-character ID as the captured group. The check is
    // fatal because the later steps need a real ID: an empty one is a substring of any log.
    ASSERT_TRUE(std::regex_match(answer, m,
                                 std::regex("\\{\"sessionID\":\"([0-9a-f-]{36})\",\"updateCheckOnlogin\":1,"
                                            "\"result\":\"SUCCESS\",\"errorMessage\":\"\"\\}")))
        << c.name << ": " << answer;
    sessionID = m[1];
  }
  EXPECT_EQ(post("/mgmt/logoff", "{\"sessionID\":\"" + sessionID + "\"}"),
            "{\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
  // Repeating the same request shows that the first logoff ended the session.
  EXPECT_EQ(post("/mgmt/logoff", "{\"sessionID\":\"" + sessionID + "\"}"),
            "{\"result\":\"SESSIONID\",\"errorMessage\":\"Invalid sessionID!\"}");
  // Read after the sign-ins and logoffs, so the search covers what they logged. Looking for the
  // bare password also catches it with a code appended.
  const std::string log = test::readFile(dir_.file("log/Talvex.log"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(sessionID))) << "a bearer credential";
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Passw0rd!")));

  // Quorin gone: the exchange fails.
  quorin_->signal(SIGTERM);
  // Waits for the exit, as a Quorin still shutting down might answer the next request.
  ASSERT_TRUE(quorin_->wait(std::chrono::seconds(20)));
  // The same body earned APX_AUTH while Quorin ran; APX_COMM here shows that an unreachable proxy
  // is reported differently from a refused password.
  EXPECT_EQ(post("/mgmt/signIn", signInBody("alice", "Passw0rd!", "Proxy authentication")),
            "{\"result\":\"APX_COMM\",\"errorMessage\":\"Ambrel Proxy communication failed, rc: 1\"}");
}

}  // namespace
}  // namespace asx
