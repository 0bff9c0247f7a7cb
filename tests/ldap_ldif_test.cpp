// The LDAP gateway in LDIF mode inside the Quorin program: ldapsearch and
// ldapwhoami bind against the passwords of the entries loaded from db/*.ldif
// (values made by slappasswd among them) and search the loaded directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ldapgw/LDAPUtil.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stored unhashed in users.ldif. The Base64 value expected from the system user's search is this
// text encoded, and the filter plain* relies on how it begins, so all three must change together.
constexpr const char* kPlainPassword = "plain-Pw-1";
constexpr const char* kSlapPassword = "sl@pped Pw";

std::string section(const std::string& path) {
  return "\n[HKLM\\SOFTWARE\\Pellarin\\" + path + "]\n\n";
}

// Gives the hash without its line end, because the caller appends the blank line that closes the
// LDIF entry. The hash is salted, so the text differs from run to run and no test can compare it
// with a constant.
std::string slappasswd(const std::string& password) {
  // The sbin folder is often not in an ordinary user's PATH, so the full path is tried before the
  // bare name.
  const std::string tool = std::filesystem::exists("/usr/sbin/slappasswd") ? "/usr/sbin/slappasswd" : "slappasswd";
  RunResult r = run({tool, "-h", "{SSHA}", "-s", password});
  // rfind with position 0 is a prefix test. Throwing here keeps an error text of the tool from
  // being stored as a password, which would only show up later as a puzzling failed bind.
  if (r.exitCode != 0 || r.out.rfind("{SSHA}", 0) != 0) throw std::runtime_error("slappasswd: " + r.out);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// A working folder whose gateway serves the LDIF files given.
struct Installation {
  TempDir dir;
  int ldapPort = freeTcpPort();
  // Writes the configuration and the LDIF files before any process exists. Each pair is a file
  // name below db and the file's text.
  explicit Installation(const std::vector<std::pair<std::string, std::string>>& ldifFiles) {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    // This profile switches the proxy listener off and the LDAP gateway on; the gateway's own
    // settings follow in the second profile.
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n" + section("ASXProfile 501") + section("ASXProfile 501\\Log") +
                       "logLevel=0x7\n" + section("ASXProfile 501\\AmbrelProxy") +
                       "listenerPort=" + std::to_string(freeTcpPort()) + "\ntlsPkcs12Name=\"" + pki.serverP12() +
                       "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\ntlsCAFile=\"" + pki.caPem() +
                       "\"\nenableAmbrelProxyListener=0x0\nenableLDAPGatewayListener=0x1\n";
    // The system user's password is set here and nowhere in the LDIF files. A bind as cn=sys,o=lgw
    // with sysPw-1 can therefore succeed although its entry holds no userPassword.
    conf += section("ASXProfile 121") + section("ASXProfile 121\\Log") + "logLevel=0x7\n" +
            section("ASXProfile 121\\LDAPGateway") + "listenerMode=0x1\nmode=0x3\nlistenerPortLDAP=" +
            std::to_string(ldapPort) + "\nlistenerPortLDAPS=" + std::to_string(freeTcpPort()) +
            "\nlistenerPkcs12Name=\"" + pki.serverP12() + "\"\nlistenerPkcs12Password=\"" + pki.password() +
            "\"\nsystemUserDN=\"cn=sys,o=lgw\"\nsystemUserPassword=\"sysPw-1\"\n";
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
    for (const auto& [name, text] : ldifFiles) writeFile(dir.file("db/" + name), text);
  }
  std::string gatewayLog() const { return readFile(dir.file("log/NaxLDAPGateway.log")); }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(ldapPort); }
};

// Returns without waiting for the program to be ready. Callers wait for a text in a file it
// writes: the gateway log for a good start, the last-error file for a failed one.
std::unique_ptr<ChildProcess> startQuorin(const Installation& inst) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{binaryDir() + "/quorin/Quorin"},
      std::vector<std::string>{"ASX70_ROOT=" + inst.dir.path()},
      inst.dir.file("out.txt"));
}

// Each entry carries one special case for the tests: a plain password, a hashed one, two values, a
// lower-case attribute name, and Base64 and folded values. The bind table expects code 49 for the
// entry with two passwords and for the one spelled userpassword.
std::string usersFile() {
  return "version: 1\n"
         "# people of the gateway\n"
         "dn: ou=people,o=lgw\nobjectClass: organizationalUnit\nou: people\n\n"
         "dn: uid=plain,ou=people,o=lgw\nchangetype: add\nobjectClass: person\ncn: Plain\n"
         "userPassword: " + std::string(kPlainPassword) + "\n\n"
         "dn: uid=slap,ou=people,o=lgw\ncn: Slap\nuserPassword: " + slappasswd(kSlapPassword) + "\n\n"
         "dn: uid=two,ou=people,o=lgw\ncn: Two\nuserPassword: two-1\nuserPassword: two-2\n\n"
         "dn: uid=case,ou=people,o=lgw\ncn: Case\nuserpassword: case-pw\n\n"
         "dn: uid=jose,ou=people,o=lgw\ncn:: Sm9zw6k=\ndescription: folded\n  over two lines\n"
         "jpegPhoto:: bGluZTEKbGluZTIA/w==\n";
}

// GoogleTest builds a new fixture for each test, so each one gets its own folder, ports and Quorin
// process.
class LdapLdif : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp skips the test body, so no search runs against a gateway that did not
  // start.
  void SetUp() override {
    process_ = startQuorin(inst_);
    ASSERT_TRUE(waitForText(inst_.dir.file("log/NaxLDAPGateway.log"), "Startup succeeded"))
        << inst_.gatewayLog() << readFile(inst_.dir.file("out.txt"));
  }
  // An empty bind list makes the search anonymous. The extra arguments go last because ldapsearch
  // reads the first word after its options as the filter and the following ones as attribute
  // names.
  RunResult search(const std::vector<std::string>& bind, const std::string& base, const std::string& scope,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"ldapsearch", "-x", "-LLL", "-o", "nettimeout=10", "-H", inst_.url()};
    argv.insert(argv.end(), bind.begin(), bind.end());
    argv.insert(argv.end(), {"-b", base, "-s", scope});
    argv.insert(argv.end(), extra.begin(), extra.end());
    // StartTLS verifies the gateway's certificate against the test CA.
    return run(argv, {"LDAPTLS_CACERT=" + TestPki::shared().caPem()});
  }

  // Declared before process_, so it is destroyed after it: the process object goes first, while
  // the folder object it runs on still exists.
  Installation inst_{{{"users.ldif", usersFile()}, {"system.ldif", "dn: cn=sys,o=lgw\ncn: sys\n"}}};
  std::unique_ptr<ChildProcess> process_;
};

TEST_F(LdapLdif, UsersBindOrGetTheirCodes) {
  struct Case {
    std::string dn, password;
    // ldapsearch exits with the LDAP result code, so one number serves for both: 49 for a refused
    // bind, 53 for a DN sent with an empty password.
    int code;
    std::string text;
  } cases[] = {
      {"uid=plain,ou=people,o=lgw", kPlainPassword, 0, ""},
      {"UID=Plain, ou=people, o=lgw", kPlainPassword, 0, ""},
      {"uid=plain,ou=people,o=lgw", "plain-pw-1", 49, "Invalid credentials (49)"},
      {"uid=slap,ou=people,o=lgw", kSlapPassword, 0, ""},
      {"uid=slap,ou=people,o=lgw", "sl@pped pw", 49, "Invalid credentials (49)"},
      {"uid=two,ou=people,o=lgw", "two-1", 49, "Invalid credentials (49)"},
      {"uid=case,ou=people,o=lgw", "case-pw", 49, "Invalid credentials (49)"},
      {"uid=nobody,ou=people,o=lgw", "x", 49, "Invalid credentials (49)"},
      {"cn=sys,o=lgw", "sysPw-1", 0, ""},
      {"uid=plain,ou=people,o=lgw", "", 53, "Server is unwilling to perform (53)"},
      {"cn=sys,o=lgw", "sysPw-2", 49, "Invalid credentials (49)"},  // the entry has no password
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn + " / " + c.password);
    // Reads only the root entry and asks for no attributes (1.1). Anonymous clients may read that
    // entry too, so the result depends on the bind alone.
    const RunResult r = search({"-D", c.dn, "-w", c.password}, "", "base", {"1.1"});
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    if (!c.text.empty()) {
      EXPECT_THAT(r.out, HasSubstr(c.text));
    }
  }
  // ldapwhoami binds, then asks an extended operation that the gateway does not serve.
  RunResult who = run({"ldapwhoami", "-x", "-o", "nettimeout=10", "-H", inst_.url(), "-D",
                       "uid=slap,ou=people,o=lgw", "-w", kSlapPassword});
  // Getting this error proves that the hashed password was accepted, since a refused bind would
  // have ended with code 49 before the extended operation was sent.
  EXPECT_THAT(who.out, HasSubstr("Protocol error (2)")) << who.out;
  who = run({"ldapwhoami", "-x", "-o", "nettimeout=10", "-H", inst_.url(), "-D", "uid=slap,ou=people,o=lgw", "-w",
             "wrong"});
  EXPECT_EQ(who.exitCode, 49) << who.out;
  EXPECT_THAT(who.out, HasSubstr("Invalid credentials (49)"));
  // Checked last so that the log already covers the accepted and the refused binds above.
  EXPECT_THAT(inst_.gatewayLog(), Not(HasSubstr(kPlainPassword)));
  EXPECT_THAT(inst_.gatewayLog(), Not(HasSubstr(kSlapPassword)));
}

TEST_F(LdapLdif, SearchesShowPasswordsToTheSystemUserOnly) {
  // Anonymous: the root entry only.
  RunResult r = search({}, "o=lgw", "sub");
  // An anonymous search below o=lgw is no error: it succeeds with zero entries.
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("dn:")));
  r = search({}, "", "base");
  // The root entry has an empty DN, so its dn line ends right after the colon.
  EXPECT_THAT(r.out, HasSubstr("dn:\nnamingcontexts: "));

  // A user: every entry, Base64 values intact, no password.
  for (const std::vector<std::string>& bind :
       {std::vector<std::string>{"-D", "uid=plain,ou=people,o=lgw", "-w", kPlainPassword},
        std::vector<std::string>{"-ZZ", "-D", "uid=slap,ou=people,o=lgw", "-w", kSlapPassword}}) {
    SCOPED_TRACE(bind[1]);
    // The first round runs unencrypted. In the second, -ZZ makes ldapsearch give up unless
    // StartTLS succeeds.
    r = search(bind, "o=lgw", "sub");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("dn: uid=plain,ou=people,o=lgw"));
    EXPECT_THAT(r.out, HasSubstr("dn: uid=case,ou=people,o=lgw"));
    EXPECT_THAT(r.out, HasSubstr("cn:: Sm9zw6k="));
    EXPECT_THAT(r.out, HasSubstr("jpegphoto:: bGluZTEKbGluZTIA/w=="));
    // LDIF unfolding removes the line break and one space. The continuation line starts with two,
    // so one remains between "folded" and "over".
    EXPECT_THAT(r.out, HasSubstr("description: folded over two lines"));
    // Lower-casing catches userPassword and userpassword alike. It also means that no other value
    // in the test entries may contain the word "password".
    EXPECT_THAT(LDAPUtil::toLower(r.out), Not(HasSubstr("password")));
    // The changetype line of the first user's entry is an LDIF instruction and must not be loaded
    // as an attribute.
    EXPECT_THAT(r.out, Not(HasSubstr("changetype")));
    // Nor can a filter probe a password.
    r = search(bind, "o=lgw", "sub", {"(userPassword=plain*)"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The filter would match uid=plain if the password were compared. The system user's search
    // with the same filter below does find that entry, so the empty result here comes from the
    // caller's rights.
    EXPECT_THAT(r.out, Not(HasSubstr("dn:"))) << r.out;
  }

  // The system user reads them.
  r = search({"-D", "cn=sys,o=lgw", "-w", "sysPw-1"}, "uid=plain,ou=people,o=lgw", "base");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // ldapsearch writes every userPassword value in Base64.
  EXPECT_THAT(r.out, HasSubstr("userpassword:: cGxhaW4tUHctMQ=="));
  r = search({"-D", "cn=sys,o=lgw", "-w", "sysPw-1"}, "o=lgw", "sub", {"(userPassword=plain*)", "1.1"});
  // An exact comparison: only uid=plain has a value starting with "plain", and 1.1 leaves just the
  // dn line and the blank line after it.
  EXPECT_EQ(r.out, "dn: uid=plain,ou=people,o=lgw\n\n");
  EXPECT_THAT(inst_.gatewayLog(), Not(HasSubstr(kPlainPassword)));
}

// Uses plain TEST because the fixture's SetUp demands a successful start.
TEST(LdapLdifStart, OneDnInTwoFilesFailsTheStart) {
  Installation inst({{"a.ldif", "dn: uid=x,o=lgw\ncn: x\n"}, {"b.ldif", "dn: cn=y,o=lgw\n\ndn: UID=x, o=lgw\n"}});
  const auto process = startQuorin(inst);
  const std::string lastError = inst.dir.file("LDAPGWLastError.txt");
  // The message quotes the DN as the second file spells it, not in a normalised form.
  ASSERT_TRUE(waitForText(lastError, "Startup failed: Duplicate DN 'UID=x, o=lgw' in ")) << readFile(lastError);
  EXPECT_THAT(readFile(lastError), HasSubstr("b.ldif line 3"));
  EXPECT_THAT(inst.gatewayLog(), HasSubstr("Startup failed"));
  EXPECT_THAT(inst.gatewayLog(), Not(HasSubstr("Startup succeeded")));
  const RunResult r = run({"ldapsearch", "-x", "-o", "nettimeout=5", "-H", inst.url(), "-b", "", "-s", "base"});
  // A failed connection gives the client library's error -1, and an exit status keeps only the low
  // eight bits: 255.
  EXPECT_EQ(r.exitCode, 255) << r.out;  // nothing listens
}

}  // namespace
}  // namespace asx::test
