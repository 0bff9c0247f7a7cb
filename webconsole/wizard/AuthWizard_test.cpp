/*
 * Runs the wizard's steps against real directory servers and checks the type of the answer, its
 * texts and the lines logged. Each test builds a Wizard, whose session check it can switch, fills
 * a request through config() or login(), and calls one step. Success shows as the step's own
 * response type, failure as a plain GenericResponse, which is why the tests cast the answer before
 * they look at its fields. The shared directory is the one whose certificate is trusted, a second
 * one stands for the untrusted case, and a silent listener serves where a server must not answer
 * or must not be reached.
 */
#include "webconsole/wizard/AuthWizard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/FakeSystemctl.h"
#include "tests/support/SilentListener.h"
#include "tests/support/Slapd.h"

namespace asx::webconsole {
namespace {

using namespace webapi;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using test::Slapd;

// A second directory whose self-signed certificate nobody trusts.
// A function-local object, so that the directory is stopped when the test process ends.
Slapd& untrusted() {
  // Started at the first call, so a run whose selected tests do not need the second directory does
  // not start it.
  static Slapd d;
  return d;
}

// An AuthWizard with a recorded log and a session check the test controls. The order of the
// members matters: wizard is built from context(), which takes the address of log, so log has to
// be declared before it. The check captures this, so a copied or moved Wizard would still refer to
// the first object.
struct Wizard {
  test::RecordedDispatcher log;
  bool sessionValid = true;
  AuthWizard wizard;
  explicit Wizard(int timeoutMs = 10000) : wizard(context(timeoutMs)) {}

  AuthWizard::Context context(int timeoutMs) {
    AuthWizard::Context c;
    c.log = &log.log;
    // Ignores the session ID it is given and reads sessionValid at the time of the call, so a test
    // may clear the flag after construction. An empty result lets the step go on; a response is
    // the refusal itself.
    c.checkSession = [this](const NullableText&) -> std::optional<GenericResponse> {
      if (sessionValid) return std::nullopt;
      GenericResponse r;
      r.result = "SESSIONID";
      r.errorMessage = "Invalid sessionID!";
      return r;
    };
    c.limits.timeoutMs = timeoutMs;
    // What the tests' system trusts: the shared directory's certificate.
    c.limits.tlsCaFile = Slapd::shared().caFile();
    return c;
  }
};

// Fills the connection fields that the request types share. A null tlsMode, dn or password leaves
// its field null, which is a different input from an empty text: the connection table uses the
// first for verified TLS, and the system user check is tried with an empty password.
template <class R>
R config(const char* tlsMode, int port, const char* dn = Slapd::kAdminDn, const char* password = Slapd::kAdminPassword) {
  R r;
  // Lets the same template serve AuthWizardLdapConfig, which is nested in the login request, where
  // login() sets the session ID on the outer request.
  if constexpr (requires { r.sessionID; }) r.sessionID = "s";
  r.hostname = "127.0.0.1";
  r.port = std::to_string(port);
  if (tlsMode) r.tlsMode = tlsMode;
  if (dn) r.systemUserDn = dn;
  if (password) r.systemUserPassword = password;
  return r;
}

// Each row goes through testConnection and then verifySystemUser, since both must reach the same
// outcome for the same input. A rejected certificate and a failed handshake both come back as
// "Can't contact LDAP server", so those rows differ in their cause and not in their text.
TEST(AuthWizard, TheConnectionTableOfTransportPortAndCredentials) {
  Slapd& d = Slapd::shared();
  Wizard w;
  struct Case {
    const char* name;
    const char* tlsMode;  // null: verified TLS
    int port;
    std::optional<std::string> portText;  // replaces port when set
    const char* password;
    const char* error;  // null: success; else a part of errorMessage
  } cases[] = {
      {"plain", "none", d.port(), {}, Slapd::kAdminPassword, nullptr},
      {"LDAPS, any certificate", "no-verify", untrusted().tlsPort(), {}, Slapd::kAdminPassword, nullptr},
      {"LDAPS, trusted certificate", nullptr, d.tlsPort(), {}, Slapd::kAdminPassword, nullptr},
      {"LDAPS, untrusted certificate", nullptr, untrusted().tlsPort(), {}, Slapd::kAdminPassword, "Can't contact LDAP server"},
      {"LDAPS named otherwise, untrusted", "verify", untrusted().tlsPort(), {}, Slapd::kAdminPassword, "Can't contact LDAP server"},
      {"TLS spoken to a plain port", nullptr, d.port(), {}, Slapd::kAdminPassword, "Can't contact LDAP server"},
      {"bad password", "none", d.port(), {}, "wrong", "Invalid credentials"},
      {"port not a number", "none", 0, "abc", Slapd::kAdminPassword, "The port 'abc' is not a number from 1 to 65535."},
      {"port out of range", "none", 0, "70000", Slapd::kAdminPassword, "is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto request = config<AuthWizardTestConnectionRequest>(c.tlsMode, c.port, Slapd::kAdminDn, c.password);
    // Port texts such as "abc" or "70000" cannot be expressed by the int of config(), so they
    // overwrite the field afterwards.
    if (c.portText) request.port = *c.portText;
    auto answer = w.wizard.testConnection(request);
    // The cast separates the outcomes: it yields null for the plain GenericResponse of a failure,
    // and the schema fields exist only on the success type.
    auto* ok = dynamic_cast<AuthWizardTestConnectionResponse*>(answer.get());
    if (!c.error) {
      ASSERT_NE(ok, nullptr) << c.name << ": " << answer->errorMessage.value_or("");
      EXPECT_EQ(ok->result, "SUCCESS") << c.name;
      EXPECT_EQ(ok->status, "") << c.name;
      EXPECT_EQ(ok->baseDn, Slapd::kBase) << c.name;
      EXPECT_EQ(ok->serverType, "OPENLDAP") << c.name;
      EXPECT_EQ(ok->userDnPrefix, "uid=") << c.name;
    } else {
      EXPECT_EQ(ok, nullptr) << c.name;
      EXPECT_EQ(answer->result, "ERROR") << c.name;
      EXPECT_THAT(answer->errorMessage.value_or(""), HasSubstr(c.error)) << c.name;
    }
    // The system user check makes the same connection and bind.
    auto system = config<AuthWizardVerifySystemUserRequest>(c.tlsMode, c.port, Slapd::kAdminDn, c.password);
    if (c.portText) system.port = *c.portText;
    EXPECT_EQ(w.wizard.verifySystemUser(system)->result, c.error ? "ERROR" : "SUCCESS") << c.name;
  }
  // The log is read after the whole table has run. An LDAP failure is logged with "LDAP error:", a
  // rejected port with "failed", because the latter is raised before the directory is involved.
  EXPECT_NE(w.log.rec->find(1, "AuthWizardTestConnection LDAP error: Invalid credentials"), "");
  EXPECT_NE(w.log.rec->find(1, "AuthWizardVerifySystemUser LDAP error: Can't contact LDAP server"), "");
  EXPECT_THAT(w.log.rec->find(1, "AuthWizardTestConnection failed"), HasSubstr("The port 'abc'"));
}

// Null and empty differ: a missing port means 389, an empty text is refused like any other text
// that is no number. A leading space is tolerated, so " 636" gives 636, while 0 lies below the
// accepted range of 1 to 65535.
TEST(AuthWizard, APortOfNullIsTheStandardPort) {
  EXPECT_EQ(WizardConnection::parsePort(std::nullopt), 389u);
  EXPECT_EQ(WizardConnection::parsePort(" 636"), 636u);
  EXPECT_THROW(WizardConnection::parsePort(""), Error);
  EXPECT_THROW(WizardConnection::parsePort("0"), Error);
}

// Covers both places where a server can hang: without TLS the client waits for the answer to its
// bind, with TLS already for the handshake. The bound of 5 seconds leaves room above the 800 ms
// limit but stays under the 10 seconds Wizard uses by default.
TEST(AuthWizard, ASilentServerCostsTheTimeOutAndNoMore) {
  test::SilentListener silent;
  Wizard w(800);
  for (const char* tls : {"none", "no-verify"}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = w.wizard.testConnection(config<AuthWizardTestConnectionRequest>(tls, silent.port()));
    EXPECT_EQ(answer->result, "ERROR") << tls;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << tls;
  }
}

// In the first row uid occurs six times and cn four times, so "uid=" wins. In the two rows with
// one uid and one cn the counts tie and the order of the entries decides. The row with cn, CN and
// uid is a tie of three, again won by the first. " sn =a" shows that the name is trimmed and that
// an empty DN does not win, and no entries at all give the default "uid=".
TEST(AuthWizard, UserDnPrefixIsTheMostFrequentFirstAttributeName) {
  auto entries = [](std::vector<std::string> dns) {
    std::vector<LDAPEntry> out;
    for (auto& dn : dns) out.push_back({dn, {}});
    return out;
  };
  struct Case {
    std::vector<std::string> dns;
    const char* prefix;
  } cases[] = {
      {{"uid=a,o=x", "cn=b,o=x", "uid=c,o=x", "cn=d,o=x", "uid=e,o=x", "cn=f,o=x", "uid=g,o=x", "cn=h,o=x",
        "uid=i,o=x", "uid=j,o=x"},
       "uid="},
      {{"CN=a,o=x", "uid=b,o=x", "CN=c,o=x"}, "CN="},
      {{"uid=a,o=x", "cn=b,o=x"}, "uid="},
      {{"cn=a,o=x", "uid=b,o=x"}, "cn="},
      {{"cn=a,o=x", "CN=b,o=x", "uid=c,o=x"}, "cn="},
      {{" sn =a", ""}, "sn="},
      {{}, "uid="},
  };
  for (const auto& c : cases) EXPECT_EQ(AuthWizard::userDnPrefix(entries(c.dns)), c.prefix) << c.dns.size();
}

// The suffix is joined to the base: " ,ou=people " is cleaned to "ou=people" and looked up as
// "ou=people,dc=example,dc=com". A blank suffix is accepted too, as no branch is named then.
TEST(AuthWizard, TheUserBranchIsLookedForBelowTheBase) {
  Slapd& d = Slapd::shared();
  Wizard w;
  struct Case {
    const char* suffix;
    const char* dn;  // system user; null: none
    const char* error;
  } cases[] = {
      {"ou=people", Slapd::kAdminDn, nullptr},
      {" ,ou=people ", Slapd::kAdminDn, nullptr},
      {"   ", Slapd::kAdminDn, nullptr},
      {"ou=nobody", Slapd::kAdminDn, "User DN suffix path 'ou=nobody,dc=example,dc=com' does not exist."},
      // Anonymous: this directory lets nobody read without a bind.
      {"ou=people", nullptr, "Insufficient access"},
  };
  for (const auto& c : cases) {
    // Without a DN the password is left null as well, which makes the request an anonymous one.
    auto r = config<AuthWizardVerifyUserDnSuffixRequest>("none", d.port(), c.dn, c.dn ? Slapd::kAdminPassword : nullptr);
    r.baseDn = Slapd::kBase;
    r.userDnSuffix = c.suffix;
    auto answer = w.wizard.verifyUserDnSuffix(r);
    EXPECT_EQ(answer->result, c.error ? "ERROR" : "SUCCESS") << c.suffix << answer->errorMessage.value_or("");
    if (c.error) {
      EXPECT_EQ(answer->errorMessage, c.error);
    }
  }
  EXPECT_EQ(w.log.rec->find(1, "does not exist"), "") << "a missing branch is an ordinary answer";
  EXPECT_THAT(w.log.rec->find(1, "AuthWizardVerifyUserDnSuffix failed"), HasSubstr("Insufficient access"));
}

// The method names are compared with their letter case, so "AD" and "LDAP" are unknown while "ad"
// is known and refused, since context() leaves onWindows at false.
TEST(AuthWizard, TheMethodChoice) {
  Wizard w;
  struct Case {
    std::optional<std::string> method;
    const char* result;
    const char* error;
  } cases[] = {
      {"ldap", "SUCCESS", ""},
      {"ad", "ERROR", "Active Directory is not available on non-Windows systems"},
      {"AD", "ERROR", "Invalid authentication method"},
      {"LDAP", "ERROR", "Invalid authentication method"},
      {std::nullopt, "ERROR", "Invalid authentication method"},
  };
  for (const auto& c : cases) {
    AuthWizardSelectMethodRequest r;
    r.authMethod = c.method;
    auto answer = w.wizard.selectMethod(r);
    EXPECT_EQ(answer->result, c.result) << c.method.value_or("null");
    EXPECT_EQ(answer->errorMessage, c.error) << c.method.value_or("null");
    if (auto* s = dynamic_cast<AuthWizardSelectMethodResponse*>(answer.get())) {
      // On this platform there is no domain to propose, so the field has to stay null.
      EXPECT_FALSE(s->domainName);
    }
  }
}

// A login request against the shared directory with the admin as system user. The user's password
// is separate from the one in ldapConfig: the first is what the test is about, the second only
// serves to find the entry.
AuthWizardTestLoginRequest login(const char* user, const char* password, const char* suffix = "ou=people") {
  AuthWizardTestLoginRequest r;
  r.sessionID = "s";
  r.username = user;
  if (password) r.password = password;
  auto c = config<AuthWizardLdapConfig>("none", Slapd::shared().port());
  c.userDnSuffix = suffix;
  r.ldapConfig = c;
  return r;
}

TEST(AuthWizard, TheTestLoginBindsAsTheUserAndAnswersHerAttributesAndGroups) {
  Wizard w;
  auto answer = w.wizard.testLogin(login("alice", Slapd::kUserPassword));
  auto* ok = dynamic_cast<AuthWizardTestLoginResponse*>(answer.get());
  ASSERT_NE(ok, nullptr) << answer->errorMessage.value_or("");
  EXPECT_EQ(ok->result, "SUCCESS");
  ASSERT_TRUE(ok->userAttributes);
  EXPECT_EQ(ok->userAttributes->givenName, "Alice");
  EXPECT_EQ(ok->userAttributes->surname, "Aliceson");
  EXPECT_EQ(ok->userAttributes->homeDirPath, "/home/alice");
  // Must be null and not an empty text, although the login as a whole succeeded.
  EXPECT_FALSE(ok->userAttributes->profilePath);
  ASSERT_TRUE(ok->groupMemberships);
  std::vector<std::string> groups;
  for (const auto& g : *ok->groupMemberships) groups.push_back(*g);
  // Compared without regard to order, because a directory does not promise the order of its search
  // results.
  EXPECT_THAT(groups, UnorderedElementsAre("admins", "staff", "auditors", "unix"));

  auto grace = w.wizard.testLogin(login("grace", Slapd::kUserPassword));
  auto* g = dynamic_cast<AuthWizardTestLoginResponse*>(grace.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->userAttributes->givenName, "Grace");
  // A user in no group gets an empty list, not a null one.
  EXPECT_TRUE(g->groupMemberships->empty());
}

// An empty password must be refused before the bind: LDAP treats a simple bind with a name and no
// password as unauthenticated, and a server may accept it, which would look like a successful
// login. The name "*" must be taken literally; as a filter wildcard it would match entries that
// nobody named.
TEST(AuthWizard, TheTestLoginRefusesWhatIsNoLogin) {
  Wizard w;
  struct Case {
    const char* name;
    AuthWizardTestLoginRequest request;
    const char* error;
  } cases[] = {
      {"wrong password", login("alice", "wrong"), "Invalid credentials"},
      {"empty password", login("alice", ""), "A password is required."},
      {"no such user", login("nobody", Slapd::kUserPassword), "User 'nobody' not found below 'ou=people,dc=example,dc=com'."},
      {"a filter in the name", login("*", Slapd::kUserPassword), "User '*' not found"},
      {"another branch", login("alice", Slapd::kUserPassword, "ou=groups"), "not found below 'ou=groups,dc=example,dc=com'"},
  };
  for (auto& c : cases) {
    auto answer = w.wizard.testLogin(c.request);
    EXPECT_EQ(answer->result, "ERROR") << c.name;
    EXPECT_EQ(dynamic_cast<AuthWizardTestLoginResponse*>(answer.get()), nullptr) << c.name;
    EXPECT_THAT(answer->errorMessage.value_or(""), HasSubstr(c.error)) << c.name;
  }
  EXPECT_NE(w.log.rec->find(1, "AuthWizardTestLogin LDAP error: Invalid credentials"), "");
}

// Every step is called with a session that is refused, and the listener's count of accepted
// connections must still be 0 at the end. This pins the order inside the steps: first the session,
// then the connection.
TEST(AuthWizard, AnInvalidSessionIsAnsweredBeforeAnyConnection) {
  test::SilentListener silent;
  Wizard w;
  w.sessionValid = false;
  auto c = config<AuthWizardTestConnectionRequest>("none", silent.port());
  EXPECT_EQ(w.wizard.testConnection(c)->result, "SESSIONID");
  EXPECT_EQ(w.wizard.verifySystemUser(config<AuthWizardVerifySystemUserRequest>("none", silent.port()))->result,
            "SESSIONID");
  EXPECT_EQ(w.wizard.verifyUserDnSuffix(config<AuthWizardVerifyUserDnSuffixRequest>("none", silent.port()))->result,
            "SESSIONID");
  EXPECT_EQ(w.wizard.selectMethod({})->result, "SESSIONID");
  auto l = login("alice", "x");
  // login() points at the shared directory, so the port is redirected; otherwise a connection made
  // too early would go uncounted.
  l.ldapConfig->port = std::to_string(silent.port());
  EXPECT_EQ(w.wizard.testLogin(l)->result, "SESSIONID");
  EXPECT_EQ(silent.accepted(), 0u);
}

TEST(AuthWizard, TheSystemUserCheckRefusesAnEmptyPassword) {
  Wizard w;
  // The empty text is passed on as a password that is set but empty, as config() skips only a null
  // pointer.
  auto r = config<AuthWizardVerifySystemUserRequest>("none", Slapd::shared().port(), Slapd::kAdminDn, "");
  auto answer = w.wizard.verifySystemUser(r);
  EXPECT_EQ(answer->result, "ERROR");
  EXPECT_EQ(answer->errorMessage, "The system user's password is empty.");
}

}  // namespace
}  // namespace asx::webconsole
