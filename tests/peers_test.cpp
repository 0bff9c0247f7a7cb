// The test peers themselves: the private directory, its password policy and the test PKI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

// Binds as a sample user with ldapwhoami and returns its exit code and output, on which most of
// the bind checks here rest. With ppolicy set, the tool also asks for the password policy control
// and prints what the server says about the account. LDAPNOINIT keeps the machine's own LDAP
// settings out of the result.
RunResult whoami(const Slapd& s, const std::string& uid, const std::string& password, bool ppolicy = false) {
  std::vector<std::string> argv = {"ldapwhoami", "-x", "-H", s.url(), "-D", Slapd::userDn(uid), "-w", password};
  if (ppolicy) {
    argv.push_back("-e");
    argv.push_back("ppolicy");
  }
  return run(argv, {"LDAPNOINIT=1"});
}

TEST(PrivateSlapd, SampleUserBinds) {
  Slapd& s = Slapd::shared();
  RunResult r = whoami(s, "alice", Slapd::kUserPassword);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The tool prints the identity as "dn:" with the DN right behind it, without a blank.
  EXPECT_THAT(r.out, ::testing::HasSubstr("dn:uid=alice,ou=people,dc=example,dc=com"));
  RunResult bad = whoami(s, "alice", "wrong");
  EXPECT_EQ(bad.exitCode, 49) << bad.out;
}

// Both users need the policy control, since the texts checked are the policy's. For dave only the
// text is checked, not whether the bind succeeded.
TEST(PrivateSlapd, LockedOutUserShowsPolicyResponse) {
  Slapd& s = Slapd::shared();
  RunResult r = whoami(s, "erin", Slapd::kUserPassword, true);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_THAT(r.out, ::testing::HasSubstr("Account locked"));
  RunResult must = whoami(s, "dave", Slapd::kUserPassword, true);
  EXPECT_THAT(must.out, ::testing::HasSubstr("must be changed"));
}

TEST(PrivateSlapd, LdapsAndGroups) {
  Slapd& s = Slapd::shared();
  // Passes the CA without LDAPNOINIT, because that variable makes the library ignore the other
  // LDAP variables too, and the server's certificate could not be verified.
  RunResult tls = run({"ldapwhoami", "-x", "-H", s.tlsUrl(), "-D", Slapd::userDn("alice"), "-w", Slapd::kUserPassword},
                      {"LDAPTLS_CACERT=" + s.caFile()});
  EXPECT_EQ(tls.exitCode, 0) << tls.out;
  RunResult groups = run({"ldapsearch", "-LLL", "-x", "-H", s.url(), "-D", Slapd::userDn("alice"), "-w",
                          Slapd::kUserPassword, "-b", Slapd::kBase, "(uid=alice)", "memberOf"},
                         {"LDAPNOINIT=1"});
  EXPECT_THAT(groups.out, ::testing::HasSubstr("memberOf: cn=admins,ou=groups,dc=example,dc=com"));
  // Looks from the group's side: these groups list their members in uniqueMember, so the search
  // covers the groups' subtree and runs as administrator.
  RunResult unique = run({"ldapsearch", "-LLL", "-x", "-H", s.url(), "-D", Slapd::kAdminDn, "-w",
                          Slapd::kAdminPassword, "-b", Slapd::kGroups, "(objectClass=groupOfUniqueNames)", "uniqueMember"},
                         {"LDAPNOINIT=1"});
  EXPECT_THAT(unique.out, ::testing::HasSubstr("uniqueMember: uid=alice,ou=people,dc=example,dc=com"));
}

TEST(PrivateSlapd, FreshDirectoryUsesOwnPortsAndStops) {
  auto s = std::make_unique<Slapd>();
  // Copied while the server object exists, because the last check needs the address after reset().
  const std::string url = s->url();
  EXPECT_NE(s->port(), Slapd::shared().port());
  // Shows that grace can log in while the server runs, so the later failure can only come from its
  // stopping.
  EXPECT_EQ(whoami(*s, "grace", Slapd::kUserPassword).exitCode, 0);
  s.reset();
  RunResult after = run({"ldapwhoami", "-x", "-H", url, "-D", Slapd::userDn("grace"), "-w", Slapd::kUserPassword},
                        {"LDAPNOINIT=1"});
  EXPECT_NE(after.exitCode, 0) << "the server is gone after the fixture";
}

TEST(TestPkiChain, OpensslVerifyAcceptsOursAndRefusesForeign) {
  const TestPki& pki = TestPki::shared();
  // openssl exits with 0 only if both certificates verify, so one check covers client and server.
  RunResult ok = run({"openssl", "verify", "-CAfile", pki.caPem(), pki.clientPem(), pki.serverPem()});
  EXPECT_EQ(ok.exitCode, 0) << ok.out;
  RunResult foreign = run({"openssl", "verify", "-CAfile", pki.caPem(), pki.foreignClientPem()});
  EXPECT_NE(foreign.exitCode, 0) << foreign.out;
  // Pins the reason: the chain fails for want of the issuer, not because the file is unreadable or
  // the certificate has expired.
  EXPECT_THAT(foreign.out, ::testing::HasSubstr("unable to get local issuer certificate"));
}

// The four runs separate format from password: the legacy file opens only with -legacy, under the
// same password, and the modern file fails with a wrong one. -noout leaves just the exit code to
// judge by.
TEST(TestPkiChain, Pkcs12FormatsNeedTheRightProviders) {
  const TestPki& pki = TestPki::shared();
  const std::string pass = "pass:" + pki.password();
  EXPECT_EQ(run({"openssl", "pkcs12", "-in", pki.clientP12(), "-passin", pass, "-noout"}).exitCode, 0);
  EXPECT_NE(run({"openssl", "pkcs12", "-in", pki.clientLegacyP12(), "-passin", pass, "-noout"}).exitCode, 0)
      << "the legacy file is really in the legacy format";
  EXPECT_EQ(run({"openssl", "pkcs12", "-legacy", "-in", pki.clientLegacyP12(), "-passin", pass, "-noout"}).exitCode, 0);
  EXPECT_NE(run({"openssl", "pkcs12", "-in", pki.clientP12(), "-passin", "pass:wrong", "-noout"}).exitCode, 0);
}

}  // namespace
}  // namespace asx::test
