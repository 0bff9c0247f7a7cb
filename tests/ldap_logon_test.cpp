// Logons end to end against a private slapd: the command-line client to the
// Quorin program over TLS, and the in-process entry of the gateways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/store/AMDB.h"
#include "common/token/DynTokenTables.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/util/StringHelper.h"
#include "common/token/SyncClient.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "proxy/service/APX.h"
#include "proxy/request/APXCertHelper.h"
#include "proxy/verify/APXLDAPVerify.h"
#include "proxy/directory/LDAPConnectionPool.h"
#include "proxy/SyncClientInternal.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LdapTools.h"
#include "tests/support/SilentListener.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

const std::string kProfile = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501";

std::string section(const std::string& path) { return "\n" + kProfile + (path.empty() ? "" : "\\" + path) + "]\n\n"; }

// One LDAP server node with the sample directory's layout.
std::string ldapServer(const std::string& node, int port, const std::string& extra = "") {
  return section("LDAP\\Servers\\" + node) + "port=" + std::to_string(port) + "\nbaseDN=\"" + Slapd::kBase +
         "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\ngroupTypes=0x17\n"
         "groupNestedDepth=0x1\ntimeout=0x2\n" +
         extra;
}

// Groups, names and mail go to the clients of type 1 and 2; extra: more
// definitions of the same kind (node name, source).
std::string variables(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string v = section("Variables") + section("Variables\\BeforeSync");
  std::vector<std::pair<std::string, std::string>> defs = {{"10___GROUP__", "%LDAPUser:__GROUP__[]%"},
                                                           {"20_givenName", "%LDAPUser:givenName%"},
                                                           {"30_sn", "%LDAPUser:sn%"},
                                                           {"40_mail", "%LDAPUser:mail%"}};
  defs.insert(defs.end(), extra.begin(), extra.end());
  for (const auto& [node, source] : defs)
    v += section("Variables\\BeforeSync\\" + node) + "source=\"" + source + "\"\ntransmitDestination=0x3\n";
  return v;
}

// A working folder whose profile uses the given servers.
struct Installation {
  TempDir dir;
  int port = freeTcpPort();
  explicit Installation(const std::string& servers,
                        const std::vector<std::pair<std::string, std::string>>& extraVariables = {},
                        const std::string& policy = "enableMFA=0x0\n") {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n" + section("") + section("Log") + "logLevel=0x7\nlogMask=0x80\n" +
                       section("AmbrelProxy") + "listenerPort=" + std::to_string(port) + "\ntlsPkcs12Name=\"" +
                       pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\ntlsCAFile=\"" +
                       pki.caPem() + "\"\n" + section("LogonPolicy") + policy + section("LDAP") +
                       section("LDAP\\Servers") + servers + variables(extraVariables);
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
  }
  std::string log() const { return readFile(dir.file("log/NaxAPX.log")); }
};

// The Quorin program on an installation; LDAPS trusts caFile.
struct Program {
  const Installation& inst;
  std::unique_ptr<ChildProcess> p;
  Program(const Installation& i, const std::string& caFile) : inst(i) {
    p = std::make_unique<ChildProcess>(
        std::vector<std::string>{binaryDir() + "/quorin/Quorin"},
        std::vector<std::string>{"ASX70_ROOT=" + inst.dir.path(), "LDAPTLS_CACERT=" + caFile},
        inst.dir.file("out.txt"));
    if (!waitForText(inst.dir.file("log/NaxAPX.log"), "Startup succeeded"))
      throw std::runtime_error("Quorin did not start: " + inst.log());
  }
  // quorin-logon's JSON answer; more: further options.
  nlohmann::json logon(const std::string& user, const std::string& password, int* exitCode = nullptr,
                       const std::vector<std::string>& more = {}) const {
    const TestPki& pki = TestPki::shared();
    std::vector<std::string> argv{binaryDir() + "/tools/quorin-logon", "--port", std::to_string(inst.port), "--p12",
                                  pki.clientP12(), "--p12-password", pki.password(), "--ca", pki.caPem(), "--user",
                                  user, "--password", password};
    argv.insert(argv.end(), more.begin(), more.end());
    RunResult r = run(argv, {});
    if (exitCode) *exitCode = r.exitCode;
    return nlohmann::json::parse(r.out);
  }
};

// One request of the given client type sent over TLS with the certificate
// of p12, as a client other than quorin-logon would send it.
SyncClientResponse askAs(const Installation& inst, const std::string& p12, uint32_t clientType,
                         const SyncClientUserData& u) {
  const TestPki& pki = TestPki::shared();
  const Pkcs12Bundle b = Pkcs12Bundle::load(p12, pki.password());
  TlsSettings cs;
  cs.certificate = b.certificate();
  cs.privateKey = b.privateKey();
  cs.caList = CertificateTrust::caList(b, pki.caPem());
  const int fd = TcpSocket::connect("127.0.0.1", inst.port, 5000);
  TcpSocket::setTimeouts(fd, 10000, 10000);
  auto stream = TlsStream::connect(fd, TlsContext::client(std::move(cs)));
  DynToken request = SyncClient::buildRequestToken(u, "ws1", "");
  request.setUInt(SyncMessageToken::eClientType, clientType);
  request.send(*stream);
  return SyncClient::readReply(LogDispatcher(), DynToken::recv(*stream), false);
}

std::vector<std::string> groups(const nlohmann::json& j) { return j.at("groups").get<std::vector<std::string>>(); }

TEST(LdapLogon, NetworkRoadWithTheCommandLineClient) {
  Slapd d;
  // A definition that asks the directory for the password attribute itself.
  Installation inst(ldapServer("1_127.0.0.1", d.port()) +
                        ldapServer("2_127.0.0.1", d.port(), "searchForUser=0x1\nsystemUserDN=\"" +
                                                                std::string(Slapd::kAdminDn) + "\"\nsystemUserPassword=\"" +
                                                                Slapd::kAdminPassword + "\"\n"),
                    {{"50_userPassword", "%LDAPUser:userPassword%"}});
  Program q(inst, d.caFile());
  int rc = -1;
  nlohmann::json ok = q.logon("alice", Slapd::kUserPassword, &rc);
  EXPECT_EQ(rc, 0) << ok.dump();
  EXPECT_EQ(ok["status"], 0);
  EXPECT_EQ(ok["authStatus"], 0);
  EXPECT_EQ(StringHelper::toLower(ok["user"].get<std::string>()), "alice");
  EXPECT_EQ(ok["givenName"], "Alice");
  EXPECT_EQ(ok["surname"], "Aliceson");
  // groupOfNames, groupOfUniqueNames, posixGroup, memberOf and one nested level.
  EXPECT_THAT(groups(ok), IsSupersetOf({"admins", "staff", "auditors", "unix", "allstaff"})) << ok.dump();
  // Asked for, and still neither read nor handed on (the stored value is an {SSHA} hash).
  EXPECT_THAT(ok.dump(), ::testing::Not(HasSubstr("{SSHA}")));
  for (const auto& a : ok["syncAttributes"]) {
    const std::string text = a.get<std::string>();
    if (StringHelper::toLower(text).starts_with("userpassword")) {
      EXPECT_EQ(text, "userPassword=") << text;
    }
  }
  EXPECT_THAT(inst.log(), HasSubstr("Attribute 'userPassword' holds passwords and is not read"));
  EXPECT_THAT(ok["syncAttributes"].dump(), HasSubstr("mail=alice@example.com"));

  nlohmann::json henry = q.logon("henry", Slapd::kUserPassword);
  EXPECT_THAT(groups(henry), Contains("staff, ops").Times(1));

  nlohmann::json bad = q.logon("alice", "wrong", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(bad["status"], 19);
  EXPECT_EQ(bad["authStatus"], 2);
  EXPECT_EQ(bad["authStatusName"], "WRONG_PWD");
  EXPECT_EQ(bad["message"], "Invalid credentials");
  EXPECT_TRUE(groups(bad).empty());

  // The first server builds the DN: an unknown user is a rejected bind there.
  nlohmann::json unknown = q.logon("nobody", "whatever");
  EXPECT_EQ(unknown["status"], 19);
  EXPECT_EQ(unknown["authStatus"], 2);
  const std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("----- LDAP START, Servers available: 2 -----"));
  EXPECT_THAT(log, HasSubstr("Connecting to LDAP: '127.0.0.1':" + std::to_string(d.port())));
  EXPECT_THAT(log, HasSubstr("userAttributesResponse[")) << "the directory category of the log";
}

TEST(LdapLogon, UnknownUserWhenSearchedAsTheSystemUser) {
  Slapd d;
  Installation inst(ldapServer("127.0.0.1", d.port(), "searchForUser=0x1\nsystemUserDN=\"" +
                                                         std::string(Slapd::kAdminDn) + "\"\nsystemUserPassword=\"" +
                                                         Slapd::kAdminPassword + "\"\n"));
  Program q(inst, d.caFile());
  nlohmann::json unknown = q.logon("nobody", "whatever");
  EXPECT_EQ(unknown["status"], 19);
  EXPECT_EQ(unknown["authStatusName"], "NO_SUCH_OBJECT");
  nlohmann::json ok = q.logon("grace", Slapd::kUserPassword);
  EXPECT_EQ(ok["authStatus"], 0);
  EXPECT_TRUE(groups(ok).empty()) << "grace is in no group";
}

TEST(LdapLogon, OnlyTheServiceItselfMovesTheUserSearch) {
  Slapd d;
  Installation inst(ldapServer("127.0.0.1", d.port(), "searchForUser=0x1\nsystemUserDN=\"" +
                                                         std::string(Slapd::kAdminDn) + "\"\nsystemUserPassword=\"" +
                                                         Slapd::kAdminPassword + "\"\n"));
  Program q(inst, d.caFile());
  const TestPki& pki = TestPki::shared();
  SyncClientUserData u;
  u.user = "alice";
  u.password = Slapd::kUserPassword;
  u.syncAttributes = std::vector<std::string>{"__BASEDN__=" + std::string(Slapd::kGroups)};
  // A client that declares the proxy's client type with an ordinary certificate: the base stays.
  const SyncClientResponse declared = askAs(inst, pki.clientP12(), SyncMessageToken::kClientProxy, u);
  EXPECT_EQ(declared.status, 0u);
  EXPECT_EQ(declared.authStatus, 0u) << declared.authMessage;
  const std::string configured = "' in '" + std::string(Slapd::kBase) + "'";
  EXPECT_THAT(inst.log(), HasSubstr(configured));
  EXPECT_THAT(inst.log(), HasSubstr("its variables are taken as those of an unknown client type"));
  // The service's own certificate may: alice is not below the groups.
  const SyncClientResponse own = askAs(inst, pki.serverP12(), SyncMessageToken::kClientProxy, u);
  EXPECT_EQ(own.status, 19u);
  EXPECT_EQ(own.authStatus, 7u) << "NO_SUCH_OBJECT";
  EXPECT_THAT(inst.log(), HasSubstr("' in '" + std::string(Slapd::kGroups) + "'"));
}

TEST(LdapLogon, FailoverFromASilentServerWithinItsTimeOut) {
  Slapd d;
  // Accepts into the backlog and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(silent, 16);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  Installation inst(ldapServer("1_127.0.0.1", ntohs(a.sin_port)) + ldapServer("2_localhost", d.port()));
  Program q(inst, d.caFile());
  const auto t0 = std::chrono::steady_clock::now();
  nlohmann::json ok = q.logon("alice", Slapd::kUserPassword);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(ok["authStatus"], 0) << ok.dump();
  EXPECT_THAT(groups(ok), Contains("staff"));
  EXPECT_GE(took, std::chrono::milliseconds(1900)) << "the first server's time-out of 2 s";
  EXPECT_LT(took, std::chrono::milliseconds(6000));
  const std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("LDAP server unreachable; doing failover..."));
  EXPECT_THAT(log, HasSubstr("logonHost: 'localhost'"));
  ::close(silent);
}

// Threads of a process, from /proc.
size_t threadCount(int pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

TEST(LdapLogon, FailoverFromASilentLdapsServerWithinItsTimeOut) {
  const TestPki& pki = TestPki::shared();
  SlapdOptions o;
  o.certFile = pki.serverPem();
  o.keyFile = pki.serverKey();
  o.caFile = pki.caPem();
  Slapd d(o);
  // Accepts the connection and never says a word of the TLS handshake.
  SilentListener silent;
  Installation inst(ldapServer("1_127.0.0.1", silent.port(), "sslMode=0x1\n") +
                    ldapServer("2_127.0.0.1", d.tlsPort(), "sslMode=0x1\n"));
  Program q(inst, pki.caPem());
  const size_t idleThreads = threadCount(q.p->pid());
  const auto t0 = std::chrono::steady_clock::now();
  nlohmann::json ok = q.logon("alice", Slapd::kUserPassword);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(ok["authStatus"], 0) << ok.dump() << inst.log();
  EXPECT_THAT(groups(ok), Contains("admins"));
  EXPECT_GE(took, std::chrono::milliseconds(1900)) << "the first server's time-out of 2 s";
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the time-out and a second at most";
  EXPECT_THAT(inst.log(), HasSubstr("LDAP server unreachable; doing failover..."));
  EXPECT_THAT(inst.log(), HasSubstr("logonHost: '127.0.0.1'"));
  // Quorin gave the silent server up at its time-out: nothing of it still waits in a handshake.
  EXPECT_EQ(silent.accepted(), 1u);
  const auto closed = silent.waitAllClosed(std::chrono::milliseconds(1000));
  ASSERT_TRUE(closed) << "the connection to the silent server is still open";
  EXPECT_LT(*closed - t0, std::chrono::milliseconds(3000));
  // The request's thread is kept 5 s for a next client, then ends.
  size_t threads = threadCount(q.p->pid());
  for (int i = 0; i < 400 && threads > idleThreads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threads = threadCount(q.p->pid());
  }
  EXPECT_EQ(threads, idleThreads) << "no worker thread is left behind";
}

TEST(LdapLogon, LdapsWithTheTestCa) {
  const TestPki& pki = TestPki::shared();
  SlapdOptions o;
  o.certFile = pki.serverPem();
  o.keyFile = pki.serverKey();
  o.caFile = pki.caPem();
  Slapd d(o);
  Installation inst(ldapServer("127.0.0.1", d.tlsPort(), "sslMode=0x1\n"));
  {
    Program q(inst, pki.caPem());
    nlohmann::json ok = q.logon("alice", Slapd::kUserPassword);
    EXPECT_EQ(ok["authStatus"], 0) << ok.dump() << inst.log();
    EXPECT_THAT(groups(ok), Contains("admins"));
    EXPECT_THAT(inst.log(), HasSubstr("(SSL: 1 / AuthMethod: SIMPLE"));
  }
  // A CA that did not issue the server's certificate: no connection, no logon.
  Installation other(ldapServer("127.0.0.1", d.tlsPort(), "sslMode=0x1\n"));
  Program q(other, pki.foreignCaPem());
  nlohmann::json refused = q.logon("alice", Slapd::kUserPassword);
  EXPECT_EQ(refused["status"], 19);
  EXPECT_EQ(refused["authStatusName"], "ERROR");
  EXPECT_THAT(other.log(), HasSubstr("LDAP server unreachable; doing failover..."));
}

TEST(LdapLogon, InProcessRoadOfTheGateways) {
  Slapd d;
  Installation inst(ldapServer("127.0.0.1", d.port()));
  ScopedEnv root("ASX70_ROOT", inst.dir.path());
  APX::Options o;
  o.handleSignals = false;
  o.listenerWaitMs = 300;
  o.shutdownWaitMs = 0;
  o.ldapVerifier = std::make_shared<APXLDAPVerifier>();
  APX apx(o);
  ASSERT_TRUE(apx.startup()) << readFile(inst.dir.file("APXLastError.txt"));
  LogDispatcher log;
  auto ask = [&](const std::string& user, const std::string& password) {
    SyncClientUserData u;
    u.user = user;
    u.password = password;
    SyncClientResponse r;
    EXPECT_EQ(SyncClientInternal::sendSyncPacketInternal(log, u, r, false, IpEndpoint{"10.0.0.9", 1}, ""), 0);
    return r;
  };
  SyncClientResponse ok = ask("alice", Slapd::kUserPassword);
  EXPECT_EQ(ok.status, 0u);
  EXPECT_EQ(ok.authStatus, 0u);
  ASSERT_TRUE(ok.userData);
  EXPECT_THAT(ok.userData->groups, IsSupersetOf({"admins", "staff", "auditors", "unix", "allstaff"}));
  EXPECT_EQ(ok.userData->givenName.value_or(""), "Alice");
  EXPECT_EQ(ok.userData->surname.value_or(""), "Aliceson");
  SyncClientResponse bad = ask("alice", "wrong");
  EXPECT_EQ(bad.status, 19u);
  EXPECT_EQ(bad.authStatus, 2u);
  EXPECT_EQ(bad.authMessage, "Invalid credentials");
  // The service keeps the directory connections of its configuration, until it stops.
  ASSERT_TRUE(apx.ldapPool());
  EXPECT_EQ(apx.ldapPool()->opened(), 1u) << "both requests bound over one connection";
  EXPECT_EQ(apx.ldapPool()->idleCount(), 1u);
  apx.shutdown();
  if (apx.listener()) apx.listener()->join();
  EXPECT_EQ(apx.ldapPool()->idleCount(), 0u);
}

}  // namespace
}  // namespace asx::test

namespace asx::test {
namespace {

// The server node of scripts/run: the user found as the system user, the
// directory's password-policy control on the user bind.
std::string sampleServer(const Slapd& d, const std::string& extra = "") {
  return ldapServer("1_127.0.0.1", d.port(),
                    "searchForUser=0x1\nsystemUserDN=\"" + std::string(Slapd::kAdminDn) +
                        "\"\nsystemUserPassword=\"" + Slapd::kAdminPassword +
                        "\"\nserverType=0x3\nenableIETFPwdPolicy=0x1\n" + extra);
}

// quorin-logon with a password change.
nlohmann::json changePassword(const Installation& inst, const std::string& user, const std::string& password,
                              const std::string& newPassword) {
  const TestPki& pki = TestPki::shared();
  RunResult r = run({binaryDir() + "/tools/quorin-logon", "--port", std::to_string(inst.port), "--p12",
                     pki.clientP12(), "--p12-password", pki.password(), "--ca", pki.caPem(), "--user", user,
                     "--password", password, "--new-password", newPassword});
  return nlohmann::json::parse(r.out);
}

// What the sample users show through the command-line client, with the
// directory settings of scripts/run (the README's table).
TEST(LdapLogon, SampleUsersAsTheReadmeShowsThem) {
  Slapd d;  // grace logons and locks change
  Installation inst(sampleServer(d));
  Program q(inst, d.caFile());
  struct Case {
    const char* user;
    int status, authStatus;
    int64_t policyMin, policyMax;  // the policy value's range
  } cases[] = {
      {"alice", 0, 0, 0, 0},
      {"grace", 0, 0, 0, 0},
      {"ivan", 0, 0, 0, 0},
      {"bob", 0, 33, 1, 1},   // IETF_WARN_GRACE: one more grace logon left
      {"bob", 0, 33, 0, 0},   // the last one
      {"bob", 19, 48, 0, 0},  // IETF_ERROR_EXPIRED
      {"carol", 19, 48, 0, 0},
      {"dave", 19, 50, 0, 0},  // IETF_ERROR_CHG_RESET
      {"erin", 19, 49, 0, 0},  // IETF_ERROR_ACC_LOCKED
      // IETF_WARN_EXPIRE: the seconds left of the 90 days after 80 days
      {"frank", 0, 32, 10 * 86400 - 600, 10 * 86400},
      {"mallory", 0, 0, 0, 0},
  };
  size_t graceLogonsUsed = 0;
  for (const auto& c : cases) {
    const nlohmann::json r = q.logon(c.user, Slapd::kUserPassword);
    if (r["authStatus"] == 33) {
      EXPECT_TRUE(waitForValueCount(d, Slapd::userDn(c.user), "pwdGraceUseTime", ++graceLogonsUsed)) << c.user;
    }
    EXPECT_EQ(r["status"], c.status) << c.user << " " << r.dump();
    EXPECT_EQ(r["authStatus"], c.authStatus) << c.user << " " << r.dump();
    const int64_t pv = r["policyValue"].get<int64_t>();
    EXPECT_GE(pv, c.policyMin) << c.user;
    EXPECT_LE(pv, c.policyMax) << c.user;
  }
  const std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("PwdPolicy: IETF_WARN_GRACE (0x21), LDAPResult: 0x0 Msg: '' [Policy value: 0x1]"));
  EXPECT_THAT(log, HasSubstr("Pwd policy bind failed with rc 0x31"));
  EXPECT_THAT(log, Not(HasSubstr(Slapd::kUserPassword))) << "no dump shows the password";
  EXPECT_EQ(groups(q.logon("ivan", Slapd::kUserPassword)), std::vector<std::string>{"contractors"});
  nlohmann::json wrong = q.logon("grace", "wrong");
  EXPECT_EQ(wrong["status"], 19);
  EXPECT_EQ(wrong["authStatusName"], "WRONG_PWD");

  // dave may change the password the reset asks for, and then log on with it.
  EXPECT_EQ(changePassword(inst, "dave", Slapd::kUserPassword, "N3w-Passw0rd!x")["status"], 0);
  EXPECT_EQ(q.logon("dave", "N3w-Passw0rd!x")["authStatus"], 0);
  EXPECT_EQ(q.logon("dave", Slapd::kUserPassword)["authStatus"], 2) << "the old password is refused";
}

// Each wrong password reaches the directory once: the account locks after
// exactly pwdMaxFailure (3) failures, and the logon after the lock says so.
TEST(LdapLogon, LockoutAfterExactlyTheDirectorysFailureCount) {
  Slapd d;
  Installation inst(sampleServer(d));
  Program q(inst, d.caFile());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(q.logon("mallory", "wrong")["authStatus"], 2) << i;
  ASSERT_TRUE(waitForPasswordPolicy(d, "mallory", 2, false));
  EXPECT_EQ(q.logon("mallory", Slapd::kUserPassword)["authStatus"], 0) << "two failures do not lock";
  ASSERT_TRUE(waitForPasswordPolicy(d, "mallory", 0, false));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(q.logon("mallory", "wrong")["authStatus"], 2) << i;
  ASSERT_TRUE(waitForPasswordPolicy(d, "mallory", 2, false));
  // A good bind resets the count: two failures again are not enough.
  EXPECT_EQ(q.logon("mallory", Slapd::kUserPassword)["authStatus"], 0);
  ASSERT_TRUE(waitForPasswordPolicy(d, "mallory", 0, false));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.logon("mallory", "wrong")["authStatus"], 2) << i;
  ASSERT_TRUE(waitForPasswordPolicy(d, "mallory", 3, true)) << "each failure counted once";
  EXPECT_EQ(q.logon("mallory", "wrong")["authStatus"], 49) << "locked after the third";
  const nlohmann::json locked = q.logon("mallory", Slapd::kUserPassword);
  EXPECT_EQ(locked["status"], 19);
  EXPECT_EQ(locked["authStatusName"], "IETF_ERROR_ACC_LOCKED");
}

TEST(LdapLogon, PasswordChangeThroughTheTokenProtocol) {
  Slapd d;
  Installation inst(sampleServer(d), {}, "enableMFA=0x0\nenablePasswordComplexity=0x1\n");
  Program q(inst, d.caFile());
  // The service's own complexity rule refuses before the directory is asked.
  const nlohmann::json weak = changePassword(inst, "grace", Slapd::kUserPassword, "lowercaseonly");
  EXPECT_EQ(weak["status"], 19);
  EXPECT_EQ(weak["authStatus"], 4);
  EXPECT_EQ(weak["message"], "APX: The new password does not meet the complexity requirements!");
  const nlohmann::json named = changePassword(inst, "grace", Slapd::kUserPassword, "Grace-2026x");
  EXPECT_EQ(named["message"], "APX: The new password does not meet the complexity requirements!");
  EXPECT_EQ(q.logon("grace", Slapd::kUserPassword)["status"], 0) << "nothing changed";
  // The directory's own quality rule (pwdMinLength 8) refuses a short one.
  const nlohmann::json shortPw = changePassword(inst, "grace", Slapd::kUserPassword, "Ab1!x");
  EXPECT_EQ(shortPw["status"], 19) << shortPw.dump();
  EXPECT_EQ(shortPw["authStatus"], 1);
  EXPECT_THAT(inst.log(), HasSubstr(": Password change failed: "));

  const nlohmann::json ok = changePassword(inst, "grace", Slapd::kUserPassword, "Sec0nd-Passw0rd");
  EXPECT_EQ(ok["status"], 0) << ok.dump();
  EXPECT_THAT(inst.log(), HasSubstr("Password changed successfully!"));
  EXPECT_EQ(q.logon("grace", "Sec0nd-Passw0rd")["status"], 0);
  const nlohmann::json old = q.logon("grace", Slapd::kUserPassword);
  EXPECT_EQ(old["status"], 19);
  EXPECT_EQ(old["authStatusName"], "WRONG_PWD");
  // slapd itself agrees.
  RunResult who = run({"ldapwhoami", "-x", "-H", d.url(), "-D", Slapd::userDn("grace"), "-w", "Sec0nd-Passw0rd"}, {});
  EXPECT_EQ(who.exitCode, 0) << who.out;
  RunResult oldWho = run({"ldapwhoami", "-x", "-H", d.url(), "-D", Slapd::userDn("grace"), "-w", Slapd::kUserPassword}, {});
  EXPECT_NE(oldWho.exitCode, 0);
}

// A smart-card logon: the DER certificate and the challenge signed by
// openssl (PKCS#1 v1.5, least significant byte first), over TLS with the
// test client's certificate.
SyncClientResponse cardLogon(const Installation& inst, const std::string& certPem, const std::string& keyFile) {
  using UT = SyncUserToken;
  using MT = SyncMessageToken;
  TempDir t;
  writeFile(t.file("challenge"), std::string(APXCertHelper::kChallenge));
  EXPECT_EQ(run({"openssl", "x509", "-in", certPem, "-outform", "DER", "-out", t.file("cert.der")}).exitCode, 0);
  RunResult sign = run({"openssl", "pkeyutl", "-sign", "-inkey", keyFile, "-pkeyopt", "rsa_padding_mode:pkcs1", "-in",
                        t.file("challenge"), "-out", t.file("sig")});
  EXPECT_EQ(sign.exitCode, 0) << sign.out;
  const std::string der = readFile(t.file("cert.der"));
  const std::string sig = readFile(t.file("sig"));
  DynToken u(UT::tokenID);
  u.setUInt(UT::SyncType, UT::kUserSync | UT::kReturnLogonData);
  u.setString(UT::eWorkstation, std::string("ws1"));
  u.setBytes(UT::eClientCertificate, std::vector<uint8_t>(der.begin(), der.end()));
  u.setBytes(UT::eSignedData, std::vector<uint8_t>(sig.rbegin(), sig.rend()));
  DynToken request(MT::tokenID);
  request.setString(MT::eBuildDate, std::string());
  request.setUInt(MT::eClientType, MT::kClientWorkstation);
  request.setString(MT::eVersion, std::string("1.2.3.4"));
  request.setUInt(MT::eTTL, 10000);
  request.setDynToken(MT::eSyncUserToken, u);

  const TestPki& pki = TestPki::shared();
  const Pkcs12Bundle b = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  TlsSettings cs;
  cs.certificate = b.certificate();
  cs.privateKey = b.privateKey();
  cs.caList = CertificateTrust::caList(b, pki.caPem());
  const int fd = TcpSocket::connect("127.0.0.1", inst.port, 5000);
  TcpSocket::setTimeouts(fd, 10000, 10000);
  auto stream = TlsStream::connect(fd, TlsContext::client(std::move(cs)));
  request.send(*stream);
  return SyncClient::readReply(LogDispatcher(), DynToken::recv(*stream), false);
}

// Sets the user's userCertificate;binary to the DER form of certPem.
void storeCertificate(const Slapd& d, const std::string& uid, const std::string& certPem) {
  TempDir t;
  ASSERT_EQ(run({"openssl", "x509", "-in", certPem, "-outform", "DER", "-out", t.file("cert.der")}).exitCode, 0);
  writeFile(t.file("mod.ldif"), "dn: " + Slapd::userDn(uid) +
                                    "\nchangetype: modify\nreplace: userCertificate;binary\nuserCertificate;binary:< file://" +
                                    t.file("cert.der") + "\n");
  RunResult r = run({"ldapmodify", "-x", "-H", d.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword, "-f",
                     t.file("mod.ldif")});
  ASSERT_EQ(r.exitCode, 0) << r.out;
}

TEST(LdapLogon, SmartCardCertificateComparedWithTheDirectory) {
  Slapd d;
  const TestPki& pki = TestPki::shared();
  // The card of "Jane Doe" logs alice on, found by the system user.
  Installation inst(ldapServer("127.0.0.1", d.port(), "searchForUser=0x1\nsystemUserDN=\"" +
                                                         std::string(Slapd::kAdminDn) + "\"\nsystemUserPassword=\"" +
                                                         Slapd::kAdminPassword + "\"\n") +
                    section("UserCertificateMapping") + "userCertificateCAFile=\"" + pki.caPem() +
                    "\"\ncompareUserCertificate=0x1\n" + section("UserCertificateMapping\\alice") +
                    "expression=\"^CN=Jane Doe,.*$\"\nformatter=\"alice\"\n");
  Program q(inst, d.caFile());
  const std::string card = pki.file("user-rsa.pem"), key = pki.file("user-rsa.key");

  const SyncClientResponse none = cardLogon(inst, card, key);
  EXPECT_EQ(none.status, 19u);
  EXPECT_EQ(none.authStatus, 21u);
  EXPECT_EQ(none.authMessage, "APX: User certificate does not match certificate in the LDAP user object");

  storeCertificate(d, "alice", card);
  const SyncClientResponse ok = cardLogon(inst, card, key);
  EXPECT_EQ(ok.status, 0u) << ok.authMessage << inst.log();
  EXPECT_EQ(ok.authStatus, 0u);
  ASSERT_TRUE(ok.userData);
  EXPECT_EQ(StringHelper::toLower(ok.userData->returnedUser.value_or("")), "alice");
  EXPECT_THAT(inst.log(), HasSubstr("User certificate match!"));

  storeCertificate(d, "alice", pki.clientPem());
  const SyncClientResponse other = cardLogon(inst, card, key);
  EXPECT_EQ(other.status, 19u);
  EXPECT_EQ(other.authStatus, 21u);
  EXPECT_EQ(other.authMessage, "APX: User certificate does not match certificate in the LDAP user object");
}

}  // namespace
}  // namespace asx::test

// The second factor through Quorin, with codes from oathtool.
namespace asx::test {
namespace {

constexpr const char* kOtpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBV";

std::string totp(const std::string& hash, int digits, int offsetSteps) {
  const long t = static_cast<long>(std::time(nullptr)) + offsetSteps * 30;
  return StringHelper::trim(run({"oathtool", "--totp=" + hash, "-d", std::to_string(digits), "-N",
                                 "@" + std::to_string(t), "-b", kOtpSecret})
                                .out);
}
// A code of the step before is refused once the next step begins: checked
// right after the end of a step it would be two steps old. Waits out a step's
// last seconds so that such a code reaches the service within its step.
void awayFromStepEnd() {
  const long t = static_cast<long>(std::time(nullptr));
  if (30 - t % 30 <= 3) std::this_thread::sleep_for(std::chrono::seconds(30 - t % 30));
}
std::string hotp(int counter) {
  return StringHelper::trim(run({"oathtool", "-c", std::to_string(counter), "-b", kOtpSecret}).out);
}

std::string systemUser() {
  return "searchForUser=0x1\nsystemUserDN=\"" + std::string(Slapd::kAdminDn) + "\"\nsystemUserPassword=\"" +
         Slapd::kAdminPassword + "\"\n";
}

const std::string kPw = Slapd::kUserPassword;

// Devices with kOtpSecret in the installation's account store: user and the
// device's settings ("totp;6;SHA1;30;0").
void storeDevices(const Installation& inst, const std::vector<std::pair<std::string, std::string>>& devices) {
  AMDB store(inst.dir.file("db/AccountMgmt.db"));
  for (const auto& [user, settings] : devices)
    store.setAMA(user, Slapd::userDn(user), "", "VAM1:A0:M" + user + ";" + settings + ";" + kOtpSecret + ":");
}

TEST(LdapLogonMFA, DevicesInTheAccountStore) {
  Slapd d;
  Installation inst(ldapServer("127.0.0.1", d.port(), systemUser()), {},
                    "enableMFA=0x40000003\naccountMgmtSource=0x1\nallowTOTPReuse=0x0\nMFAServiceTimeout=0x5\n"
                    "accountMgmtDBPath=\"db/AccountMgmt.db\"\n");
  storeDevices(inst, {{"alice", "totp;6;SHA1;30;0"}, {"henry", "hotp;6;SHA1;4"}, {"grace", "totp;6;SHA1;30;0"}});
  ASSERT_EQ(run({"sqlite3", inst.dir.file("db/AccountMgmt.db"),
                 "INSERT INTO Groups(name, dn, amca) VALUES('contractors', 'cn=Contractors,ou=groups,dc=example,dc=com', "
                 "'VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3')"})
                .exitCode,
            0);
  Program q(inst, d.caFile());
  int rc = -1;
  // TOTP: the code after the password, one step either side; once only.
  for (int step : {-1, 0, 1}) {
    if (step < 0) awayFromStepEnd();
    const std::string code = totp("sha1", 6, step);
    nlohmann::json ok = q.logon("alice", kPw + code, &rc);
    EXPECT_EQ(rc, 0) << ok.dump();
    EXPECT_THAT(ok["syncAttributes"].dump(), HasSubstr("OTPInUse=6"));
    EXPECT_EQ(q.logon("alice", kPw + code)["authStatusName"], "WRONG_PWD") << "replayed";
  }
  EXPECT_EQ(q.logon("alice", kPw)["authStatusName"], "WRONG_PWD");
  // HOTP: the counter's code and one further ahead; two requests with one code at once: one logon.
  EXPECT_EQ(q.logon("henry", kPw + hotp(4))["authStatus"], 0);
  EXPECT_EQ(q.logon("henry", kPw + hotp(4))["authStatus"], 2);
  EXPECT_EQ(q.logon("henry", kPw + hotp(9))["authStatus"], 0);
  for (int round = 0; round < 3; ++round) {
    const std::string code = hotp(10 + round);
    int rcA = -1, rcB = -1;
    std::thread a([&] { q.logon("henry", kPw + code, &rcA); });
    std::thread b([&] { q.logon("henry", kPw + code, &rcB); });
    a.join();
    b.join();
    EXPECT_EQ((rcA == 0) + (rcB == 0), 1) << "round " << round;
  }
  // A code asked for during the request: --code, or a line on standard input.
  const std::vector<std::string> notify{"--attr", "OTP_NOTIFICATION=1"};
  std::vector<std::string> withCode = notify;
  withCode.insert(withCode.end(), {"--code", totp("sha1", 6, 0)});
  // (alice has used the codes of these steps above; grace has not.)
  nlohmann::json prompted = q.logon("grace", kPw, &rc, withCode);
  EXPECT_EQ(rc, 0) << prompted.dump();
  EXPECT_THAT(prompted["syncAttributes"].dump(), HasSubstr("OTPInUse=6"));
  withCode.back() = "000000";
  EXPECT_EQ(q.logon("grace", kPw, &rc, withCode)["authStatusName"], "WRONG_PWD");
  EXPECT_EQ(q.logon("grace", kPw, &rc, notify)["authStatusName"], "MFA_OTPNOTIFICATION_USER_CANCELED")
      << "no code entered (standard input is empty)";
  const TestPki& pki = TestPki::shared();
  RunResult piped = run({"/bin/sh", "-c",
                         "echo " + totp("sha1", 6, 1) + " | '" + binaryDir() + "/tools/quorin-logon' --port " +
                             std::to_string(inst.port) + " --p12 '" + pki.clientP12() + "' --p12-password '" +
                             pki.password() + "' --ca '" + pki.caPem() +
                             "' --user grace --password 'Passw0rd!' --attr OTP_NOTIFICATION=1"});
  EXPECT_EQ(piped.exitCode, 0) << piped.out;
  const std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("EventToken OTPNotification Request"));
  EXPECT_THAT(log, Not(HasSubstr(kOtpSecret)));

  // ivan's group requires a second factor, and ivan has none: no caller, client type or variable gets him in.
  const std::vector<std::vector<std::string>> variableSets = {
      {},
      {"OTPInUse=6", "OTPTypeInUse=totp"},
      {"OTP_NOTIFICATION=1"},
      {"OTP_TRUSTED_SESSION_TOKEN=forged", "OTP_NOTIFICATION=1"},
      {"__lgwSystemUserMode__=1"},
  };
  for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 27u}) {
    for (const auto& vars : variableSets) {
      SyncClientUserData u;
      u.user = "ivan";
      u.password = kPw;
      if (!vars.empty()) u.syncAttributes = vars;
      try {
        const SyncClientResponse r = askAs(inst, pki.clientP12(), type, u);
        EXPECT_NE(r.authStatus, 0u) << "client type " << type << " " << ::testing::PrintToString(vars);
      } catch (const std::exception&) {
        // refused without an answer
      }
    }
  }
  EXPECT_EQ(q.logon("ivan", kPw)["authStatusName"], "OTP_REQUIRED");
}

TEST(LdapLogonMFA, InProcessCallersMeetTheSameSecondFactor) {
  Slapd d;
  Installation inst(ldapServer("127.0.0.1", d.port(), systemUser()), {},
                    "enableMFA=0x40000003\naccountMgmtSource=0x1\nallowTOTPReuse=0x0\nMFAServiceTimeout=0x1\n"
                    "accountMgmtDBPath=\"db/AccountMgmt.db\"\n");
  {
    AMDB store(inst.dir.file("db/AccountMgmt.db"));
    store.setAMA("alice", Slapd::userDn("alice"), "", std::string("VAM1:A0:Malice;totp;6;SHA1;30;0;") + kOtpSecret + ":");
  }
  ASSERT_EQ(run({"sqlite3", inst.dir.file("db/AccountMgmt.db"),
                 "INSERT INTO Groups(name, dn, amca) VALUES('contractors', 'cn=contractors,ou=groups,dc=example,dc=com', "
                 "'VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3')"})
                .exitCode,
            0);
  ScopedEnv root("ASX70_ROOT", inst.dir.path());
  APX::Options o;
  o.handleSignals = false;
  o.listenerWaitMs = 300;
  o.shutdownWaitMs = 0;
  o.ldapVerifier = std::make_shared<APXLDAPVerifier>();
  APX apx(o);
  ASSERT_TRUE(apx.startup()) << readFile(inst.dir.file("APXLastError.txt"));
  LogDispatcher log;
  auto ask = [&](const std::string& user, const std::string& password, std::vector<std::string> vars = {}) {
    SyncClientUserData u;
    u.user = user;
    u.password = password;
    if (!vars.empty()) u.syncAttributes = vars;
    SyncClientResponse r;
    EXPECT_EQ(SyncClientInternal::sendSyncPacketInternal(log, u, r, false, IpEndpoint{"10.0.0.9", 1}, ""), 0);
    return r;
  };
  EXPECT_EQ(ask("alice", kPw).authStatus, 2u);
  EXPECT_EQ(ask("alice", kPw, {"OTP_NOTIFICATION=1"}).authStatus, 98u) << "no events in process: no prompt";
  EXPECT_EQ(ask("alice", kPw + totp("sha1", 6, 0)).authStatus, 0u);
  EXPECT_EQ(ask("ivan", kPw).authStatus, 24u);
  EXPECT_EQ(ask("ivan", kPw, {"OTPInUse=6", "__lgwSystemUserMode__=1"}).authStatus, 24u);
  apx.shutdown();
  if (apx.listener()) apx.listener()->join();
}

TEST(LdapLogonMFA, DeviceInTheDirectoryAttributeAndEnrolment) {
  Slapd d;
  Installation inst(ldapServer("127.0.0.1", d.port(), systemUser()), {},
                    "enableMFA=0x3\naccountMgmtSource=0x2\naccountMgmtAttribute=\"description\"\nallowTOTPReuse=0x0\n");
  Program q(inst, d.caFile());
  const TestPki& pki = TestPki::shared();
  SyncClientRequestConfig c;
  c.host = "127.0.0.1";
  c.port = inst.port;
  c.pkcs12File = pki.clientP12();
  c.pkcs12Password = pki.password();
  c.caFile = pki.caPem();
  LogDispatcher log;
  auto enrol = [&](const std::string& user, const std::string& password, const std::string& data) {
    SyncClientUserData u;
    u.user = user;
    u.password = password;
    u.otpEnrollmentData = data;
    SyncClientResponse r;
    EXPECT_EQ(SyncClient::sendSyncPacket(log, c, u, r, false, std::nullopt, "", {}), 0);
    return r;
  };
  // grace enrols a TOTP device (SHA-512, 8 digits) through the token protocol.
  const std::string device = std::string("grace;totp;8;SHA512;30;0;") + kOtpSecret;
  EXPECT_NE(enrol("grace", kPw, device + "$12345678").authStatus, 0u) << "a wrong proof enrols nothing";
  EXPECT_EQ(q.logon("grace", kPw)["authStatus"], 0) << "still no device";
  const SyncClientResponse enrolled = enrol("grace", kPw, device + "$" + totp("sha512", 8, 0));
  EXPECT_EQ(enrolled.authStatus, 0u) << enrolled.authMessage;
  const std::string stored = run({"ldapsearch", "-x", "-LLL", "-H", d.url(), "-D", Slapd::kAdminDn, "-w",
                                  Slapd::kAdminPassword, "-b", Slapd::userDn("grace"), "-s", "base", "description"})
                                 .out;
  EXPECT_THAT(stored, HasSubstr("VAM1:A0:Mgrace;totp;8;SHA512;30;0;")) << stored;
  EXPECT_EQ(q.logon("grace", kPw)["authStatusName"], "WRONG_PWD") << "the next logon needs the code";
  EXPECT_EQ(q.logon("grace", kPw + totp("sha512", 8, 1))["authStatus"], 0);
  EXPECT_EQ(q.logon("grace", kPw + totp("sha256", 8, 0))["authStatus"], 2) << "another hash's code";
  // An HOTP device written by the administrator: counter and look-ahead, stored back in the entry.
  writeFile(inst.dir.file("h.ldif"), "dn: " + Slapd::userDn("henry") +
                                         "\nchangetype: modify\nreplace: description\ndescription: VAM1:A0:Mhenry;hotp;6;"
                                         "SHA1;0;" + kOtpSecret + ":\n");
  ASSERT_EQ(run({"ldapmodify", "-x", "-H", d.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword, "-f",
                 inst.dir.file("h.ldif")})
                .exitCode,
            0);
  EXPECT_EQ(q.logon("henry", kPw + hotp(3))["authStatus"], 0);
  EXPECT_EQ(q.logon("henry", kPw + hotp(3))["authStatus"], 2);
  EXPECT_EQ(q.logon("henry", kPw + hotp(4))["authStatus"], 0);
  EXPECT_THAT(inst.log(), Not(HasSubstr(kOtpSecret)));
}

// The second factor as a user and an attacker try it with oathtool and
// quorin-logon: a full-width spelling of the name meets the user's device;
// client variables never pose as the service's; a refused logon tells
// nothing of the second factor; an earlier period's code after a later one
// is refused; ten wrong codes lock the second factor, also across a restart
// of the service, until the lock ends as set.
TEST(LdapLogonMFA, CodesAsAUserAndAnAttackerTryThem) {
  Slapd d;
  // allowTOTPReuse and otpThrottleLimit (10) keep their defaults.
  Installation inst(ldapServer("127.0.0.1", d.port(), systemUser()), {},
                    "enableMFA=0x3\naccountMgmtSource=0x1\naccountMgmtDBPath=\"db/AccountMgmt.db\"\n"
                    "otpThrottleSeconds=0x14\n");
  storeDevices(inst, {{"alice", "totp;6;SHA1;30;0"}, {"henry", "hotp;6;SHA1;0"}});
  auto q = std::make_unique<Program>(inst, d.caFile());
  int rc = -1;
  auto otpEntries = [](const nlohmann::json& j) {
    std::vector<std::string> out;
    for (const auto& v : j.value("syncAttributes", nlohmann::json::array()))
      if (v.get<std::string>().rfind("OTP", 0) == 0) out.push_back(v.get<std::string>());
    return out;
  };

  const std::string fullWidthHenry = "\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x8E\xEF\xBD\x92\xEF\xBD\x99";
  const nlohmann::json alone = q->logon(fullWidthHenry, kPw, &rc);
  EXPECT_EQ(alone["status"], 19) << alone.dump();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(q->logon(fullWidthHenry, kPw + hotp(0))["status"], 0) << "with his code";

  // grace has no device: what the client names comes back as nothing of the service's.
  const nlohmann::json grace = q->logon("grace", kPw, &rc, {"--attr", "OTPInUse=6", "--attr", "OTPTypeInUse=totp"});
  EXPECT_EQ(grace["status"], 0) << grace.dump();
  EXPECT_THAT(otpEntries(grace), Not(Contains(HasSubstr("InUse"))));

  awayFromStepEnd();
  const nlohmann::json refused = q->logon("alice", "wrong" + totp("sha1", 6, -1), &rc);
  EXPECT_EQ(refused["status"], 19);
  EXPECT_THAT(otpEntries(refused), ::testing::IsEmpty()) << refused.dump();
  const nlohmann::json ok = q->logon("alice", kPw + totp("sha1", 6, 0), &rc);
  EXPECT_EQ(rc, 0) << ok.dump();
  EXPECT_THAT(otpEntries(ok), IsSupersetOf(std::vector<std::string>{"OTPInUse=6", "OTPTypeInUse=totp"}));
  EXPECT_EQ(q->logon("alice", kPw + totp("sha1", 6, -1))["authStatusName"], "WRONG_PWD") << "the period before";

  // Ten wrong codes: the right one is refused, with its log line.
  const std::string right = totp("sha1", 6, 1);
  const std::string wrong = right == "000000" ? "111111" : "000000";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q->logon("alice", kPw + wrong)["authStatusName"], "WRONG_PWD") << i;
  EXPECT_EQ(q->logon("alice", kPw + right)["authStatusName"], "WRONG_PWD") << "locked";
  EXPECT_THAT(inst.log(), HasSubstr("10 wrong codes for 'uid=alice,ou=people,dc=example,dc=com': the second factor "
                                    "refuses every code for 20 s"));
  EXPECT_THAT(inst.log(), HasSubstr("is locked after 10 wrong codes: the code is refused"));
  // A restart keeps the count: the account store holds it.
  q.reset();
  // The new start is seen in a log of its own.
  std::filesystem::rename(inst.dir.file("log/NaxAPX.log"), inst.dir.file("log/NaxAPX-first.log"));
  q = std::make_unique<Program>(inst, d.caFile());
  EXPECT_EQ(q->logon("alice", kPw + totp("sha1", 6, 1))["authStatusName"], "WRONG_PWD") << "still locked";
  // The lock ends as set.
  bool accepted = false;
  for (int i = 0; i < 90 && !accepted; ++i) {
    accepted = q->logon("alice", kPw + totp("sha1", 6, 1))["status"] == 0;
    if (!accepted) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(accepted) << inst.log();
}

}  // namespace
}  // namespace asx::test
