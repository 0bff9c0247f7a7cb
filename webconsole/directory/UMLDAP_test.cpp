/*
 * Runs UMLDAP against real slapd processes and checks how it lists users and groups, writes
 * account values and member lists, reconnects and reports errors. The fixture shares one slapd
 * across the suite, while tests that restart the server or write values and members to it start
 * their own and change only the port. Changes and read-backs go through the LDAP command-line
 * tools, so a write is confirmed without UMLDAP reading its own result. The closing tests need no
 * server: they compare cleanDN with fixed cases and a slower reference, and check that unusable
 * settings raise an error.
 */
#include "webconsole/directory/UMLDAP.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "common/util/UnicodeCase.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/SilentListener.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestSupport.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {
namespace {

using test::Slapd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A computer among the people, and a person without a login name.
const char* const kSchema =
    "objectclass ( 1.3.6.1.4.1.59999.2.1 NAME 'computer' SUP top AUXILIARY )";

// Both entries have objectClass person, so the search filter (objectclass=person) matches pc1 as
// well; it has to be left out because of its second class. The blank line after each entry is what
// separates records in LDIF.
std::string extraEntries() {
  return "dn: cn=pc1,ou=people,dc=example,dc=com\nobjectClass: person\nobjectClass: computer\ncn: pc1\nsn: pc1\n\n"
         "dn: cn=No Login,ou=people,dc=example,dc=com\nobjectClass: person\ncn: No Login\nsn: Login\n\n";
}

// Binds as the administrator, so access rules do not get in the way of preparing or checking a
// test. Input, when there is some, reaches the tool as a file named by -f; without input no -f is
// passed.
test::RunResult ldap(const std::string& tool, const Slapd& d, const std::vector<std::string>& args,
                     const std::string& input = "") {
  std::vector<std::string> argv = {tool, "-x", "-H", d.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword};
  argv.insert(argv.end(), args.begin(), args.end());
  if (input.empty()) return test::run(argv);
  // Stays in scope until run has returned, so the file is there for as long as the tool reads it.
  test::TempDir t;
  test::writeFile(t.file("in.ldif"), input);
  argv.push_back("-f");
  argv.push_back(t.file("in.ldif"));
  return test::run(argv);
}

// The values of attribute in the entry dn, as ldapsearch shows them.
std::vector<std::string> valuesInDirectory(const Slapd& d, const std::string& dn, const std::string& attribute) {
  // Base scope limits the answer to the entry itself, -LLL leaves out comments and the version
  // line, and ldif-wrap=no keeps a long value on one line. The parsing below relies on all three.
  const auto r = ldap("ldapsearch", d, {"-LLL", "-o", "ldif-wrap=no", "-b", dn, "-s", "base", attribute});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> values;
  size_t pos = 0;
  const std::string tag = attribute + ": ";
  // The leading newline ties the match to the start of a line. No value is lost by that, since the
  // first line of the output is the dn. A value shown in Base64 has two colons after the attribute
  // name and is not matched.
  while ((pos = r.out.find("\n" + tag, pos)) != std::string::npos) {
    // Skips the newline and the tag: for "member" that is 8 + 1 = 9 characters. The newline that
    // ends the value is left in place, because the next search needs it to find a value on the
    // following line.
    pos += tag.size() + 1;
    values.push_back(r.out.substr(pos, r.out.find('\n', pos) - pos));
  }
  return values;
}

// Shares one slapd among the tests but gives each test its own log and settings, since googletest
// builds a new fixture object per test. A test may therefore alter settings_ freely, but what it
// writes to the shared directory stays for later tests.
class UMLDAPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::SlapdOptions o;
    o.extraConfig = kSchema;
    slapd_ = new Slapd(o);
    // The entries can only be added once slapd runs with kSchema, because pc1 uses the class
    // defined there.
    const auto r = ldap("ldapadd", *slapd_, {}, extraEntries());
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  UMLDAPTest() {
    // The log takes ownership of the recorder, so the plain pointer is taken before the move. It
    // is valid only as long as log_ holds the recorder.
    auto r = std::make_unique<test::SharedRecorder>();
    lines_ = r.get();
    log_.addTarget(std::move(r));
    settings_.ldapServer = "127.0.0.1";
    settings_.port = static_cast<uint32_t>(slapd_->port());
    settings_.baseDN = Slapd::kBase;
    settings_.systemUserDN = Slapd::kAdminDn;
    settings_.systemUserPassword = Slapd::kAdminPassword;
    // Policy 0 keeps names in the letter case the directory has; the first test tries 1 for upper
    // case and 2 for lower case.
    settings_.authUserNameCasePolicy = 0;
  }

  // The connect made here is the first one that connectionsMade() counts, so tests using this
  // helper start from 1.
  std::unique_ptr<UMLDAP> connected(const DirectorySettings& s) {
    auto um = std::make_unique<UMLDAP>(s, log_);
    um->connect();
    return um;
  }

  // Static because SetUpTestSuite runs before a fixture object exists; the constructor then reads
  // the port from it.
  static Slapd* slapd_;
  LogDispatcher log_;
  test::SharedRecorder* lines_ = nullptr;
  DirectorySettings settings_;
};
Slapd* UMLDAPTest::slapd_ = nullptr;

// Compares the text exactly, so dn must be given in the form cleanDN produces: lower case and no
// blanks beside the separating commas. The result points into users, so it ends with that list,
// and is null when there is no such user.
const UMUser* byDn(const std::vector<UMUser>& users, const std::string& dn) {
  const auto it = std::find_if(users.begin(), users.end(), [&](const UMUser& u) { return u.dn == dn; });
  return it == users.end() ? nullptr : &*it;
}

TEST_F(UMLDAPTest, UsersAndTheirNames) {
  struct Case {
    std::string prefix;
    uint32_t casePolicy;
    std::string alice, noLogin;
  } cases[] = {
      {"uid=", 0, "alice", "No Login"},  // the login name; the cn when there is none
      {"cn=", 0, "alice", "No Login"},   // the sample users' cn is their uid
      {"uid=", 1, "ALICE", "NO LOGIN"},
      {"uid=", 2, "alice", "no login"},
      {"UID=", 0, "alice", "No Login"},
  };
  // The name policy is part of the settings a UMLDAP is built with, so each case gets an object
  // and a connection of its own.
  for (const auto& c : cases) {
    DirectorySettings s = settings_;
    s.userDNPrefix = c.prefix;
    s.authUserNameCasePolicy = c.casePolicy;
    auto um = connected(s);
    const auto users = um->getUsers();
    // Twelve entries match the person filter: the ten sample users, No Login and pc1. Dropping pc1
    // leaves eleven.
    EXPECT_EQ(users.size(), 11u) << "ten sample users and the one without login; the computer is dropped";
    EXPECT_FALSE(byDn(users, "cn=pc1,ou=people,dc=example,dc=com"));
    const UMUser* alice = byDn(users, "uid=alice,ou=people,dc=example,dc=com");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->name, c.alice) << c.prefix << c.casePolicy;
    EXPECT_EQ(alice->uid, "alice");
    EXPECT_EQ(alice->objectGUID, "") << "slapd has no objectGUID";
    EXPECT_TRUE(alice->ama.valid);
    // A user without a stored value still gets a valid, empty attribute with the prefix, which
    // writes back as this text.
    EXPECT_EQ(alice->ama.getWriteBackValue(false), "VAM1:A0:M:");
    // The entry was added as "cn=No Login"; the listed dn is in lower case whatever the name
    // policy is.
    const UMUser* noLogin = byDn(users, "cn=no login,ou=people,dc=example,dc=com");
    ASSERT_TRUE(noLogin);
    EXPECT_EQ(noLogin->name, c.noLogin);
    EXPECT_EQ(noLogin->uid, "");
  }
  // With the cn as name, a cn that differs from the login shows.
  ASSERT_EQ(ldap("ldapmodify", *slapd_, {},
                 "dn: uid=henry,ou=people,dc=example,dc=com\nchangetype: modify\nreplace: cn\ncn: Henry H\n")
                .exitCode,
            0);
  DirectorySettings s = settings_;
  s.userDNPrefix = "cn=";
  // The list is a temporary that lasts until the comparison is done, so the pointer into it may be
  // used here but not kept.
  EXPECT_EQ(byDn(connected(s)->getUsers(), "uid=henry,ou=people,dc=example,dc=com")->name, "Henry H");
  s.userDNPrefix = "uid=";
  EXPECT_EQ(byDn(connected(s)->getUsers(), "uid=henry,ou=people,dc=example,dc=com")->name, "henry");
  EXPECT_TRUE(lines_->has(5, "getUsers Query: (objectclass=person), base: dc=example,dc=com"));
  EXPECT_TRUE(lines_->has(5, "Connecting to LDAP server 127.0.0.1:" + std::to_string(slapd_->port()) +
                                 " as 'cn=admin,dc=example,dc=com'"));
  EXPECT_TRUE(lines_->has(5, "Bind success"));
}

// The targeted search answers as the whole list would, filter characters and all.
TEST_F(UMLDAPTest, HasUserAgreesWithTheUserList) {
  // Gives henry a cn unlike his uid, so that "henry" and "Henry H" each match under one prefix
  // only. The replace gives the same result when repeated, so it does not matter whether another
  // test has already made this change.
  ASSERT_EQ(ldap("ldapmodify", *slapd_, {},
                 "dn: uid=henry,ou=people,dc=example,dc=com\nchangetype: modify\nreplace: cn\ncn: Henry H\n")
                .exitCode,
            0);
  // Besides letter case, the list tries characters with a meaning in search filters. Taken as a
  // wildcard, "*" would match every user, yet no listed user has that name, so hasUser must look
  // for the character itself. The text with parentheses would likewise end the filter term early.
  const std::vector<std::string> names = {"alice", "ALICE", "Alice", "No Login", "no login", "pc1", "henry",
                                          "Henry H", "nobody", "*", "al*ce", "alice)(uid=*", ""};
  for (const char* prefix : {"uid=", "cn="}) {
    DirectorySettings s = settings_;
    s.userDNPrefix = prefix;
    auto um = connected(s);
    const auto users = um->getUsers();
    for (const auto& name : names) {
      // The expected answer comes from the list itself, compared without regard to case, so the
      // two ways of finding a user are held to each other and not to a fixed table.
      const bool listed = std::any_of(users.begin(), users.end(), [&](const UMUser& u) {
        return UnicodeCase::toLower(u.name) == UnicodeCase::toLower(name);
      });
      EXPECT_EQ(um->hasUser(name), listed) << prefix << " '" << name << "'";
    }
  }
  DirectorySettings s = settings_;
  s.userDNPrefix = "cn=";
  auto um = connected(s);
  EXPECT_TRUE(um->hasUser("henry h"));
  EXPECT_FALSE(um->hasUser("henry")) << "the name is the cn here";
  EXPECT_FALSE(um->hasUser("pc1")) << "computers are no users";
}

TEST_F(UMLDAPTest, GroupKindsByGroupTypes) {
  // The types are bits that add up: 7 lists exactly the groups of 1 and of 6 together. Bit 1
  // stands for the groups with member, while 6 covers those with uniqueMember and memberUid.
  struct Case {
    uint32_t types;
    std::vector<std::string> names;
  } cases[] = {
      {7, {"admins", "staff", "allstaff", "staff, ops", "auditors", "unix"}},
      {1, {"admins", "staff", "allstaff", "staff, ops"}},
      {6, {"auditors", "unix"}},
      {0, {}},
      {8, {}},
      {64, {}},  // the Active Directory kind: none in this directory
  };
  for (const auto& c : cases) {
    DirectorySettings s = settings_;
    s.groupTypes = c.types;
    const auto groups = connected(s)->getGroups();
    std::vector<std::string> names;
    for (const auto& g : groups) names.push_back(g.name);
    // Comparing the vectors checks the order of the groups as well as their names.
    EXPECT_EQ(names, c.names) << c.types;
  }
  DirectorySettings s = settings_;
  const auto groups = connected(s)->getGroups();
  // Returns a copy and dereferences the search result directly, so it may only be asked for groups
  // known to be in the list.
  const auto find = [&](const std::string& name) {
    return *std::find_if(groups.begin(), groups.end(), [&](const UMGroup& g) { return g.name == name; });
  };
  const UMGroup staff = find("staff");
  EXPECT_EQ(staff.dn, "cn=staff,ou=groups,dc=example,dc=com");
  EXPECT_EQ(staff.memberAttribute, "member");
  EXPECT_FALSE(staff.isPosixGroup);
  EXPECT_THAT(staff.members, ElementsAre("uid=alice,ou=people,dc=example,dc=com", "uid=bob,ou=people,dc=example,dc=com",
                                         "uid=frank,ou=people,dc=example,dc=com"));
  EXPECT_FALSE(staff.isConfigGroup());
  const UMGroup ops = find("staff, ops");
  // A dn that is already clean must come through cleanDN unchanged, or a second pass would no
  // longer match the first.
  EXPECT_EQ(UMLDAP::cleanDN(ops.dn), ops.dn);
  // Four RDNs (cn, ou, dc, dc) need three separating commas. The comma inside the name must
  // therefore be written as a hex escape; written as a backslash and a comma it would make the
  // count four.
  EXPECT_EQ(std::count(ops.dn.begin(), ops.dn.end(), ','), 3) << ops.dn << ": four RDNs";
  const UMGroup auditors = find("auditors");
  EXPECT_EQ(auditors.memberAttribute, "uniqueMember");
  EXPECT_THAT(auditors.members, ElementsAre("uid=alice,ou=people,dc=example,dc=com"));
  const UMGroup unix = find("unix");
  EXPECT_TRUE(unix.isPosixGroup);
  EXPECT_EQ(unix.memberAttribute, "memberUid");
  // A posix group names its members by login name, not by dn as the other two kinds do.
  EXPECT_THAT(unix.members, ElementsAre("alice", "bob"));
}

TEST_F(UMLDAPTest, RestartedServerCostsOneRetry) {
  // Restarting and stopping the shared slapd would break other tests. The remaining settings still
  // fit, because this server has the same base and administrator.
  Slapd own;
  DirectorySettings s = settings_;
  s.port = static_cast<uint32_t>(own.port());
  auto um = connected(s);
  EXPECT_TRUE(um->connected());
  // Ten and not eleven, since No Login was added to the shared server only.
  EXPECT_EQ(um->getUsers().size(), 10u);
  EXPECT_EQ(um->connectionsMade(), 1);
  own.restart();
  // The connection held by um died with the old process. The request notices this, connects anew
  // and is sent a second time, so the caller sees a full list and no exception.
  EXPECT_EQ(um->getUsers().size(), 10u) << "no failure";
  EXPECT_EQ(um->connectionsMade(), 2) << "one new connection";
  EXPECT_TRUE(um->connected());
  EXPECT_EQ(um->lastError(), "");
  EXPECT_EQ(um->getGroups().size(), 6u);
  EXPECT_EQ(um->connectionsMade(), 2) << "the new connection is kept";

  // A server gone for good: the second send fails too.
  own.stop();
  // Caught by hand and not with EXPECT_THROW, because the kind of failure matters: it must say
  // that the server could not be reached.
  try {
    um->getUsers();
    ADD_FAILURE() << "no failure";
  } catch (const LDAPError& e) {
    EXPECT_TRUE(e.isUnreachable()) << e.what() << ": the reconnection's own failure";
  }
  EXPECT_FALSE(um->connected());
}

TEST_F(UMLDAPTest, NoConnectionYetIsMadeByTheFirstRequest) {
  // The constructor only stores its arguments, including the text that lastError() starts with.
  // The first request makes the connection, and success clears that text.
  UMLDAP um(settings_, log_, "earlier text");
  EXPECT_EQ(um.lastError(), "earlier text");
  EXPECT_EQ(um.getUsers().size(), 11u);
  EXPECT_EQ(um.connectionsMade(), 1);
  EXPECT_TRUE(um.connected());
  EXPECT_EQ(um.lastError(), "");
}

TEST_F(UMLDAPTest, DirectoryErrorsGoStraightUpWithTheirCode) {
  DirectorySettings s = settings_;
  s.systemUserDN = Slapd::userDn("alice");  // may read everyone, write only herself
  s.systemUserPassword = Slapd::kUserPassword;
  s.accountMgmtSource = 2;
  s.accountMgmtAttribute = "description";
  auto um = connected(s);
  // Only the dn is filled in, which is enough for an update with source 2: the dn says which entry
  // to write.
  UMUser grace(s.accountMgmtPrefix);
  grace.dn = "uid=grace,ou=people,dc=example,dc=com";
  try {
    um->updateUserAMA(grace);
    ADD_FAILURE() << "written";
  } catch (const LDAPError& e) {
    // 50 is the LDAP result code for insufficient access rights, and the message below shows the
    // same number in hex: 0x32 = 3 * 16 + 2 = 50.
    EXPECT_EQ(e.number(), 50);
    const auto answer = WebHelper::errorHandler(log_, e, "", um.get());
    EXPECT_EQ(answer.result, "ERROR");
    EXPECT_EQ(answer.errorMessage, "LDAP failed: Insufficient access (0x32)");
    // The handler does more than build an answer: it records the message in um as its last error,
    // and um then counts as not connected.
    EXPECT_FALSE(um->connected());
    EXPECT_EQ(um->lastError(), "LDAP failed: Insufficient access (0x32)");
    // The third argument is a context that is put before the message of an LDAP error.
    const auto signIn = WebHelper::errorHandler(log_, e, "SignIn failed", um.get());
    EXPECT_EQ(signIn.errorMessage, "SignIn failed: LDAP failed: Insufficient access (0x32)");
  }
  EXPECT_EQ(um->connectionsMade(), 1) << "a directory result is no reason to reconnect";
  EXPECT_TRUE(lines_->has(1, "Updating the user failed"));

  UMUser nobody(s.accountMgmtPrefix);
  nobody.dn = "uid=alice,ou=nowhere,dc=example,dc=com";
  try {
    // The handler has just left um marked as not connected, yet no connect() is needed here: the
    // request still reaches the server, which answers 32, no such object.
    um->updateUserAMA(nobody);
    ADD_FAILURE() << "written";
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.number(), 32) << e.what();
  }
  const auto plain = WebHelper::errorHandler(log_, Error("LDAP request failed with ResultCode: Unavailable"), "x",
                                              um.get());
  // An error that is not an LDAPError is reported with "Error: " in front, and the context "x"
  // does not appear.
  EXPECT_EQ(plain.errorMessage, "Error: LDAP request failed with ResultCode: Unavailable");
}

TEST_F(UMLDAPTest, SilentServerFailsTheRequestInTime) {
  test::SilentListener silent;
  DirectorySettings s = settings_;
  s.port = static_cast<uint32_t>(silent.port());
  s.timeoutMs = 800;
  // Built directly, since connected() would already throw here, outside the checks below.
  UMLDAP um(s, log_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(um.connect(), LDAPError);
  EXPECT_THROW(um.getUsers(), LDAPError);
  // The limit is far above the 800 ms timeout, so a slow machine does not fail the test while a
  // request that hangs does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "bounded, never hung";
  EXPECT_FALSE(um.connected());
}

TEST_F(UMLDAPTest, AccountValuesInTheDirectory) {
  // The descriptions written here stay out of the shared directory, where another test expects
  // alice to have none.
  Slapd own;
  DirectorySettings s = settings_;
  s.port = static_cast<uint32_t>(own.port());
  s.accountMgmtSource = 2;
  s.accountMgmtAttribute = "description";
  s.accountMgmtConfigAttribute = "description";
  auto um = connected(s);
  auto users = um->getUsers();
  // A copy, because users is assigned a new list further down and a pointer into the old one would
  // dangle.
  UMUser grace = *byDn(users, "uid=grace,ou=people,dc=example,dc=com");
  grace.ama.asp.value = 1;
  um->updateUserAMA(grace);
  EXPECT_THAT(valuesInDirectory(own, Slapd::userDn("grace"), "description"), ElementsAre("VAM1:A1:M:"));
  users = um->getUsers();
  // The raw text is kept beside the parsed attribute, so both must show the value just written.
  EXPECT_EQ(byDn(users, "uid=grace,ou=people,dc=example,dc=com")->amaValue, "VAM1:A1:M:");
  EXPECT_EQ(byDn(users, "uid=grace,ou=people,dc=example,dc=com")->ama.asp.value, 1);

  // A value that cannot be read gives an empty attribute; the listing goes on.
  ASSERT_EQ(ldap("ldapmodify", own, {},
                 "dn: uid=bob,ou=people,dc=example,dc=com\nchangetype: modify\nreplace: description\n"
                 "description: VAM1:A7:M:\n")
                .exitCode,
            0);
  users = um->getUsers();
  const UMUser* bob = byDn(users, "uid=bob,ou=people,dc=example,dc=com");
  // The raw text stays as it was read, while the parsed attribute falls back to the empty one: A7
  // is not accepted and writes back as A0.
  EXPECT_EQ(bob->amaValue, "VAM1:A7:M:");
  EXPECT_TRUE(bob->ama.valid);
  EXPECT_EQ(bob->ama.getWriteBackValue(false), "VAM1:A0:M:");

  auto groups = um->getGroups();
  auto admins = *std::find_if(groups.begin(), groups.end(), [](const UMGroup& g) { return g.name == "admins"; });
  EXPECT_FALSE(admins.isConfigGroup());
  admins.amca = AccountManagementConfigAttribute("VAM", "VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30");
  um->updateGroupAMCA(admins);
  // Writing fills in what the given text left out: MFARequired=0, MFAUpdate=0 and an empty ASPwd
  // are added, in a fixed order of fields.
  const std::string written = "VAM1:MFAType=totp;MFARequired=0;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;ASPwd=";
  EXPECT_THAT(valuesInDirectory(own, "cn=admins,ou=groups,dc=example,dc=com", "description"), ElementsAre(written));
  groups = um->getGroups();
  admins = *std::find_if(groups.begin(), groups.end(), [](const UMGroup& g) { return g.name == "admins"; });
  // A group counts as a config group once a readable value has been found for it; before the
  // update the same group did not.
  EXPECT_TRUE(admins.isConfigGroup());
  EXPECT_EQ(admins.amca.otpType, "totp");
  // A group value of another prefix, or two values, give no settings.
  ASSERT_EQ(ldap("ldapmodify", own, {},
                 "dn: cn=staff,ou=groups,dc=example,dc=com\nchangetype: modify\nreplace: description\n"
                 "description: XYZ1:MFARequired=3\n\n"
                 "dn: cn=unix,ou=groups,dc=example,dc=com\nchangetype: modify\nreplace: description\n"
                 "description: VAM1:MFARequired=3\ndescription: VAM1:MFARequired=1\n")
                .exitCode,
            0);
  for (const auto& g : um->getGroups()) {
    if (g.name == "staff" || g.name == "unix") {
      EXPECT_FALSE(g.isConfigGroup()) << g.name;
    }
  }
}

TEST_F(UMLDAPTest, AccountValuesInTheStore) {
  test::TempDir dir;
  DirectorySettings s = settings_;
  s.accountMgmtSource = 1;
  // Declared before um and after dir, so um is destroyed first, then the store it uses through a
  // plain pointer, and the directory of the file last.
  AMDB store(dir.file("AccountMgmt.db"));
  s.amdb = &store;
  auto um = connected(s);
  auto users = um->getUsers();
  UMUser alice = *byDn(users, "uid=alice,ou=people,dc=example,dc=com");
  alice.ama.asp.value = 1;
  um->updateUserAMA(alice);
  auto groups = um->getGroups();
  UMGroup admins = *std::find_if(groups.begin(), groups.end(), [](const UMGroup& g) { return g.name == "admins"; });
  admins.amca = AccountManagementConfigAttribute("VAM", "VAM1:MFARequired=3;ASPwd=1");
  // Two requests setting a new group at once leave one row.
  std::thread other([&] { um->updateGroupAMCA(admins); });
  um->updateGroupAMCA(admins);
  // Both writes must be finished before the rows are read, or the check for a single row could run
  // too early.
  other.join();
  const auto rows = test::run({"sqlite3", dir.file("AccountMgmt.db"),
                               "select name,dn,objectGUID,ama,source from users; select name,dn,amca,source from groups"});
  // The tool separates columns with "|", so the two bars in alice's row are her empty objectGUID,
  // which slapd does not provide.
  EXPECT_EQ(rows.out,
            "alice|uid=alice,ou=people,dc=example,dc=com||VAM1:A1:M:|VAD\n"
            "admins|cn=admins,ou=groups,dc=example,dc=com|VAM1:MFARequired=3;MFAUpdate=0;ASPwd=1|VAD\n");
  users = um->getUsers();
  EXPECT_EQ(byDn(users, "uid=alice,ou=people,dc=example,dc=com")->ama.asp.value, 1);
  EXPECT_EQ(byDn(users, "uid=bob,ou=people,dc=example,dc=com")->ama.asp.value, 0);
  groups = um->getGroups();
  for (const auto& g : groups) EXPECT_EQ(g.isConfigGroup(), g.name == "admins") << g.name;
  EXPECT_EQ(valuesInDirectory(*slapd_, Slapd::userDn("alice"), "description").size(), 0u) << "nothing in the directory";

  // A group row written elsewhere, with the DN in other letter case and spacing, is found.
  ASSERT_EQ(test::run({"sqlite3", dir.file("AccountMgmt.db"),
                       "insert into groups(name, dn, amca) values('unix', 'CN=Unix, OU=Groups,DC=Example,DC=Com', "
                       "'VAM1:MFARequired=3;ASPwd=1')"})
                .exitCode,
            0);
  for (const auto& g : um->getGroups()) EXPECT_EQ(g.isConfigGroup(), g.name == "admins" || g.name == "unix") << g.name;

  // The service may have written the name in another letter case than the
  // console's case policy gives it: the store matches names ignoring case.
  ASSERT_EQ(test::run({"sqlite3", dir.file("AccountMgmt.db"),
                       "insert into users(name, dn, ama) values('BOB', 'uid=bob,ou=people,dc=example,dc=com', 'VAM1:A1:M:')"})
                .exitCode,
            0);
  // Policy 1 makes the listed names BOB and ALICE, the others bob and alice. The rows hold 'BOB'
  // and 'alice', so under each policy at least one of the two is found only by ignoring case.
  for (uint32_t policy : {0u, 1u, 2u}) {
    DirectorySettings cased = s;
    cased.authUserNameCasePolicy = policy;
    EXPECT_EQ(byDn(connected(cased)->getUsers(), "uid=bob,ou=people,dc=example,dc=com")->ama.asp.value, 1) << policy;
    EXPECT_EQ(byDn(connected(cased)->getUsers(), "uid=alice,ou=people,dc=example,dc=com")->ama.asp.value, 1) << policy;
  }

  DirectorySettings off = settings_;  // source 0 writes nothing anywhere
  auto none = connected(off);
  // Both objects carry values, so the calls have something to write; with source 0 they must
  // simply return without an exception.
  none->updateUserAMA(alice);
  none->updateGroupAMCA(admins);
}

TEST_F(UMLDAPTest, GroupMembersWithOneReplace) {
  Slapd own;
  DirectorySettings s = settings_;
  s.port = static_cast<uint32_t>(own.port());
  auto um = connected(s);
  auto groups = um->getGroups();
  UMGroup admins = *std::find_if(groups.begin(), groups.end(), [](const UMGroup& g) { return g.name == "admins"; });
  const std::string dn = "cn=admins,ou=groups,dc=example,dc=com";

  // groupOfNames must have a member, so an empty list is written as a placeholder. updateGroup
  // also puts it into the caller's object, which then agrees with the directory.
  admins.members.clear();
  EXPECT_TRUE(um->updateGroup(admins));
  EXPECT_THAT(admins.members, ElementsAre("cn=__dummy__"));
  EXPECT_THAT(valuesInDirectory(own, dn, "member"), ElementsAre("cn=__dummy__"));

  admins.members.push_back("uid=grace,ou=people,dc=example,dc=com");
  admins.members.push_back("uid=henry,ou=people,dc=example,dc=com");
  // The list now holds the placeholder and two real members. Only the two are written, because the
  // placeholder is dropped as soon as there is someone else.
  EXPECT_TRUE(um->updateGroup(admins));
  EXPECT_THAT(valuesInDirectory(own, dn, "member"),
              ElementsAre("uid=grace,ou=people,dc=example,dc=com", "uid=henry,ou=people,dc=example,dc=com"));

  // Refused: reported as refused, the old list stays.
  DirectorySettings readOnly = s;
  readOnly.systemUserDN = Slapd::userDn("alice");
  readOnly.systemUserPassword = Slapd::kUserPassword;
  UMGroup changed = admins;
  changed.members = {"uid=alice,ou=people,dc=example,dc=com"};
  // A refused member update is logged and returned as false, unlike updateUserAMA, which throws
  // the LDAPError.
  EXPECT_FALSE(connected(readOnly)->updateGroup(changed));
  EXPECT_TRUE(lines_->has(1, "Updating the group failed"));
  EXPECT_THAT(valuesInDirectory(own, dn, "member"),
              ElementsAre("uid=grace,ou=people,dc=example,dc=com", "uid=henry,ou=people,dc=example,dc=com"));

  // A directory that takes groups without members gets no placeholder: an
  // empty list removes the attribute, which groupOfNames must have.
  DirectorySettings noPlaceholder = s;
  noPlaceholder.serverType = 10;
  UMGroup emptied = admins;
  emptied.members.clear();
  // slapd rejects the change because member is mandatory. The two old members stay, and the
  // caller's list is left empty, without a placeholder.
  EXPECT_FALSE(connected(noPlaceholder)->updateGroup(emptied));
  EXPECT_TRUE(emptied.members.empty());
  EXPECT_EQ(valuesInDirectory(own, dn, "member").size(), 2u);
}

TEST_F(UMLDAPTest, ManyRequestThreadsShareTheConnection) {
  auto um = connected(settings_);
  std::vector<std::thread> threads;
  // Atomic because all six threads add to it.
  std::atomic<int> listed{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        listed += static_cast<int>(um->getUsers().size() + um->getGroups().size());
        (void)um->connected();
        // Called beside the searches on purpose, so that reading and writing the connection's
        // state overlaps with requests of other threads.
        um->setLastError("");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each of the 30 rounds lists 11 users and 6 groups, which makes 510. A lost or mixed-up answer
  // would change the sum.
  EXPECT_EQ(listed.load(), 6 * 5 * (11 + 6));
  EXPECT_EQ(um->connectionsMade(), 1);
}

TEST_F(UMLDAPTest, ConnectingAgainWhileOthersSearchIsNoRace) {
  // Requests read the search base before they wait for the connection; a
  // new connection made meanwhile must not write it.
  auto um = connected(settings_);
  std::atomic<bool> done{false};
  std::thread reconnect([&] {
    for (int i = 0; i < 20; ++i) um->connect();
    done = true;
  });
  size_t rounds = 0;
  // The second condition ensures at least one round of searches even when the other thread
  // finishes before this loop starts.
  while (!done || rounds == 0) {
    EXPECT_EQ(um->getGroups().size(), 6u);
    EXPECT_TRUE(um->hasUser("alice"));
    EXPECT_EQ(um->getUsers().size(), 11u);
    ++rounds;
  }
  reconnect.join();
  // One connection from connected() and twenty from the thread: connect() makes a new one even
  // when one is open, and the searches added none of their own.
  EXPECT_EQ(um->connectionsMade(), 21);
  EXPECT_EQ(um->searchBase(), Slapd::kBase);
}

TEST(UMLDAPStatic, CleanDN) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CN=Test User, OU=Staff ,O=Org", "cn=test user,ou=staff,o=org"},
      {"a=b,", "a=b"},
      {"a=b,,", "a=b"},
      {"", ""},
      {"cn=Smith\\, John,ou=People", "cn=smith\\, john,ou=people"},
      {"cn=staff\\2C ops, ou=Groups", "cn=staff\\2c ops,ou=groups"},
      {"cn=a\\\\,ou=b", "cn=a\\\\,ou=b"},  // an escaped backslash; the comma after it separates
      {"CN=\xc3\x84rger,O=X", "cn=\xc3\xa4rger,o=x"},
      {"cn=trailing\\", "cn=trailing\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(UMLDAP::cleanDN(c.in), c.out) << c.in;
  const std::string smith = UMLDAP::cleanDN("cn=Smith\\, John,ou=People");
  // The escaped comma does not end the RDN, and the blank after it stays because it lies inside
  // the part, not at its edge.
  EXPECT_EQ(smith.substr(0, smith.find(",ou=")), "cn=smith\\, john") << "one RDN";
}

// cleanDN as it was first written (parts split into a list, trimmed, joined,
// lower-cased): the one-pass form must give the same text for any input.
std::string cleanDNByParts(const std::string& dn) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\' && i + 1 < dn.size()) {
      // Takes the backslash and the character after it together. The i++ here and the loop's own
      // ++i pass over both, so an escaped comma never reaches the branch that splits. A backslash
      // at the very end has no partner and is copied as an ordinary character.
      parts.back() += dn.substr(i++, 2);
    } else if (dn[i] == ',') {
      parts.emplace_back();
    } else {
      parts.back() += dn[i];
    }
  }
  std::string out;
  // Trimming happens per part, so blanks beside a separating comma go while those within a value
  // stay. Empty parts at the end leave bare commas, which the next line removes.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + StringHelper::trim(parts[i]);
  while (!out.empty() && out.back() == ',') out.pop_back();
  return UnicodeCase::toLower(out);
}

TEST(UMLDAPStatic, CleanDNGivesWhatSplittingIntoPartsGave) {
  // Every short text over the characters that matter, and random longer ones.
  const std::vector<std::string> alphabet = {"a", "Q", ",", "\\", " ", "\t", "=", "\xc3\x84", "\xc3", "\v"};
  std::vector<std::string> texts;
  // count is 10 to the power of length, so lengths 0 to 4 give 1 + 10 + 100 + 1000 + 10000 = 11111
  // texts.
  for (size_t length = 0, count = 1; length <= 4; ++length, count *= alphabet.size()) {
    for (size_t n = 0; n < count; ++n) {
      std::string t;
      // Reads n as a number in base 10 whose digits pick the characters, lowest digit first. For
      // length 2 and n = 12 that gives index 2, then 1: a comma followed by Q.
      for (size_t k = 0, rest = n; k < length; ++k, rest /= alphabet.size()) t += alphabet[rest % alphabet.size()];
      texts.push_back(t);
    }
  }
  // A fixed seed gives the same texts on every run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition.
  uint32_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    seed = seed * 1103515245 + 12345;
    // The upper bits are used because the low bits of such a generator repeat after a few steps.
    // Lengths run from 0 to 23.
    const size_t length = (seed >> 16) % 24;
    for (size_t k = 0; k < length; ++k) {
      seed = seed * 1103515245 + 12345;
      t += alphabet[(seed >> 16) % alphabet.size()];
    }
    texts.push_back(t);
  }
  size_t differing = 0;
  for (const auto& t : texts) {
    // Counts every difference but prints only the first four, so that a broken cleanDN does not
    // flood the output.
    if (UMLDAP::cleanDN(t) != cleanDNByParts(t) && ++differing < 5) ADD_FAILURE() << "'" << t << "'";
  }
  EXPECT_EQ(differing, 0u) << texts.size() << " texts";
}

TEST(UMLDAPStatic, ActiveDirectoryModeIsRefused) {
  LogDispatcher log;
  DirectorySettings s;
  s.enableProxyLogon = 3;
  // The constructor accepts these settings; the refusal comes from connect().
  UMLDAP um(s, log);
  try {
    um.connect();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("only be enabled on Windows"));
  }
  DirectorySettings none;
  UMLDAP empty(none, log);
  // With no server configured, the first request fails with an Error instead of returning an empty
  // list.
  EXPECT_THROW(empty.getUsers(), Error);
}

}  // namespace
}  // namespace asx::webconsole
