/*
 * Runs the permission test against an slapd directory, then compares the answer, the recorded log
 * lines and the values left in the directory. The tests share one directory, started on first use,
 * so each has to leave alice and admins as it found them. A Tester holds the settings and log of
 * its runs and can be altered before run is called. Stored values are read back as the
 * administrator on a separate connection, so a check does not depend on what the tested code
 * reports.
 */
#include "webconsole/wizard/PermissionTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/FakeSystemctl.h"
#include "tests/support/SilentListener.h"
#include "tests/support/Slapd.h"

namespace asx::webconsole {
namespace {

using namespace webapi;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using test::Slapd;
using Mod = LDAPConnection::Modification;
using Op = LDAPConnection::ModOp;

// alice's description holds values from the start and the group's businessCategory holds none, so
// one run covers both putting values back and removing the attribute.
constexpr const char* kUserAttribute = "description";
constexpr const char* kGroupAttribute = "businessCategory";

// A directory of its own (the tests write), with two entries whose names a
// wildcard would confuse and a user whose attribute holds two values.
struct Directory {
  Slapd slapd;
  Directory() {
    LDAPConnection c("127.0.0.1", slapd.port(), false, {});
    c.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
    // Two values, one with a semicolon in it, show whether a restore brings back the whole set or
    // just one value.
    c.modify(Slapd::userDn("alice"), {{Op::Replace, kUserAttribute, {"VAM;first value", "second value"}}}, 5000);
    std::string ldif;
    // The entries are a*b and axxb: used unescaped in a filter, the first name would match both.
    // The second character decides who gets a description: 'x' in axxb does, '*' in a*b does not.
    // The empty line after each entry separates the LDIF records.
    for (const char* uid : {"a*b", "axxb"})
      ldif += "dn: uid=" + std::string(uid) + "," + Slapd::kPeople + "\nobjectClass: inetOrgPerson\nuid: " + uid +
              "\ncn: " + uid + "\nsn: " + uid + "\n" + (uid[1] == 'x' ? "description: untouched\n" : "") + "\n";
    test::TempDir dir;
    test::writeFile(dir.file("people.ldif"), ldif);
    const auto r = test::run({"ldapadd", "-x", "-H", slapd.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword,
                              "-f", dir.file("people.ldif")});
    // Throwing leaves the static in directory() unconstructed, so the next call tries again
    // instead of handing out a half-filled directory.
    if (r.exitCode != 0) throw Error("ldapadd: " + r.out);
  }
  // The values of attribute on dn, read as the administrator.
  std::vector<std::string> values(const std::string& dn, const std::string& attribute) const {
    LDAPConnection c("127.0.0.1", slapd.port(), false, {});
    c.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
    // Base scope reads the one entry dn names, and at(0) throws when the search returns no entry.
    // An entry without the attribute gives an empty list instead, which the tests take as
    // "removed". Names are compared with case, so attribute must be spelt as the search returns
    // it.
    const auto e = c.search(dn, LDAPConnection::kBase, "(objectClass=*)", {attribute}, 5000);
    for (const auto& [name, v] : e.at(0).attributes)
      if (name == attribute) return v;
    return {};
  }
};

// A function-local object, so that the directory is stopped when the test process ends.
Directory& directory() {
  static Directory d;
  return d;
}

// One console set-up, by default bound as the administrator over plain LDAP. A test changes
// settings or caFile first; run copies them into a new context each time, so later changes count
// for the next run.
struct Tester {
  test::RecordedDispatcher log;
  DirectorySettings settings;
  std::string caFile;
  Tester() {
    settings.ldapServer = "127.0.0.1";
    settings.port = directory().slapd.port();
    settings.systemUserDN = Slapd::kAdminDn;
    settings.systemUserPassword = Slapd::kAdminPassword;
    settings.baseDN = Slapd::kBase;
    settings.userObjectClass = "person";
  }
  std::unique_ptr<GenericResponse> run(const char* user, const char* group, const char* userAttribute = kUserAttribute,
                                       const char* groupAttribute = kGroupAttribute) {
    PermissionTest::Context c;
    c.log = &log.log;
    // An empty optional is no objection to the session, so the run goes on to the directory.
    c.checkSession = [](const NullableText&) { return std::optional<GenericResponse>(); };
    c.directory = settings;
    c.tlsCaFile = caFile;
    MFAWizardPermissionTestRequest r;
    r.sessionID = "s";
    r.testUser = user;
    r.testGroup = group;
    r.accountMgmtAttribute = userAttribute;
    r.accountMgmtConfigAttribute = groupAttribute;
    return PermissionTest(std::move(c)).run(r);
  }
};

// The reference points into the answer, so the caller must keep the unique_ptr in a variable while
// using it. An answer that is not a test response, such as the one for a failed bind, throws here
// with its message.
const MFAWizardPermissionTestResponse& tested(const std::unique_ptr<GenericResponse>& r) {
  auto* t = dynamic_cast<const MFAWizardPermissionTestResponse*>(r.get());
  if (!t) throw Error("no test answer: " + r->errorMessage.value_or("null"));
  return *t;
}

TEST(PermissionTest, EarlierValuesComeBackExactlyAndAMissingAttributeGoesAgain) {
  Directory& d = directory();
  const std::string admins = "cn=admins," + std::string(Slapd::kGroups);
  // The second pass repeats the test over LDAPS, and also starts from whatever the first one left
  // behind.
  for (bool ldaps : {false, true}) {
    Tester t;
    if (ldaps) {
      t.settings.sslMode = 1;
      t.settings.port = d.slapd.tlsPort();
      t.caFile = d.slapd.caFile();
    }
    const auto answer = t.run("alice", "admins");
    const auto& r = tested(answer);
    EXPECT_EQ(r.result, "SUCCESS");
    EXPECT_FALSE(r.errorMessage) << *r.errorMessage;
    EXPECT_EQ(r.userTestMessage, "Successfully tested write/read permissions for attribute 'description' on user "
                                 "'alice'. Original value restored.");
    EXPECT_EQ(r.groupTestMessage, "Successfully tested write/read permissions for attribute 'businessCategory' on "
                                  "group 'admins'. Original value restored.");
    // LDAP attribute values are a set without order, so only their content is compared.
    EXPECT_THAT(d.values(Slapd::userDn("alice"), kUserAttribute),
                UnorderedElementsAre("VAM;first value", "second value"));
    EXPECT_TRUE(d.values(admins, kGroupAttribute).empty());
    EXPECT_NE(t.log.rec->find(5, "User attribute write successful"), "");
    EXPECT_NE(t.log.rec->find(5, "Group attribute write successful"), "");
    EXPECT_NE(t.log.rec->find(5, "Removing group attribute since it didn't exist originally"), "");
    EXPECT_NE(t.log.rec->find(4, "Permission test completed - User: SUCCESS, Group: SUCCESS"), "");
  }
}

TEST(PermissionTest, TheUsersEarlierValueNeverReachesTheLog) {
  // The user's attribute holds an enrolled device with its secret; the
  // group's holds settings only, which stay in the log.
  Directory& d = directory();
  const std::string admins = "cn=admins," + std::string(Slapd::kGroups);
  const std::string secret = "JBSWY3DPEHPK3PXPSECRET";
  const std::vector<std::string> enrolled{"VAM1:A0:Malice;totp;6;SHA1;30;0;" + secret + ":", "second value"};
  LDAPConnection admin("127.0.0.1", d.slapd.port(), false, {});
  admin.bind(Slapd::kAdminDn, Slapd::kAdminPassword);
  // alice's values are kept here and put back right after the run, before tested() can throw,
  // because the other tests expect them.
  const std::vector<std::string> before = d.values(Slapd::userDn("alice"), kUserAttribute);
  admin.modify(Slapd::userDn("alice"), {{Op::Replace, kUserAttribute, enrolled}}, 5000);
  // With a value already there, the group test also takes the restoring path, and its value can be
  // looked for in the log.
  admin.modify(admins, {{Op::Replace, kGroupAttribute, {"VAMC1:totp"}}}, 5000);
  Tester t;
  const auto answer = t.run("alice", "admins");
  admin.modify(Slapd::userDn("alice"), {{Op::Replace, kUserAttribute, before}}, 5000);
  admin.modify(admins, {{Op::Delete, kGroupAttribute, {}}}, 5000);
  EXPECT_EQ(tested(answer).errorMessage, std::nullopt);
  for (const auto& line : t.log.rec->lines()) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
  EXPECT_EQ(t.log.rec->find(5, "Original user attribute value: "), "Original user attribute value: '\?\?\?'");
  EXPECT_EQ(t.log.rec->find(5, "Restoring original user attribute value: "),
            "Restoring original user attribute value: '\?\?\?'");
  EXPECT_EQ(t.log.rec->find(5, "Original group attribute value: "), "Original group attribute value: 'VAMC1:totp'");
}

TEST(PermissionTest, AWildcardInTheNameMatchesOnlyLiterally) {
  Directory& d = directory();
  Tester t;
  // No such group exists, so only the user's half of the answer is checked.
  const auto answer = t.run("a*b", "nogroup");
  const auto& r = tested(answer);
  EXPECT_THAT(r.userTestMessage.value_or(""), HasSubstr("on user 'a*b'. Original value restored."));
  EXPECT_THAT(t.log.rec->find(5, "Found user DN: "), HasSubstr("uid=a*b,ou=people"));
  // 2a is the hexadecimal code of the asterisk, so the server compares it as a character and does
  // not expand it.
  EXPECT_THAT(t.log.rec->find(5, "User search filter: "), HasSubstr("(uid=a\\2ab)"));
  EXPECT_TRUE(d.values("uid=a*b," + std::string(Slapd::kPeople), kUserAttribute).empty());
  EXPECT_THAT(d.values("uid=axxb," + std::string(Slapd::kPeople), kUserAttribute), UnorderedElementsAre("untouched"));
}

TEST(PermissionTest, MissingObjectsAndRefusedWritesAreVerdictsOfTheirTest) {
  directory();
  {
    Tester t;
    const auto answer = t.run("nobody", "nogroup");
    const auto& r = tested(answer);
    // The result stays SUCCESS although both verdicts are negative; the failure shows in
    // errorMessage and the two messages.
    EXPECT_EQ(r.result, "SUCCESS");
    EXPECT_EQ(r.errorMessage, PermissionTest::kSomeFailed);
    EXPECT_EQ(r.userTestMessage, "User 'nobody' not found in directory.");
    EXPECT_EQ(r.groupTestMessage, "Group 'nogroup' not found in directory.");
    EXPECT_NE(t.log.rec->find(3, "User 'nobody' not found in directory."), "");
  }
  {
    // grace may read everyone but write only her own entry.
    Tester t;
    t.settings.systemUserDN = Slapd::userDn("grace");
    t.settings.systemUserPassword = Slapd::kUserPassword;
    const auto answer = t.run("alice", "admins");
    const auto& r = tested(answer);
    EXPECT_EQ(r.errorMessage, PermissionTest::kSomeFailed);
    // grace's bind succeeds, so the refusal comes from the write and is reported as a verdict, not
    // as an error answer.
    EXPECT_THAT(r.userTestMessage.value_or(""), HasSubstr("Permission test failed for user 'alice': Insufficient access"));
    EXPECT_THAT(r.groupTestMessage.value_or(""), HasSubstr("Permission test failed for group 'admins': "));
    EXPECT_NE(t.log.rec->find(1, "User permission test exception: Insufficient access"), "");
    EXPECT_THAT(directory().values(Slapd::userDn("alice"), kUserAttribute),
                UnorderedElementsAre("VAM;first value", "second value"));
  }
}

TEST(PermissionTest, NoTestRunsWithoutABindOrWithARefusedAttributeName) {
  directory();
  {
    Tester t;
    t.settings.systemUserPassword = "wrong";
    const auto answer = t.run("alice", "admins");
    EXPECT_EQ(answer->result, "ERROR");
    EXPECT_EQ(answer->errorMessage, "Invalid credentials");
    // A failed bind ends the run before either verdict exists, so the answer must not be of the
    // response type that carries them.
    EXPECT_EQ(dynamic_cast<MFAWizardPermissionTestResponse*>(answer.get()), nullptr);
    EXPECT_NE(t.log.rec->find(1, "MFAWizardPermissionTest failed"), "");
  }
  // Takes the directory's place and counts connections, to show that a name is refused before any
  // is opened.
  test::SilentListener silent;
  // Covers refused attributes, one in lower case to show that case does not matter, and names that
  // are no plain descriptor: filter characters, a leading digit, an option after a semicolon.
  for (const char* name : {"userPassword", "objectclass", "member", "uniqueMember", "memberUid", "description)(cn=*",
                           "1description", "", "desc;binary"}) {
    Tester t;
    t.settings.port = silent.port();
    const auto user = t.run("alice", "admins", name, kGroupAttribute);
    EXPECT_EQ(user->result, "ERROR") << name;
    EXPECT_EQ(user->errorMessage, "The attribute name '" + std::string(name) + "' cannot be tested.") << name;
    EXPECT_EQ(t.run("alice", "admins", kUserAttribute, name)->result, "ERROR") << name;
  }
  // Nine names, each tried as user and as group attribute, make 18 runs without one connection.
  EXPECT_EQ(silent.accepted(), 0u);
  EXPECT_TRUE(PermissionTest::testableAttribute(std::string("vam-Attribute2")));
}

}  // namespace
}  // namespace asx::webconsole
