// The LDAP gateway as a logging relay (mode 2) inside the Quorin program in
// front of a private slapd: slapd alone answers, StartTLS passes through to
// it, and the gateway only logs what it can decode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/ChildProcess.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAliceDn = Slapd::userDn("alice");

// An empty path names the profile itself, while "Log" gives [HKLM\SOFTWARE\Pellarin\ASXProfile
// 121\Log]. The newlines around the header let sections be joined with + and need no separator.
std::string section(const std::string& path) {
  return "\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121" + (path.empty() ? "" : "\\" + path) + "]\n\n";
}

struct Installation {
  TempDir dir;
  int ldapPort = freeTcpPort();
  int ldapsPort = freeTcpPort();
  // The folder and both ports exist before this body runs, because default member initialisers
  // come first. The test that uses the LDAPS port keeps the default listenerMode of 3; the tests
  // that use the plain port alone pass 1.
  Installation(int remotePort, bool remoteTls, uint32_t listenerMode = 3) {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n\n"
                       "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy]\n\nenableAmbrelProxyListener=0x0\n"
                       "enableLDAPGatewayListener=0x1\n";
    conf += section("") + section("Log") + "logLevel=0x7\n" + section("LDAPGateway") +
            "listenerMode=" + std::to_string(listenerMode) + "\nmode=0x2\nlistenerPortLDAP=" +
            std::to_string(ldapPort) + "\nlistenerPortLDAPS=" + std::to_string(ldapsPort) +
            "\nlistenerPkcs12Name=\"" + pki.serverP12() + "\"\nlistenerPkcs12Password=\"" + pki.password() +
            "\"\nmodeLDAPHost=\"127.0.0.1\"\nmodeLDAPPort=" + std::to_string(remotePort) +
            "\nmodeLDAPUseSSL=" + (remoteTls ? "1" : "0") + "\nldapTimeout=0x2\n";
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
  }
  std::string log() const { return readFile(dir.file("log/NaxLDAPGateway.log")); }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(ldapPort); }
  std::string tlsUrl() const { return "ldaps://127.0.0.1:" + std::to_string(ldapsPort); }
};

// Declare it after its Installation: locals are destroyed in reverse order, so the child process
// handle goes before the folder that the program works in.
struct Program {
  std::unique_ptr<ChildProcess> p;
  Program(const Installation& inst, std::vector<std::string> env = {}) {
    // env is a copy, so the root can be added to the caller's variables without changing them.
    env.push_back("ASX70_ROOT=" + inst.dir.path());
    p = std::make_unique<ChildProcess>(std::vector<std::string>{binaryDir() + "/quorin/Quorin"}, env,
                                       inst.dir.file("out.txt"));
    // The log line is the start signal, so tests need no sleep before their first client. A throw
    // ends the test from here, which an ASSERT macro cannot do in a constructor.
    if (!waitForText(inst.dir.file("log/NaxLDAPGateway.log"), "Startup succeeded"))
      throw std::runtime_error("LDAP gateway did not start: " + inst.log() + readFile(inst.dir.file("out.txt")));
  }
};

RunResult whoami(const std::string& url, const std::string& caFile, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"ldapwhoami", "-x", "-o", "nettimeout=10", "-H", url, "-D", kAliceDn, "-w",
                                Slapd::kUserPassword};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run(argv, {"LDAPTLS_CACERT=" + caFile});
}

TEST(LdapPassthroughDirect, TheDirectoryAnswersEveryOperationItself) {
  Slapd d;
  Installation inst(d.port(), false);
  Program q(inst);
  // Who am I? is slapd's own extended operation: only slapd can answer it.
  const RunResult who = whoami(inst.url(), d.caFile());
  EXPECT_EQ(who.exitCode, 0) << who.out << inst.log();
  EXPECT_THAT(who.out, HasSubstr("dn:" + kAliceDn));
  // Exit code 49 is the LDAP result invalidCredentials, handed on by the tool. The log check for
  // "BindResp resultCode: 49" below depends on this run.
  const RunResult bad = run({"ldapwhoami", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w", "nope"});
  EXPECT_EQ(bad.exitCode, 49) << bad.out;
  // The LDAPS port talks TLS to the client and plain LDAP to slapd.
  const RunResult tls = whoami(inst.tlsUrl(), TestPki::shared().caPem());
  EXPECT_EQ(tls.exitCode, 0) << tls.out << inst.log();
  EXPECT_THAT(tls.out, HasSubstr("dn:" + kAliceDn));
  // Taken after all three client runs, so one copy of the log covers the good bind, the refused
  // bind and the LDAPS connection.
  const std::string log = inst.log();
  EXPECT_THAT(log, HasSubstr("The LDAPS listener relays to the remote directory without TLS"));
  EXPECT_THAT(log, HasSubstr("ldapOP: BIND_REQ (0)"));
  EXPECT_THAT(log, HasSubstr("BindResp resultCode: 49"));
  EXPECT_THAT(log, Not(HasSubstr(Slapd::kUserPassword)));
  EXPECT_THAT(log, Not(HasSubstr("Packet analyse exception")));
}

TEST(LdapPassthroughDirect, StartTlsPassesThroughAndTheLogStaysSmall) {
  Slapd d;
  Installation inst(d.port(), false, 1);
  Program q(inst);
  // With -ZZ the search fails unless StartTLS succeeds, and the only CA given is slapd's. Success
  // therefore shows that the TLS session ends at slapd and not at the gateway, which holds a
  // certificate from the test PKI.
  const RunResult r = run({"ldapsearch", "-ZZ", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w",
                           Slapd::kUserPassword, "-b", Slapd::kBase, "(uid=alice)", "mail"},
                          {"LDAPTLS_CACERT=" + d.caFile()});
  EXPECT_EQ(r.exitCode, 0) << r.out << inst.log();
  EXPECT_THAT(r.out, HasSubstr("mail: alice@example.com"));
  // Either end may close first: the client, or slapd on the client's close_notify.
  ASSERT_TRUE(waitForText(inst.dir.file("log/NaxLDAPGateway.log"), " disconnected."));
  const std::string log = inst.log();
  const auto opaque = log.find("without decoding it (StartTLS)");
  ASSERT_NE(opaque, std::string::npos) << log;
  // After the switch: nothing but the end of the connection.
  const std::string after = log.substr(opaque);
  // The text starts in the middle of the marker's line, so that line's own newline counts as the
  // first. A limit of 3 leaves room for two further lines.
  EXPECT_LE(std::count(after.begin(), after.end(), '\n'), 3) << after;
  EXPECT_THAT(log, Not(HasSubstr("Packet analyse exception")));
}

TEST(LdapPassthroughDirect, TlsRemoteAndAMissingRemote) {
  Slapd d;
  {
    // The inner block ends the first program before slapd is stopped. This configuration names no
    // CA file, so the gateway gets slapd's CA through SSL_CERT_FILE, which OpenSSL reads for its
    // default trust store.
    Installation inst(d.tlsPort(), true, 1);
    Program q(inst, {"SSL_CERT_FILE=" + d.caFile()});
    EXPECT_THAT(inst.log(), HasSubstr("The plain LDAP listener relays to the remote directory over TLS"));
    const RunResult who = whoami(inst.url(), d.caFile());
    EXPECT_EQ(who.exitCode, 0) << who.out << inst.log();
    EXPECT_THAT(who.out, HasSubstr("dn:" + kAliceDn));
  }
  // The port is kept from before the stop, so the second gateway is pointed at an address where
  // slapd no longer listens. It must still start; the failure shows when a client connects.
  const int port = d.port();
  d.stop();
  Installation inst(port, false, 1);
  Program q(inst);
  const RunResult who = whoami(inst.url(), d.caFile());
  EXPECT_NE(who.exitCode, 0) << who.out;
  EXPECT_THAT(who.out, HasSubstr("Can't contact LDAP server")) << who.out;
  EXPECT_THAT(inst.log(), HasSubstr("Connect to 127.0.0.1:" + std::to_string(port) + " failed"));
}

}  // namespace
}  // namespace asx::test
