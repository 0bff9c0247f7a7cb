// The LDAP gateway in standalone mode inside the Quorin program: ldapsearch
// and ldapwhoami bind through it, the proxy service verifies against a
// private slapd, and the searches are answered from the proxy's reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/ChildProcess.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAliceDn = std::string("uid=alice,") + Slapd::kPeople;

std::string section(const std::string& profile, const std::string& path) {
  return "\n[HKLM\\SOFTWARE\\Pellarin\\" + profile + (path.empty() ? "" : "\\" + path) + "]\n\n";
}

// An installation whose standalone LDAP gateway asks the proxy service in
// the process (syncProxy1 empty) or over the token protocol.
struct Installation {
  TempDir dir;
  int proxyPort = freeTcpPort();
  int ldapPort = freeTcpPort();
  int ldapsPort = freeTcpPort();
  Installation(int slapdPort, bool inProcess) {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    const std::string p = "ASXProfile 501";
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n" + section(p, "") + section(p, "Log") + "logLevel=0x7\n" +
                       section(p, "AmbrelProxy") + "listenerPort=" + std::to_string(proxyPort) + "\ntlsPkcs12Name=\"" +
                       pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\ntlsCAFile=\"" +
                       pki.caPem() + "\"\nenableLDAPGatewayListener=0x1\n" + section(p, "LogonPolicy") +
                       "enableMFA=0x0\n" + section(p, "LDAP") + section(p, "LDAP\\Servers") +
                       section(p, "LDAP\\Servers\\1_127.0.0.1") + "port=" + std::to_string(slapdPort) +
                       "\nbaseDN=\"" + Slapd::kBase +
                       "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\ntimeout=0x2\n" +
                       // The reply names the user's DN and groups for the gateway.
                       section(p, "Variables") + section(p, "Variables\\BeforeSync") +
                       section(p, "Variables\\BeforeSync\\30___DN__") +
                       "source=\"%LDAPUser:__DN__%\"\ntransmitDestination=0x801\n" +
                       section(p, "Variables\\BeforeSync\\31___GROUPDN__") +
                       "source=\"%LDAPUser:memberOf[]%\"\ntransmitDestination=0x801\n";
    const std::string g = "ASXProfile 121";
    conf += section(g, "") + section(g, "Log") + "logLevel=0x7\n" + section(g, "LDAPGateway") +
            "listenerMode=0x1\nmode=0x0\nlistenerPortLDAP=" + std::to_string(ldapPort) +
            "\nlistenerPortLDAPS=" + std::to_string(ldapsPort) + "\nlistenerPkcs12Name=\"" + pki.serverP12() +
            "\"\nlistenerPkcs12Password=\"" + pki.password() + "\"\nbaseDN=\"" + Slapd::kBase + "\"\n" +
            (inProcess ? "syncProxy1=\"\"\n"
                       : "syncProxy1=\"127.0.0.1\"\nproxyPort=" + std::to_string(proxyPort) +
                             "\nsyncClientPkcs12Name=\"" + pki.clientP12() + "\"\nsyncClientPkcs12Password=\"" +
                             pki.password() + "\"\n");
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
  }
  std::string gatewayLog() const { return readFile(dir.file("log/NaxLDAPGateway.log")); }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(ldapPort); }
};

struct Program {
  std::unique_ptr<ChildProcess> p;
  Program(const Installation& inst, const std::string& caFile) {
    p = std::make_unique<ChildProcess>(
        std::vector<std::string>{binaryDir() + "/quorin/Quorin"},
        std::vector<std::string>{"ASX70_ROOT=" + inst.dir.path(), "LDAPTLS_CACERT=" + caFile},
        inst.dir.file("out.txt"));
    if (!waitForText(inst.dir.file("log/NaxLDAPGateway.log"), "Startup succeeded"))
      throw std::runtime_error("LDAP gateway did not start: " + inst.gatewayLog() + readFile(inst.dir.file("out.txt")));
  }
};

TEST(LdapStandalone, BindsAreVerifiedByTheProxyAndSearchesAnsweredFromItsReply) {
  Slapd d;
  for (bool inProcess : {true, false}) {
    SCOPED_TRACE(inProcess ? "in process" : "token protocol");
    Installation inst(d.port(), inProcess);
    Program q(inst, d.caFile());
    const RunResult ok = run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w",
                              Slapd::kUserPassword, "-b", Slapd::kBase, "(uid=alice)", "memberOf"});
    EXPECT_EQ(ok.exitCode, 0) << ok.out << inst.gatewayLog();
    EXPECT_THAT(ok.out, HasSubstr("dn: uid=alice, ou=people, dc=example, dc=com")) << ok.out;
    EXPECT_THAT(ok.out, HasSubstr("memberof: cn=admins,ou=groups,dc=example,dc=com")) << ok.out;
    EXPECT_THAT(ok.out, HasSubstr("memberof: cn=staff,ou=groups,dc=example,dc=com")) << ok.out;

    // The group named in the reply is an entry of its own, with the user as member.
    const RunResult group = run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w",
                                 Slapd::kUserPassword, "-b", Slapd::kBase, "(cn=admins)", "member"});
    EXPECT_EQ(group.exitCode, 0) << group.out;
    EXPECT_THAT(group.out, HasSubstr("dn: cn=admins, ou=groups, dc=example, dc=com")) << group.out;
    EXPECT_THAT(group.out, HasSubstr("member: " + kAliceDn)) << group.out;

    const RunResult bad = run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w",
                               "wrong-password", "-b", Slapd::kBase, "(uid=alice)"});
    EXPECT_EQ(bad.exitCode, 49) << bad.out;
    EXPECT_THAT(bad.out, HasSubstr("Invalid credentials (49)"));
    EXPECT_THAT(bad.out, HasSubstr("Ambrel Proxy authentication failure: "));

    const RunResult who =
        run({"ldapwhoami", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w", Slapd::kUserPassword});
    EXPECT_THAT(who.out, HasSubstr("Protocol error (2)")) << who.out;
    EXPECT_THAT(inst.gatewayLog(), Not(HasSubstr(Slapd::kUserPassword)));
  }
}

}  // namespace
}  // namespace asx::test
