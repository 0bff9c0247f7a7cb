/*
 * Runs whole logons of APXLDAPVerify against real directory processes and judges each by its
 * return code, the session, the variables and the recorded log lines. A Fixture writes a profile
 * into a temporary folder, reads it back through APXConfig and keeps one session, one variable
 * manager and one connection pool for all its verifications. Each call of verify() builds a new
 * APXLDAPVerify over that shared state, so what one logon leaves behind is there for the next.
 * Tests that change the directory start a Slapd of their own, while the others share one. The pool
 * tests also count opened connections and the binds the directory logged, and a small TCP relay
 * lets a kept connection lose its directory unseen.
 */
#include "proxy/verify/APXLDAPVerify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/util/StringHelper.h"
#include "proxy/config/APXConfig.h"
#include "proxy/variables/ASXVariables.h"
#include "proxy/request/QLCSessionInfo.h"
#include "tests/support/LdapTools.h"
#include "tests/support/Slapd.h"
#include "tests/support/SharedRecorder.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using test::Slapd;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using Src = ASXVariable::SourceType;

using Lines = test::SharedRecorder;

// The closing bracket is part of the text. The helpers cut it off with substr(0, size - 1) before
// they append a sub-key and a bracket of their own.
const std::string kTop = "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]";

// One server section below LDAP\Servers.
std::string server(const std::string& node, const std::string& keys) {
  return "\n" + kTop.substr(0, kTop.size() - 1) + "\\LDAP\\Servers\\" + node + "]\n\n" + keys;
}
std::string plainServer(const std::string& node, int port, const std::string& extra = "") {
  return server(node, "port=" + std::to_string(port) + "\nbaseDN=\"" + Slapd::kBase +
                          "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\n" + extra);
}
// The account that can search the directory, with its right password. Tests that need a rejected
// system user write both keys themselves with a bad password.
std::string sysUser() {
  return std::string("systemUserDN=\"") + Slapd::kAdminDn + "\"\nsystemUserPassword=\"" + Slapd::kAdminPassword +
         "\"\n";
}

// A profile read from a file, a session for one user and the verification's log lines.
struct Fixture {
  // Members are built in this order and destroyed in reverse. The folder must exist before the
  // environment variable points to it, and the log before the variable manager that is constructed
  // with it.
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  LogDispatcher log;
  // Borrowed: the dispatcher owns the recorder after addTarget(), so this pointer is good for as
  // long as log lives.
  Lines* lines = nullptr;
  APXConfigMap cfgs;
  std::unique_ptr<ASXVariableManager> vars;
  QLCSessionInfo session;
  // Every verification of a fixture goes through one pool, as the service's do.
  std::shared_ptr<LDAPConnectionPool> pool = std::make_shared<LDAPConnectionPool>();

  // The parent sections are written before the servers, down to LDAP\Servers. An empty servers
  // text therefore still gives a readable profile with no server in it, which the test for missing
  // servers relies on.
  explicit Fixture(const std::string& servers, const std::string& variables = "") {
    std::filesystem::create_directories(dir.file("conf"));
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n\n" + kTop + "\n\n" + kTop.substr(0, kTop.size() - 1) +
                       "\\LDAP]\n\n" + kTop.substr(0, kTop.size() - 1) + "\\LDAP\\Servers]\n\n" + servers;
    if (!variables.empty()) conf += "\n" + kTop.substr(0, kTop.size() - 1) + "\\Variables]\n\n" + variables;
    test::writeFile(dir.file("conf/asxprofiles.conf"), conf);
    std::shared_ptr<DataNode> tree;
    cfgs = APXConfig::readConfigs(log, tree);
    // The recorder is attached after the settings have been read, so has() and count() speak of
    // the verifications and not of the lines written while the profile was loaded.
    auto l = std::make_unique<Lines>(7, 0x7FFFFFF0);
    lines = l.get();
    log.addTarget(std::move(l));
    const APXConfig& c = *cfgs.at(APXConfig::kDefaultProfile);
    vars = std::make_unique<ASXVariableManager>(c.configVariables(), c.configProfileForwarding(), log, Src::Proxy);
    session.variableManager = vars.get();
    // The three bits together are 0x0D, the value whose text the helper test checks. Tests of the
    // password change add their bit with |=, and it then stays set for every later verify() of the
    // same fixture.
    session.ldapAction = LDAP_ACTION::AUTHENTICATE | LDAP_ACTION::USER_INFO | LDAP_ACTION::GROUPS_INFO;
  }
  // Runs one request from start to end. The verification object and its timer are new each time,
  // but the session, the variables, the log and the pool carry over, and so does logonUserDN
  // unless the call goes through logon(). The two attribute requests are taken from the variables
  // on every call, so a list put into the session by hand would be overwritten here.
  CLDAPReturn verify(const std::string& user, const std::string& password, int ttlMs = 20000) {
    session.authUser = user;
    session.authPassword = password;
    // The same text in both fields means that no one-time code was typed behind the password.
    session.authPasswordWithoutOTP = password;
    session.userAttributesRequest = vars->getLDAPUserAttributeRequest();
    session.groupAttributesRequest = vars->getLDAPGroupAttributeRequest();
    const APXConfig& c = *cfgs.at(APXConfig::kDefaultProfile);
    APXLDAPVerify::Context context;
    context.pool = pool;
    APXLDAPVerify v(c, c, session, log, context);
    TTLTimer timer(ttlMs);
    v.userAuthenticate(timer);
    return v.getLDAPReturnCode();
  }
  // A request of its own: no DN left from the fixture's last one.
  CLDAPReturn logon(const std::string& user, const std::string& password) {
    session.logonUserDN.clear();
    return verify(user, password);
  }
  // The uid values the last verification read.
  std::vector<std::string> uids() const {
    std::vector<std::string> out;
    // The response holds texts of the form name=value. rfind with start 0 can match only at the
    // front, so uid=alice gives alice, while an entry such as uidNumber=7 is passed over.
    for (const auto& e : session.userAttributesResponse)
      if (e.rfind("uid=", 0) == 0) out.push_back(e.substr(4));
    return out;
  }
  std::vector<std::string> ldapUser(const std::string& name) const {
    return vars->getMultiValueVariable(name, Src::LDAPUser);
  }
};

// A TCP port that accepts connections into its backlog and never answers.
struct SilentServer {
  // The program does not call accept(). The kernel finishes the handshake for connections in the
  // backlog, so a client connects without trouble and then waits for an answer that does not come,
  // which is a different failure from a closed port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentServer() {
    // The port is left at 0, so the kernel picks a free one at bind(). getsockname() then reads
    // back which one it was, and it must run after the bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

// The name sent in the bind depends on authMethod. By default it is a DN made of prefix, escaped
// user name, suffix and, if appendBaseDN is set, the base; a DN that is already known is taken as
// it stands.
TEST(APXLDAPVerifyHelpers, BindName) {
  APXConfigLDAP s;
  s.userDNPrefix = "uid=";
  s.appendBaseDN = 1;
  EXPECT_EQ(APXLDAPVerify::bindName(s, "anna", "", "dc=example,dc=org"), "uid=anna,dc=example,dc=org");
  EXPECT_EQ(APXLDAPVerify::bindName(s, "a,b=c+d", "", "dc=x"), "uid=a\\,b\\=c\\+d,dc=x") << "escaped as a DN value";
  EXPECT_EQ(APXLDAPVerify::bindName(s, "anna", "uid=known,dc=x", "dc=y"), "uid=known,dc=x");
  s.appendBaseDN = 0;
  s.userDNSuffix = ",ou=people";
  EXPECT_EQ(APXLDAPVerify::bindName(s, "anna", "", "dc=x"), "uid=anna,ou=people");
  s.authMethod = 1;
  EXPECT_EQ(APXLDAPVerify::bindName(s, "anna", "uid=known", "dc=x"), "anna");
  s.authMethod = 2;
  s.userDNPrefix = "UserPrincipalName=";
  s.userDNSuffix = "@example.org";
  EXPECT_EQ(APXLDAPVerify::bindName(s, "anna", "", "dc=x"), "anna@example.org");
}

TEST(APXLDAPVerifyHelpers, EscapesAndTexts) {
  EXPECT_EQ(LDAPConnection::escapeFilterValue("a*)(uid=*"), "a\\2a\\29\\28uid=\\2a");
  // The length of 4 is given because the text holds a zero byte: the characters are x, a
  // backslash, the zero byte and y. Without the length the string would end after the backslash
  // and the escape \00 would go untested.
  EXPECT_EQ(LDAPConnection::escapeFilterValue(std::string("x\\\0y", 4)), "x\\5c\\00y");
  // Spaces need an escape at the start and the end of a DN value, and a # only as its first
  // character. Here a space comes first, so the # stays plain while the semicolon and both outer
  // spaces are escaped.
  EXPECT_EQ(LDAPConnection::escapeDNValue(" #a; "), "\\ #a\\;\\ ");
  EXPECT_EQ(APXLDAPVerify::actionText(13), "AUTHENTICATE USER_INFO GROUPS_INFO  (0x0000000D)");
  EXPECT_EQ(APXLDAPVerify::groupNameEntry("cn=sales,ou=groups,dc=example,dc=org"), "__GROUP__=sales");
  EXPECT_EQ(APXLDAPVerify::groupNameEntry("sales"), "");
  // The group name is the value of the first name part, with its escapes resolved. A plain comma
  // or plus ends it, so cn=a\+b+ou=x gives a+b, and the hex pairs \C3\A9 become the two bytes of
  // one UTF-8 character. An empty value still gives an entry, whereas a text without an equals
  // sign, tested above, gives none.
  for (const auto& [dn, entry] : std::vector<std::pair<std::string, std::string>>{
           {"cn=staff\\2C ops,ou=groups,dc=example,dc=com", "__GROUP__=staff, ops"},
           {"cn=staff\\, ops,ou=groups,dc=example,dc=com", "__GROUP__=staff, ops"},
           {"cn=a\\+b+ou=x,dc=example", "__GROUP__=a+b"},
           {"cn=caf\\C3\\A9,dc=example", "__GROUP__=caf\xC3\xA9"},
           {"cn=back\\\\slash", "__GROUP__=back\\slash"},
           {"cn=,dc=example", "__GROUP__="}})
    EXPECT_EQ(APXLDAPVerify::groupNameEntry(dn), entry) << dn;
  APXConfigLDAP s;
  s.userPasswordAttribute = "myPwd";
  for (const char* n : {"userPassword", "USERPASSWORD;binary", "unicodePwd", "mypwd", "sambaNTPassword"})
    EXPECT_TRUE(APXLDAPVerify::isPasswordAttribute(n, s)) << n;
  EXPECT_FALSE(APXLDAPVerify::isPasswordAttribute("passwordHint", s));
  // The LDAP library reports its own failures as negative numbers. They are mapped to the positive
  // API codes, -1 to 81 for a server that is down and -5 to 85 for a time-out, and the failover
  // test meets the 81 again as 0x51.
  EXPECT_EQ(LDAPError::fromLibrary(-1), 81);
  EXPECT_EQ(LDAPError::fromLibrary(-5), 85);
  // 32 says that an object does not exist, which means the operation failed. 49 says that the
  // credentials were rejected, which is an answer about the user and is kept apart.
  EXPECT_TRUE(LDAPError::isOperationFailure(32));
  EXPECT_FALSE(LDAPError::isOperationFailure(49));
}

TEST(APXLDAPVerify, GoodLogonCollectsEveryGroupKind) {
  Slapd& d = Slapd::shared();
  // 0x17 is the memberOf bit 0x10 plus the three member-search bits 0x7, so all sources of groups
  // are on at once. The nesting depth of 1 adds the direct parents of the groups found, here
  // allstaff. The variable section copies givenName at BeforeSync, which shows that the attributes
  // are read before that mapping runs.
  Fixture f(plainServer("1_127.0.0.1", d.port(), "groupTypes=0x17\ngroupNestedDepth=0x1\n"),
            "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Variables\\BeforeSync]\n\n"
            "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Variables\\BeforeSync\\10_givenName]\n\n"
            "source=\"%LDAPUser:givenName%\"\ntransmitDestination=0x1\n");
  const CLDAPReturn r = f.verify("alice", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::SUCCESS) << r.toString();
  EXPECT_EQ(f.session.logonHost, "127.0.0.1");
  EXPECT_EQ(f.session.logonUserDN, Slapd::userDn("alice"));
  // groupOfNames (member search and memberOf), groupOfUniqueNames, posixGroup, one nested level.
  EXPECT_THAT(f.ldapUser("__GROUP__"), IsSupersetOf({"admins", "staff", "auditors", "unix", "allstaff"}));
  EXPECT_THAT(f.ldapUser("__GROUPDN__"), Contains(HasSubstr("cn=staff")));
  EXPECT_THAT(f.ldapUser("givenName"), Contains("Alice"));
  EXPECT_EQ(f.vars->getSingleValueVariable("givenName"), "Alice") << "mapped at BeforeSync";
  EXPECT_EQ(f.vars->getSingleValueVariable("__user__"), "alice");
  EXPECT_EQ(f.vars->getSingleValueVariable("__DN__", Src::LDAPUser), Slapd::userDn("alice"));
  for (const auto& e : f.session.userAttributesResponse) EXPECT_THAT(e, Not(HasSubstr("userPassword"))) << e;
  EXPECT_TRUE(f.lines->has("----- LDAP DONE -----"));
  EXPECT_TRUE(f.lines->has("Bind result: SUCCESS"));
}

// The counterpart of the test above, with the groupOfNames search alone. allstaff is missing
// because no parents are looked for, and unix because its group kind is switched off. Each parent
// search logs a NestedDepth line, so its absence shows that none was made at all.
TEST(APXLDAPVerify, NestedDepthZeroReadsNoParents) {
  Slapd& d = Slapd::shared();
  Fixture f(plainServer("127.0.0.1", d.port(), "groupTypes=0x1\n"));
  ASSERT_EQ(f.verify("alice", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
  EXPECT_THAT(f.ldapUser("__GROUP__"), IsSupersetOf({"admins", "staff"}));
  EXPECT_THAT(f.ldapUser("__GROUP__"), Not(Contains("allstaff")));
  EXPECT_THAT(f.ldapUser("__GROUP__"), Not(Contains("unix")));
  EXPECT_FALSE(f.lines->has("NestedDepth: "));
}

TEST(APXLDAPVerify, NestedGroupsAreFollowedLevelByLevelEachGroupOnce) {
  // grace, in no group of the sample, joins eight groups; all eight are
  // members of one parent, which has a chain of ancestors above it.
  Slapd d;
  std::string ldif;
  // Appends one LDIF record to the text. The empty line at its end is needed, as it separates the
  // records ldapadd reads.
  auto group = [&ldif](const std::string& cn, const std::vector<std::string>& members) {
    ldif += "dn: cn=" + cn + "," + Slapd::kGroups + "\nobjectClass: groupOfNames\ncn: " + cn + "\n";
    for (const auto& m : members) ldif += "member: " + m + "\n";
    ldif += "\n";
  };
  auto dn = [](const std::string& cn) { return "cn=" + cn + "," + std::string(Slapd::kGroups); };
  std::vector<std::string> teams;
  for (int i = 1; i <= 8; ++i) {
    group("team" + std::to_string(i), {Slapd::userDn("grace")});
    teams.push_back(dn("team" + std::to_string(i)));
  }
  // From here on the records build on one another: the eight teams are members of division, and
  // company, holding and trust each hold only the group before them. From level 2 on, a walk can
  // therefore find one new group per level at most.
  group("division", teams);
  group("company", {dn("division")});
  group("holding", {dn("company")});
  group("trust", {dn("holding")});
  const auto added = test::ldapTool("ldapadd", d, {}, ldif);
  ASSERT_EQ(added.exitCode, 0) << added.out;
  struct Case {
    int depth;
    std::vector<std::string> found, notFound;
  };
  const Case cases[] = {{1, {"team1", "team8", "division"}, {"company", "holding"}},
                        {2, {"team1", "division", "company"}, {"holding", "trust"}},
                        {4, {"team1", "division", "company", "holding", "trust"}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    // A new fixture for each depth gives an empty recorder, so the searches counted below belong
    // to one logon only.
    Fixture f(plainServer("127.0.0.1", d.port(), "groupTypes=0x1\ngroupNestedDepth=" + std::to_string(c.depth) + "\n"));
    ASSERT_EQ(f.verify("grace", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
    const auto groups = f.ldapUser("__GROUP__");
    for (const auto& g : c.found) EXPECT_THAT(groups, Contains(g));
    for (const auto& g : c.notFound) EXPECT_THAT(groups, Not(Contains(g))) << "more levels than configured";
    // The first level searches the parents of each of the eight groups, every
    // later level those of the one group the level before added: a walk
    // that searched every known group again at every level of every call
    // made well over a hundred searches at depth 2.
    const size_t searches = f.lines->count("NestedDepth: ");
    // At depth 1 the eight teams are searched and all lead to division, which makes 8. Depth 2
    // adds the search for division, so 9, and depth 4 adds those for company and holding, so 11.
    // The limit of 4 stands for the four single groups from division to trust, after which there
    // is nothing new left to search for.
    EXPECT_EQ(searches, 8u + std::min(c.depth - 1, 4)) << "parent searches";
  }
}

TEST(APXLDAPVerify, GroupFilterAndCommaInGroupName) {
  Slapd& d = Slapd::shared();
  // The configured filter is joined to the member search by an AND, as the logged filter below
  // shows. It narrows what the directory returns and does not replace the condition on the member.
  Fixture f(plainServer("127.0.0.1", d.port(), "groupTypes=0x1\ngroupFilter=\"(!(cn=admins))\"\n"));
  ASSERT_EQ(f.verify("alice", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
  EXPECT_THAT(f.ldapUser("__GROUP__"), Contains("staff"));
  EXPECT_THAT(f.ldapUser("__GROUP__"), Not(Contains("admins")));
  EXPECT_TRUE(f.lines->has("(&(objectClass=groupOfNames)(member=uid=alice,ou=people,dc=example,dc=com)(!(cn=admins)))"));

  // 0x11 turns on both the member search and memberOf, so the same group arrives by two ways and
  // in two spellings of its DN if the escapes differ. It must still be listed once.
  Fixture h(plainServer("127.0.0.1", d.port(), "groupTypes=0x11\n"));
  ASSERT_EQ(h.verify("henry", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
  EXPECT_THAT(h.ldapUser("__GROUP__"), Contains("staff, ops")) << "the group's cn, not a piece of its DN";
  EXPECT_THAT(h.ldapUser("__GROUP__"), Contains("staff, ops").Times(1)) << "memberOf names the same group once";
  EXPECT_THAT(h.ldapUser("__GROUP__"), Not(Contains(HasSubstr("\\"))));
}

TEST(APXLDAPVerify, WrongPasswordAndUnknownUser) {
  Slapd& d = Slapd::shared();
  Fixture f(plainServer("127.0.0.1", d.port(), ""));
  // The code is WRONG_PWD and the directory's own result, 49, stays readable next to it. The
  // variable __user__ is still empty afterwards because the mapping steps that fill it are reached
  // only by an accepted logon.
  CLDAPReturn r = f.verify("grace", "wrong");
  EXPECT_EQ(r.code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_EQ(r.ldapResult, 49);
  EXPECT_FALSE(f.lines->has("Bind result: ")) << "a rejected bind ends the road at once";
  EXPECT_TRUE(f.vars->getMultiValueVariable("__user__", Src::Proxy).empty());
  // Building the DN, an unknown user is a rejected bind.
  EXPECT_EQ(f.verify("nobody", "whatever").code, CLDAPReturnCode::WRONG_PWD);
  // An empty password would be an unauthenticated bind: refused before the wire.
  r = f.verify("grace", "");
  EXPECT_EQ(r.code, CLDAPReturnCode::WRONG_PWD);

  // Searching as the system user, an unknown user is not found.
  Fixture s(plainServer("127.0.0.1", d.port(), "searchForUser=0x1\n" + sysUser()));
  // The same unknown name gets another code than above because the search ends the request before
  // any user bind. Callers that compare the codes must know which of the two ways a server is
  // configured for.
  EXPECT_EQ(s.verify("nobody", "whatever").code, CLDAPReturnCode::NO_SUCH_OBJECT);
  EXPECT_TRUE(s.lines->has("SearchForUser: User not found!"));
  EXPECT_EQ(s.verify("grace", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
  EXPECT_EQ(s.session.logonUserDN, Slapd::userDn("grace"));
  // Filter metacharacters in the user name stay a value.
  EXPECT_EQ(s.verify("*", Slapd::kUserPassword).code, CLDAPReturnCode::NO_SUCH_OBJECT);
  // The asterisk is sent as \2a and so compared as a character. Unescaped, the filter (uid=*)
  // would match every user, and the password of the first one found would count for the typed
  // name.
  EXPECT_TRUE(s.lines->has("(uid=\\2a)"));
}

TEST(APXLDAPVerify, SearchAfterBindMustFindTheUser) {
  Slapd& d = Slapd::shared();
  // The suffix makes the post-bind filter match nobody.
  Fixture f(plainServer("127.0.0.1", d.port(), "searchForUser=0x2\n"));
  const CLDAPReturn r = f.verify("grace", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::NO_SUCH_OBJECT) << "never a success for a user the directory cannot show";
  EXPECT_TRUE(f.lines->has("SearchForUser2: User not found!"));
}

TEST(APXLDAPVerify, SystemUserFailures) {
  Slapd& d = Slapd::shared();
  // The second server has the right system password and would log grace on. An ERROR without its
  // log line therefore proves that a rejected system user ends the request, unlike a server that
  // cannot be reached.
  Fixture f(plainServer("127.0.0.1", d.port(),
                        std::string("searchForUser=0x1\nsystemUserDN=\"") + Slapd::kAdminDn +
                            "\"\nsystemUserPassword=\"bad\"\n") +
            plainServer("2_localhost", d.port(), "searchForUser=0x1\n" + sysUser()));
  const CLDAPReturn r = f.verify("grace", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::ERROR) << "a wrong system password stops; no second server";
  EXPECT_TRUE(f.lines->has("SystemUser bind failed: "));
  EXPECT_FALSE(f.lines->has("LDAP Server: 'localhost'"));
}

TEST(APXLDAPVerify, FailoverFromUnreachableAndSilentServers) {
  Slapd& d = Slapd::shared();
  {
    // Nothing listens on the first port.
    const int dead = test::freeTcpPort();
    Fixture f(plainServer("1_127.0.0.1", dead, "") +
              plainServer("2_localhost", d.port(), ""));
    EXPECT_EQ(f.verify("grace", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
    EXPECT_TRUE(f.lines->has("LDAP server unreachable; doing failover..."));
    EXPECT_EQ(f.session.logonHost, "localhost");
  }
  {
    // The first server takes the connection and never answers: its time-out decides.
    SilentServer silent;
    Fixture f(plainServer("1_127.0.0.1", silent.port, "timeout=0x1\n") +
              plainServer("2_localhost", d.port(), ""));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(f.verify("grace", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(f.lines->has("LDAP server unreachable; doing failover..."));
    // The time-out is one second. The lower bound, with a little slack, shows that it was really
    // waited for; the upper bound shows that the server's own time-out ended the wait and not the
    // 20 seconds of the whole request.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
  }
  {
    // Both unreachable: code 1 with the server-down result.
    Fixture f(plainServer("1_127.0.0.1", test::freeTcpPort()) + plainServer("2_127.0.0.1", test::freeTcpPort()));
    const CLDAPReturn r = f.verify("grace", Slapd::kUserPassword);
    EXPECT_EQ(r.code, CLDAPReturnCode::ERROR);
    // 0x51 is 81, the code for a server that is down. With no server left to try, the result of
    // the failed connection is what the caller gets.
    EXPECT_EQ(r.ldapResult, 0x51);
    EXPECT_TRUE(f.lines->has("----- LDAP DONE -----"));
  }
}

TEST(APXLDAPVerify, FailoverOnUserNotFoundOnlyWhenSet) {
  Slapd& d = Slapd::shared();
  // The search base is the branch of the groups, where no user entry lies, so the first server
  // answers properly but finds nobody. That is a different case from a server that does not
  // answer, and only failoverOnUserNotFound makes it go on to the next one.
  const std::string missingBase = "searchForUser=0x1\nbaseDN=\"ou=groups,dc=example,dc=com\"\n" + sysUser();
  for (bool failover : {false, true}) {
    // The first section is built with server() because plainServer() already writes a baseDN, and
    // the key would then stand there twice.
    Fixture f(server("1_127.0.0.1", "port=" + std::to_string(d.port()) + "\n" + missingBase +
                                        (failover ? "failoverOnUserNotFound=0x1\n" : "")) +
              plainServer("2_localhost", d.port(), "searchForUser=0x1\n" + sysUser()));
    const CLDAPReturn r = f.verify("grace", Slapd::kUserPassword);
    EXPECT_EQ(r.code, failover ? CLDAPReturnCode::SUCCESS : CLDAPReturnCode::NO_SUCH_OBJECT) << failover;
    EXPECT_EQ(f.lines->has("LDAP Server: 'localhost'"), failover);
  }
}

TEST(APXLDAPVerify, NoServersAndNoAuthenticateBit) {
  Fixture f("");
  CLDAPReturn r = f.verify("grace", "x");
  EXPECT_EQ(r.code, CLDAPReturnCode::ERROR);
  EXPECT_TRUE(f.lines->has(": No LDAP servers are available!"));
  Fixture g(plainServer("127.0.0.1", Slapd::shared().port()));
  // An assignment and not |=, so the AUTHENTICATE bit set by the fixture is gone. The request is
  // refused although the server and the password are good.
  g.session.ldapAction = LDAP_ACTION::USER_INFO;
  r = g.verify("grace", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::ERROR);
  EXPECT_TRUE(g.lines->has(": LDAP_ACTION_AUTHENTICATE must be specified"));
}

TEST(APXLDAPVerify, PasswordAttributesNeverReadEvenWhenAsked) {
  Slapd& d = Slapd::shared();
  Fixture f(plainServer("127.0.0.1", d.port(), ""));
  f.session.authUser = "grace";
  // The session is filled by hand because verify() would replace this list. The asterisk asks for
  // all user attributes, so a password could come back without being named: dropping userPassword
  // from the request alone would not be enough, and the answer is checked too.
  f.session.userAttributesRequest = {"userPassword", "*", "mail"};
  f.session.authPassword = f.session.authPasswordWithoutOTP = Slapd::kUserPassword;
  const APXConfig& c = *f.cfgs.at(APXConfig::kDefaultProfile);
  APXLDAPVerify v(c, c, f.session, f.log);
  v.userAuthenticate(TTLTimer(20000));
  ASSERT_EQ(v.getLDAPReturnCode().code, CLDAPReturnCode::SUCCESS);
  EXPECT_THAT(f.session.userAttributesResponse, Contains("mail=grace@example.com"));
  for (const auto& e : f.session.userAttributesResponse)
    EXPECT_FALSE(StringHelper::toLower(e).starts_with("userpassword")) << e;
  EXPECT_TRUE(f.lines->has("Attribute 'userPassword' holds passwords and is not read"));
}

// The value is compared exactly, case included: true is refused and TRUE is let in. The refusal
// uses the code of an unknown user although the password is right, so the log line is what tells
// the two apart.
TEST(APXLDAPVerify, LoginAllowMode) {
  Slapd& d = Slapd::shared();
  Fixture f(plainServer("127.0.0.1", d.port(), ""));
  f.vars->addVar("__LOGIN_ALLOW_MODE__", "1", Src::Proxy);
  f.vars->addVar("__LOGIN_ALLOW__", "true", Src::Proxy);
  EXPECT_EQ(f.verify("grace", Slapd::kUserPassword).code, CLDAPReturnCode::NO_SUCH_OBJECT);
  EXPECT_TRUE(f.lines->has("__LOGIN_ALLOW__ != TRUE"));
  f.vars->addVar("__LOGIN_ALLOW__", "TRUE", Src::Proxy);
  EXPECT_EQ(f.verify("grace", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

TEST(APXLDAPVerify, AFailedGroupReadFailsTheLogon) {
  Slapd& d = Slapd::shared();
  // The base does not exist, so the directory answers the group search with 32. The user's bind
  // has been accepted by then, which is why the log still shows a SUCCESS for the bind next to the
  // ERROR of the request.
  Fixture f(plainServer("127.0.0.1", d.port(), "groupQueryBase=\"ou=missing,dc=example,dc=com\"\n"));
  const CLDAPReturn r = f.verify("alice", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::ERROR) << "never a success with missing groups";
  EXPECT_EQ(r.ldapResult, 32);
  // The client sees the message alone, without the program's type names.
  EXPECT_THAT(r.message, ::testing::StartsWith("Group query failed: ")) << r.message;
  EXPECT_THAT(r.message, Not(HasSubstr("::"))) << r.message;
  EXPECT_TRUE(f.lines->has("asx::LDAPError: Group query failed: ")) << "the log keeps the full text";
  EXPECT_TRUE(f.lines->has("Bind result: SUCCESS"));
  EXPECT_TRUE(f.lines->has("----- LDAP DONE -----"));
  EXPECT_TRUE(f.vars->getMultiValueVariable("__user__", Src::Proxy).empty()) << "BeforeSync did not run";
  // A search that finds no group is no error.
  Fixture g(plainServer("127.0.0.1", d.port(), "groupQueryBase=\"ou=people,dc=example,dc=com\"\n"));
  EXPECT_EQ(g.verify("alice", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
}

TEST(APXLDAPVerify, GroupAndAttributeReadsAsTheSystemUser) {
  Slapd& d = Slapd::shared();
  Fixture f(plainServer("127.0.0.1", d.port(), "useSystemUserForGroupAndAttributeQueries=0x1\n" + sysUser()));
  ASSERT_EQ(f.verify("alice", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
  EXPECT_THAT(f.ldapUser("__GROUP__"), IsSupersetOf({"admins", "staff"}));
  // A wrong system password fails the reads, and so the logon.
  Fixture g(plainServer("127.0.0.1", d.port(),
                        std::string("useSystemUserForGroupAndAttributeQueries=0x1\nsystemUserDN=\"") +
                            Slapd::kAdminDn + "\"\nsystemUserPassword=\"bad\"\n"));
  const CLDAPReturn r = g.verify("alice", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::ERROR);
  // This 49 belongs to the system user's bind and not to alice's. The code above is therefore
  // ERROR and not WRONG_PWD, which would tell the client that its own password was wrong.
  EXPECT_EQ(r.ldapResult, 49);
}

TEST(APXLDAPVerify, PasswordChange) {
  Slapd d;  // changes the directory
  Fixture f(plainServer("127.0.0.1", d.port()));
  f.session.ldapAction |= LDAP_ACTION::PWD_CHG;
  f.session.authNewPassword = "N3w-Passw0rd!";
  CLDAPReturn r = f.verify("grace", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::SUCCESS) << r.toString();
  EXPECT_TRUE(f.lines->has("Password changed successfully!"));
  // After the change the variable holds the new password, so whatever uses it later in the session
  // works with the one the directory now accepts.
  EXPECT_EQ(f.vars->getSingleValueVariable("__password__"), "N3w-Passw0rd!");
  // A new fixture brings a new session and a new pool, so the following binds depend on what the
  // directory stores and on nothing left from the change.
  Fixture g(plainServer("127.0.0.1", d.port()));
  EXPECT_EQ(g.verify("grace", Slapd::kUserPassword).code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_EQ(g.verify("grace", "N3w-Passw0rd!").code, CLDAPReturnCode::SUCCESS);
  // The old value goes out with the change: the server removes exactly that one.
  g.session.ldapAction |= LDAP_ACTION::PWD_CHG;
  g.session.authNewPassword = "Other-Passw0rd!";
  r = g.verify("grace", "N3w-Passw0rd!");
  EXPECT_EQ(r.code, CLDAPReturnCode::SUCCESS) << r.toString();
  Fixture h(plainServer("127.0.0.1", d.port()));
  // userPassword can hold several values. If the second change had only added one, the password
  // before it would still be accepted here.
  EXPECT_EQ(h.verify("grace", "N3w-Passw0rd!").code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_EQ(h.verify("grace", "Other-Passw0rd!").code, CLDAPReturnCode::SUCCESS);
}

TEST(APXLDAPVerify, PasswordChangeInReadOnlyModeSendsNothing) {
  Slapd& d = Slapd::shared();
  // The shared directory can be used although a password change is asked for, because the
  // read-only key stops the request before anything is written. The last logon of the test, with
  // the old password, proves that.
  Fixture f(plainServer("127.0.0.1", d.port()) + "\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy]\n\n"
                                                 "ldapReadOnlyMode=0x1\n");
  f.session.ldapAction |= LDAP_ACTION::PWD_CHG;
  f.session.authNewPassword = "N3w-Passw0rd!";
  const CLDAPReturn r = f.verify("grace", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::IETF_ERROR_NO_MOD);
  EXPECT_TRUE(f.lines->has(": Password change failed: This function is not available in LDAP read only mode!"));
  Fixture g(plainServer("127.0.0.1", d.port()));
  EXPECT_EQ(g.verify("grace", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS) << "the password stayed";
}

// On a password-policy server the user bind itself carries the control: its
// answer decides, warnings are good logons that go the whole road.
TEST(APXLDAPVerify, PasswordPolicyOnTheUserBind) {
  Slapd d;  // grace logons change
  const std::string policy = "serverType=0x3\nenableIETFPwdPolicy=0x1\n";
  Fixture f(plainServer("127.0.0.1", d.port(), policy));
  CLDAPReturn r = f.verify("frank", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::IETF_WARN_EXPIRE) << r.toString();
  // The value of an expiry warning is a time in seconds, so this asks for more than 9 days, or
  // 777600. For the grace warning further down, the same field holds a number of logons instead.
  EXPECT_GT(r.policyValue, 9 * 86400);
  EXPECT_TRUE(f.lines->has("Bind result: IETF_WARN_EXPIRE (0x20)"));
  EXPECT_EQ(f.ldapUser("cn"), std::vector<std::string>{"frank"}) << "the road went on";
  EXPECT_TRUE(f.lines->has("----- LDAP DONE -----"));
  Fixture b(plainServer("127.0.0.1", d.port(), policy));  // a session per user, as in the service
  r = b.verify("bob", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::IETF_WARN_GRACE);
  EXPECT_EQ(r.policyValue, 1);

  Fixture e(plainServer("127.0.0.1", d.port(), policy));
  r = e.verify("carol", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::IETF_ERROR_EXPIRED);
  // The plain LDAP result is the same 49 as for a wrong password. The answer of the policy control
  // says more and decides the code, as carol's expired password and grace's wrong one show.
  EXPECT_EQ(r.ldapResult, 49);
  EXPECT_TRUE(e.lines->has("PwdPolicy: IETF_ERROR_EXPIRED (0x30)"));
  EXPECT_FALSE(e.lines->has("Bind result: ")) << "a refused bind ends the road";
  Fixture w(plainServer("127.0.0.1", d.port(), policy));
  EXPECT_EQ(w.verify("grace", "wrong").code, CLDAPReturnCode::WRONG_PWD);
  // The bound but reset account: refused, unless the request changes the password.
  Fixture m(plainServer("127.0.0.1", d.port(), policy));
  EXPECT_EQ(m.verify("dave", Slapd::kUserPassword).code, CLDAPReturnCode::IETF_ERROR_CHG_RESET);
  EXPECT_TRUE(m.lines->has("Bind result: IETF_ERROR_CHG_RESET (0x32)"));
  // The fixture's session is used again with one more bit set. dave's bind is accepted by the
  // directory but marked as reset, so unlike carol he gets past the bind, and a request that
  // brings a new password may go on to store it.
  m.session.ldapAction |= LDAP_ACTION::PWD_CHG;
  m.session.authNewPassword = "N3w-Passw0rd!";
  r = m.verify("dave", Slapd::kUserPassword);
  EXPECT_EQ(r.code, CLDAPReturnCode::SUCCESS) << r.toString();
  Fixture n(plainServer("127.0.0.1", d.port(), policy));
  EXPECT_EQ(n.verify("dave", "N3w-Passw0rd!").code, CLDAPReturnCode::SUCCESS);

  // Without the policy keys the same accounts show no policy state.
  Fixture p(plainServer("127.0.0.1", d.port()));
  EXPECT_EQ(p.verify("frank", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
  EXPECT_FALSE(p.lines->has("PwdPolicy: "));
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

TEST(APXLDAPVerifyHelpers, EveryPasswordAttributeName) {
  APXConfigLDAP s;
  s.userPasswordAttribute = "myPwd";
  // Attributes that hold passwords or their hashes, in every spelling.
  const char* holding[] = {"userPassword", "unicodePwd",      "authPassword",            "sambaNTPassword",
                           "sambaLMPassword", "ntPwdHistory", "lmPwdHistory",            "supplementalCredentials",
                           "dBCSPwd",       "pwdHistory",     "sambaPasswordHistory",    "myPwd"};
  // A copy of type std::string, since the array holds plain character pointers and the last check
  // joins a suffix with +.
  for (const std::string name : holding) {
    EXPECT_TRUE(APXLDAPVerify::isPasswordAttribute(name, s)) << name;
    EXPECT_TRUE(APXLDAPVerify::isPasswordAttribute(StringHelper::toUpper(name), s)) << name;
    EXPECT_TRUE(APXLDAPVerify::isPasswordAttribute(StringHelper::toLower(name), s)) << name;
    EXPECT_TRUE(APXLDAPVerify::isPasswordAttribute(name + ";binary", s)) << name;
  }
  // Only a whole name counts, compared up to the first semicolon. userPasswordHint and myPwdOld
  // merely begin like a password attribute, and ;userPassword has an empty name in front of its
  // option.
  for (const char* name : {"passwordHint", "pwdChangedTime", "userPasswordHint", "authPasswordX", "mail", "cn", "",
                           "myPwdOld", ";userPassword"})
    EXPECT_FALSE(APXLDAPVerify::isPasswordAttribute(name, s)) << name;
  APXConfigLDAP none;
  EXPECT_FALSE(APXLDAPVerify::isPasswordAttribute("myPwd", none)) << "only the configured name is added";
  EXPECT_FALSE(APXLDAPVerify::isPasswordAttribute("", none)) << "an empty setting names nothing";
}

TEST(APXLDAPVerify, MemberOfAloneNamesTheGroup) {
  Slapd& d = Slapd::shared();
  // ivan's memberOf names cn=contractors, which no member search can find.
  Fixture attr(plainServer("127.0.0.1", d.port(), "groupTypes=0x10\n"));
  ASSERT_EQ(attr.verify("ivan", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
  EXPECT_THAT(attr.ldapUser("__GROUP__"), Contains("contractors"));
  EXPECT_THAT(attr.ldapUser("__GROUPDN__"), Contains(HasSubstr("contractors")));
  Fixture search(plainServer("127.0.0.1", d.port(), "groupTypes=0x7\n"));
  ASSERT_EQ(search.verify("ivan", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
  EXPECT_THAT(search.ldapUser("__GROUP__"), Not(Contains("contractors"))) << "without the memberOf bit";
  // alice by memberOf alone: the groupOfNames groups, not the kinds only member searches find.
  Fixture alice(plainServer("127.0.0.1", d.port(), "groupTypes=0x10\n"));
  ASSERT_EQ(alice.verify("alice", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
  EXPECT_THAT(alice.ldapUser("__GROUP__"), IsSupersetOf({"admins", "staff"}));
  EXPECT_THAT(alice.ldapUser("__GROUP__"), Not(Contains("auditors")));
  EXPECT_THAT(alice.ldapUser("__GROUP__"), Not(Contains("unix")));
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

// Directory connections kept between requests: same verdicts, fewer connections.
TEST(APXLDAPVerifyPool, RequestsShareConnectionsAndKeepTheirVerdicts) {
  Slapd& d = Slapd::shared();
  Fixture f(plainServer("127.0.0.1", d.port(), "searchForUser=0x1\n" + sysUser()));
  // Failures stand between the good logons on purpose of the count: nobody ends at the search and
  // the wrong password at the bind. If either cost its connection, the pool would have opened more
  // than two by the end.
  const std::pair<const char*, CLDAPReturnCode> logons[] = {
      {"alice", CLDAPReturnCode::SUCCESS}, {"grace", CLDAPReturnCode::SUCCESS},
      {"nobody", CLDAPReturnCode::NO_SUCH_OBJECT}, {"henry", CLDAPReturnCode::SUCCESS},
      {"alice", CLDAPReturnCode::SUCCESS}};
  for (const auto& [user, code] : logons) {
    EXPECT_EQ(f.logon(user, Slapd::kUserPassword).code, code) << user;
    if (code == CLDAPReturnCode::SUCCESS) {
      EXPECT_EQ(f.session.logonUserDN, Slapd::userDn(user));
      EXPECT_EQ(f.uids(), std::vector<std::string>{user});
    }
  }
  EXPECT_EQ(f.logon("grace", "wrong").code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_EQ(f.pool->opened(), 2u) << "one system-user and one bind connection served every request";
}

// dave's bind leaves the connection bound with the reset restriction, under
// which the directory refuses every read: the next user's reads over that
// connection only work after that user's own bind.
TEST(APXLDAPVerifyPool, AUsersBindServesNoOtherRequest) {
  Slapd d;  // policy state
  Fixture f(plainServer("127.0.0.1", d.port(), "serverType=0x3\nenableIETFPwdPolicy=0x1\n"));
  // The order of requests is dave, alice, dave, grace. No system user is configured, so a user's
  // bind and reads share one connection, and each later user gets it right after dave's restricted
  // bind.
  for (const char* next : {"alice", "grace"}) {
    EXPECT_EQ(f.logon("dave", Slapd::kUserPassword).code, CLDAPReturnCode::IETF_ERROR_CHG_RESET);
    const CLDAPReturn r = f.logon(next, Slapd::kUserPassword);
    EXPECT_EQ(r.code, CLDAPReturnCode::SUCCESS) << next << ": " << r.toString();
    EXPECT_EQ(f.session.logonUserDN, Slapd::userDn(next));
    EXPECT_EQ(f.uids(), std::vector<std::string>{next}) << "read as " << next;
  }
  EXPECT_EQ(f.pool->opened(), 1u) << "every request went over the one kept connection";
}

TEST(APXLDAPVerifyPool, ConcurrentRequestsEachSeeTheirOwnUser) {
  Slapd& d = Slapd::shared();
  // Only the pool is shared between the threads. The session, the variables and the recorder
  // belong to one request at a time, so every thread has a fixture of its own.
  const auto pool = std::make_shared<LDAPConnectionPool>();
  const char* users[] = {"alice", "grace", "henry"};
  constexpr int kThreads = 6;
  std::vector<std::unique_ptr<Fixture>> fixtures;
  // The fixtures are built one after the other before any thread starts, because each sets an
  // environment variable of the whole process. Odd threads search as the system user and even ones
  // build the DN, so both uses of the pool meet.
  for (int t = 0; t < kThreads; ++t) {
    const std::string extra = t % 2 ? "searchForUser=0x1\n" + sysUser() : "";
    fixtures.push_back(std::make_unique<Fixture>(plainServer("127.0.0.1", d.port(), extra)));
    fixtures.back()->pool = pool;
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Fixture& f = *fixtures[t];
      for (int i = 0; i < 20; ++i) {
        // Threads next to each other take different users in the same round: in round 0 thread 0
        // takes alice, thread 1 grace and thread 2 henry. A connection handed over with the wrong
        // identity would show up in the DN or in the uid values read.
        const std::string user = users[(t + i) % 3];
            const CLDAPReturn r = f.logon(user, Slapd::kUserPassword);
        if (r.code != CLDAPReturnCode::SUCCESS || f.session.logonUserDN != Slapd::userDn(user) ||
            f.uids() != std::vector<std::string>{user})
          ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // A request holds at most two connections at a time, one for the system user and one for the
  // user. Six threads can thus need 12 at once, and more would mean that connections were opened
  // while others lay idle.
  EXPECT_LE(pool->opened(), static_cast<uint64_t>(2 * kThreads));
  while (!fixtures.empty()) fixtures.pop_back();  // the settings' folders in reverse order
}

TEST(APXLDAPVerifyPool, ARestartedDirectoryServesTheNextRequest) {
  Slapd d;
  for (const std::string& extra : {std::string(), "searchForUser=0x1\n" + sysUser()}) {
    Fixture f(plainServer("127.0.0.1", d.port(), extra));
    ASSERT_EQ(f.logon("alice", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
    // One connection when the DN is built, two when the system user searches first. After the
    // restart each of them is dead and must be replaced exactly once, hence twice the number at
    // the end.
    const uint64_t before = f.pool->opened();
    d.restart();
    const CLDAPReturn r = f.logon("grace", Slapd::kUserPassword);
    EXPECT_EQ(r.code, CLDAPReturnCode::SUCCESS) << r.toString();
    EXPECT_EQ(f.session.logonUserDN, Slapd::userDn("grace"));
    EXPECT_FALSE(f.lines->has("unreachable"));
    EXPECT_FALSE(f.lines->has("SystemUser bind failed"));
    EXPECT_EQ(f.pool->opened(), 2 * before) << "new connections";
  }
}

TEST(APXLDAPVerifyPool, FailoverFromAStoppedDirectory) {
  Slapd& second = Slapd::shared();
  struct Case {
    const char* name;
    std::string keys;
    // The line that reports the failure depends on who meets the stopped server first. The system
    // user's failed bind leads to the next server here because nobody answered, whereas a rejected
    // system password stops the request.
    const char* line;
  } cases[] = {
      {"user bind", "", "LDAP server unreachable; doing failover..."},
      {"system user", "searchForUser=0x1\n" + sysUser(), "SystemUser bind failed: "},
  };
  for (const auto& c : cases) {
    Slapd first;
    Fixture f(plainServer("1_127.0.0.1", first.port(), c.keys) + plainServer("2_localhost", second.port(), c.keys));
    ASSERT_EQ(f.logon("alice", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS) << c.name;
    EXPECT_EQ(f.session.logonHost, "127.0.0.1");
    // The pool still holds connections to the first server when it stops. The next logon must find
    // them dead and then fail to open new ones before it moves on.
    first.stop();
    EXPECT_EQ(f.logon("grace", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS) << c.name;
    EXPECT_EQ(f.session.logonHost, "localhost") << c.name;
    EXPECT_TRUE(f.lines->has(c.line)) << c.name;
  }
}

// The system user binds once per bind age on a kept connection, not once a
// request, both for the search before the user's bind and for the reads
// after it; every user binds for every logon; the log is as before.
TEST(APXLDAPVerifyPool, TheSystemUserBindsOncePerBindAge) {
  // Set before either Slapd of the loop is started, because the bind lines counted below come from
  // the log of that process.
  test::ScopedEnv stats("SLAPD_STATS", "1");
  struct Case {
    const char* name;
    const char* keys;
    size_t systemUserLines;  // "Connecting to LDAP as SystemUser: " for the four logons
  } cases[] = {
      {"search before the bind", "searchForUser=0x1\n", 4},
      {"reads after the bind", "useSystemUserForGroupAndAttributeQueries=0x1\n", 0},
  };
  for (const auto& c : cases) {
    Slapd d;
    // The start itself binds as the same account, so the count before the first logon is kept as
    // the base and only the binds added to it are judged.
    const int started = d.loggedLines(Slapd::bindLine(Slapd::kAdminDn));  // the directory's own start
    Fixture f(plainServer("127.0.0.1", d.port(), c.keys + sysUser()));
    const char* users[] = {"alice", "grace", "alice"};
    for (const char* user : users) {
      const CLDAPReturn r = f.logon(user, Slapd::kUserPassword);
      EXPECT_EQ(r.code, CLDAPReturnCode::SUCCESS) << c.name << ", " << user << ": " << r.toString();
      EXPECT_EQ(f.uids(), std::vector<std::string>{user}) << c.name;
    }
    EXPECT_THAT(f.ldapUser("__GROUP__"), IsSupersetOf({"admins", "staff"})) << c.name;
    EXPECT_EQ(f.logon("grace", "wrong").code, CLDAPReturnCode::WRONG_PWD) << c.name;
    // Four logons, three good and one with a wrong password, cost one bind of the system user.
    // alice binds twice, and grace twice as well, because her rejected attempt reaches the
    // directory too.
    EXPECT_EQ(d.loggedLines(Slapd::bindLine(Slapd::kAdminDn)), started + 1) << c.name;
    EXPECT_EQ(d.loggedLines(Slapd::bindLine(Slapd::userDn("alice"))), 2) << c.name;
    EXPECT_EQ(d.loggedLines(Slapd::bindLine(Slapd::userDn("grace"))), 2) << c.name;
    // The line is logged for each search before the bind, whether or not a bind is sent, so it
    // comes four times for one real bind. Its number tells nothing about the traffic.
    EXPECT_EQ(f.lines->count("Connecting to LDAP as SystemUser: "), c.systemUserLines) << c.name;

    // A new pool with a bind age of 300 ms. The two logons of a round share one bind, and the
    // pause of 350 ms makes the next round bind again: two rounds add two to the one from before,
    // which gives started + 3.
    f.pool = std::make_shared<LDAPConnectionPool>(LDAPConnectionPool::kIdleTimeout, 300ms);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(f.logon("henry", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS) << c.name;
      EXPECT_EQ(f.logon("henry", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS) << c.name;
      std::this_thread::sleep_for(350ms);
    }
    EXPECT_EQ(d.loggedLines(Slapd::bindLine(Slapd::kAdminDn)), started + 3)
        << c.name << ": one bind per pool and bind age";
  }
}

// A TCP relay to a directory that can make the next connection that sends
// anything lose its directory unseen: cut (closed) or frozen (no answer).
class Relay {
 public:
  enum class Next { Pass, Cut, Freeze };
  explicit Relay(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the listener is open and the port is known, because run() uses the
    // listener at once.
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    // The thread looks at the flag after each poll, so it ends after about 20 ms at the latest
    // when nothing moves. The sockets are closed only after the join, as the thread works on them
    // without a lock.
    stop_ = true;
    thread_.join();
    for (const Pair& p : pairs_) {
      ::close(p.client);
      ::close(p.server);
    }
    ::close(listener_);
  }
  int port() const { return port_; }
  // Applies to the connection that sends after skip more sends have passed.
  void next(Next n, int skip = 0) {
    // The count must be stored before the action. The relay thread reads skip_ only once it sees
    // an action other than Pass, so in the reverse order it could strike with the count left over
    // from the last call.
    skip_ = skip;
    next_ = n;
  }

 private:
  // A frozen pair stays open, but what either side sends is read and dropped. A dead one is only
  // marked and is closed at the end of the round.
  struct Pair {
    int client, server;
    bool frozen = false, dead = false;
  };
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void run() {
    while (!stop_) {
      // The list is built anew in each round: the listener is entry 0, and pair i has its client
      // at 1 + 2i and its server at 2 + 2i. The pairs must not be added to or removed until the
      // entries have been worked through.
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        for (int side = 0; side < 2; ++side) {
          // For pair 1 and side 1 this looks at entry 4, the server of the second pair. Hang-ups
          // and errors are let through as well, since the read that follows then returns 0 or less
          // and so marks the pair dead.
          if (p.dead || !(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[16384];
          const ssize_t n = ::read(side == 0 ? p.client : p.server, buf, sizeof buf);
          Next what = Next::Pass;
          // Only data from a client counts, and skip_ goes down only while an action is waiting.
          // With a skip of 1 the first send finds 1 and passes, the second finds 0 and is struck.
          // The exchange puts Pass back in the same step, so one call of next() strikes one
          // connection.
          if (n > 0 && side == 0 && !p.frozen && next_ != Next::Pass && skip_-- <= 0) what = next_.exchange(Next::Pass);
          if (what == Next::Freeze) p.frozen = true;
          // On a cut, the bytes just read are not passed on, so the directory does not see the
          // request and the client sees the connection close without an answer.
          if (n <= 0 || what == Next::Cut) p.dead = true;
          else if (!p.frozen) (void)::write(side == 0 ? p.server : p.client, buf, static_cast<size_t>(n));
        }
      }
      // Closing waits until all entries are done, because erasing a pair earlier would shift the
      // indexes that tie the pairs to the poll list.
      for (auto it = pairs_.begin(); it != pairs_.end();) {
        if (!it->dead) {
          ++it;
          continue;
        }
        ::close(it->client);
        ::close(it->server);
        it = pairs_.erase(it);
      }
      // New connections are taken in last for the same reason, and join the poll list in the next
      // round. If the directory cannot be reached, the client is closed at once, which it sees as
      // a lost server.
      if (fds[0].revents & POLLIN) {
        const int c = ::accept(listener_, nullptr, nullptr);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(target_);
        if (c >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs_.push_back({c, s});
        } else {
          if (c >= 0) ::close(c);
          ::close(s);
        }
      }
    }
  }
  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Next> next_{Next::Pass};
  std::atomic<int> skip_{0};
  std::vector<Pair> pairs_;  // the relay thread's alone
  std::thread thread_;
};

// The directory goes away unseen between two requests while the kept
// System connection goes on as the system user: a lost connection is bound
// afresh once, a silent one fails over as a silent bind does.
TEST(APXLDAPVerifyPool, AKeptSystemConnectionThatLostItsDirectory) {
  Slapd& second = Slapd::shared();
  Slapd d;
  Relay relay(d.port());
  const std::string keys = "searchForUser=0x1\ntimeout=0x1\n" + sysUser();
  struct Case {
    const char* name;
    Relay::Next next;
    const char* host;   // that logs the user on
    // A cut connection is replaced by one new system connection, and the kept bind connection to
    // the same server is still good. After a silent one the logon moves to the second server,
    // where both a system and a bind connection are new.
    uint64_t opened;    // connections made for the second logon
    bool bindFailed;    // "SystemUser bind failed" logged
  } cases[] = {
      {"cut", Relay::Next::Cut, "127.0.0.1", 1, false},
      {"silent", Relay::Next::Freeze, "localhost", 2, true},
  };
  for (const auto& c : cases) {
    Fixture f(plainServer("1_127.0.0.1", relay.port(), keys) + plainServer("2_localhost", second.port(), keys));
    ASSERT_EQ(f.logon("alice", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS) << c.name;
    const uint64_t before = f.pool->opened();
    // With no skip, the first send of the next logon is struck. That is the system user's search
    // over the kept connection, as no new bind is due yet.
    relay.next(c.next);
    const CLDAPReturn r = f.logon("grace", Slapd::kUserPassword);
    EXPECT_EQ(r.code, CLDAPReturnCode::SUCCESS) << c.name << ": " << r.toString();
    EXPECT_EQ(f.session.logonHost, c.host) << c.name;
    EXPECT_EQ(f.uids(), std::vector<std::string>{"grace"}) << c.name;
    EXPECT_EQ(f.pool->opened() - before, c.opened) << c.name;
    EXPECT_EQ(f.lines->has("SystemUser bind failed: "), c.bindFailed) << c.name;
  }
}

// The same for the reads after the user's bind: the kept System connection
// goes on as the system user and is found lost (cut) or silent at the
// attribute read. A lost one is bound afresh once and the logon goes on; a
// silent one fails the logon as a silent read did before.
TEST(APXLDAPVerifyPool, AKeptSystemConnectionLostBeforeTheReadsAfterTheBind) {
  Slapd d;
  Relay relay(d.port());
  struct Case {
    const char* name;
    Relay::Next next;
    CLDAPReturnCode code;
    // The lost connection is opened again once. The silent one is not tried a second time after
    // its time-out, so the logon fails without a single new connection.
    uint64_t opened;  // connections made for the second logon
  } cases[] = {
      {"cut", Relay::Next::Cut, CLDAPReturnCode::SUCCESS, 1},
      {"silent", Relay::Next::Freeze, CLDAPReturnCode::ERROR, 0},
  };
  for (const auto& c : cases) {
    Fixture f(plainServer("127.0.0.1", relay.port(),
                          "useSystemUserForGroupAndAttributeQueries=0x1\ntimeout=0x1\n" + sysUser()));
    ASSERT_EQ(f.logon("alice", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS) << c.name;
    const uint64_t before = f.pool->opened();
    relay.next(c.next, 1);  // the user's bind passes, the system user's read meets it
    const CLDAPReturn r = f.logon("grace", Slapd::kUserPassword);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.toString();
    EXPECT_EQ(f.pool->opened() - before, c.opened) << c.name;
    if (c.code == CLDAPReturnCode::SUCCESS) {
      EXPECT_EQ(f.uids(), std::vector<std::string>{"grace"}) << c.name;
      EXPECT_THAT(f.ldapUser("__GROUP__"), IsSupersetOf({"staff"})) << c.name;
    }
  }
}

// The system account's password changes in the directory: once the bind
// age has passed, the logon fails as it fails with a new connection.
TEST(APXLDAPVerifyPool, AChangedSystemPasswordIsNoticedOnceTheBindAgeHasPassed) {
  Slapd d;
  // An ordinary user serves as the system account, so its password can be changed while the
  // administrator keeps working. The second server is the same directory with a good account: had
  // the request moved on, the logon would have succeeded.
  const std::string account = std::string("systemUserDN=\"") + Slapd::userDn("henry") +
                              "\"\nsystemUserPassword=\"" + Slapd::kUserPassword + "\"\n";
  Fixture f(plainServer("127.0.0.1", d.port(), "searchForUser=0x1\n" + account) +
            plainServer("2_localhost", d.port(), "searchForUser=0x1\n" + sysUser()));
  f.pool = std::make_shared<LDAPConnectionPool>(LDAPConnectionPool::kIdleTimeout, 1500ms);
  ASSERT_EQ(f.logon("alice", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS);
  {
    LDAPConnection admin("127.0.0.1", d.port(), false, {});
    admin.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
    admin.modify(Slapd::userDn("henry"), {{LDAPConnection::ModOp::Replace, "userPassword", {"Changed0!"}}}, 5000);
  }
  // This fixture has a pool of its own and so must bind at once with the outdated password. Its
  // result is the measure for the kept connection, which has to give the same code, message and
  // LDAP result.
  Fixture fresh(plainServer("127.0.0.1", d.port(), "searchForUser=0x1\n" + account) +
                plainServer("2_localhost", d.port(), "searchForUser=0x1\n" + sysUser()));
  const CLDAPReturn today = fresh.logon("grace", Slapd::kUserPassword);
  EXPECT_EQ(today.code, CLDAPReturnCode::ERROR);
  // Longer than the bind age of 1500 ms, which began no later than alice's logon. The kept
  // connection is thus due for a new bind, and that bind meets the changed password.
  std::this_thread::sleep_for(1600ms);
  const CLDAPReturn r = f.logon("grace", Slapd::kUserPassword);
  EXPECT_EQ(r.code, today.code) << r.toString();
  EXPECT_EQ(r.message, today.message);
  EXPECT_EQ(r.ldapResult, today.ldapResult);
  EXPECT_EQ(f.lines->count("SystemUser bind failed: "), 1u);
  EXPECT_FALSE(f.lines->has("LDAP Server: 'localhost'")) << "a rejected system user stops, as before";
}

// The directory counts each wrong password once: the kept connections bind
// exactly as often as new ones would.
TEST(APXLDAPVerifyPool, LockoutAfterExactlyTheConfiguredFailures) {
  // A directory of its own, as the failures are counted in the user's entry and the account ends
  // up locked.
  Slapd d;
  Fixture f(plainServer("127.0.0.1", d.port(), "serverType=0x3\nenableIETFPwdPolicy=0x1\n"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(f.logon("mallory", "wrong").code, CLDAPReturnCode::WRONG_PWD) << i;
  // The count is waited for before the right password is sent, because that logon sets it back to
  // 0. The test thus sees that exactly two failures were stored, and the three that follow start
  // from nothing.
  ASSERT_TRUE(waitForPasswordPolicy(d, "mallory", 2, false));
  EXPECT_EQ(f.logon("mallory", Slapd::kUserPassword).code, CLDAPReturnCode::SUCCESS) << "two do not lock";
  ASSERT_TRUE(waitForPasswordPolicy(d, "mallory", 0, false));
  // The third failure is still answered as a wrong password, and the lock shows only at the next
  // attempt, which is refused although its password is right. All seven logons go over the one
  // connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.logon("mallory", "wrong").code, CLDAPReturnCode::WRONG_PWD) << i;
  ASSERT_TRUE(waitForPasswordPolicy(d, "mallory", 3, true)) << "each failure counted once";
  EXPECT_EQ(f.logon("mallory", Slapd::kUserPassword).code, CLDAPReturnCode::IETF_ERROR_ACC_LOCKED);
  EXPECT_EQ(f.pool->opened(), 1u);
}

}  // namespace
}  // namespace asx
