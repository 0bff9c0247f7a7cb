#include "webconsole/accounts/AccountChanges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "webapi/TalvexJsonSerializerContext.h"
#include "webconsole/accounts/AccountTestBed.h"

namespace asx::webconsole {
namespace {

using namespace testbed;
using webapi::GenericResponse;

constexpr const char* kAma = "VAM1:A1:Ma;totp;6;SHA1;30;0;SEC,L;20260101000000;:S1/0/0/;20260101120000;APX";
constexpr const char* kTotp = "VAM1:MFAType=totp;MFARequired=3;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;ASPwd=0";
constexpr const char* kAsp = "VAM1:MFARequired=0;MFAUpdate=0;ASPwd=1";

// a in cfg1; b in cfg2 and the plain cfg3; m in cfga and cfgb; p and n in none;
// pg is a posixGroup with settings. Settings and a's value both in the
// directory and in the store, so that each source finds them.
std::string edgeLdif() {
  std::string ldif = "dn: " + std::string(kEdge) + "\nobjectClass: organizationalUnit\nou: edge\n\n";
  for (const char* u : {"a", "b", "m", "n", "p"}) ldif += userLdif(u);
  ldif.insert(ldif.find("\n\n", ldif.find("uid=a,")), "\ndescription: " + std::string(kAma));
  auto withSettings = [](std::string group, const std::string& amca) {
    return group.insert(group.size() - 1, "description: " + amca + "\n");
  };
  ldif += withSettings(groupLdif("cfg1", {"a"}), kTotp) + withSettings(groupLdif("cfg2", {"b"}), kAsp) +
          groupLdif("cfg3", {"b"}) + withSettings(groupLdif("cfga", {"m"}), kAsp) +
          withSettings(groupLdif("cfgb", {"m"}), kTotp) + withSettings(posixGroupLdif("pg", {}), kAsp);
  return ldif;
}

// The store's group rows, by DN, as sqlite3 shows them; cfg3 has a row only
// when the console wrote one (without name and GUID).
std::string groupRows(const std::string& cfg3 = "") {
  std::string out;
  for (const auto& [cn, amca] : std::vector<std::pair<std::string, std::string>>{
           {"cfg1", kTotp}, {"cfg2", kAsp}, {"cfg3", cfg3}, {"cfga", kAsp}, {"cfgb", kTotp}, {"pg", kAsp}}) {
    if (cn == "cfg3" && cfg3.empty()) continue;
    out += (cn == "cfg3" ? "" : cn) + "|" + dnOf("cn=" + cn) + "||" + amca + "|VAD\n";
  }
  return out;
}

using Snapshot = std::map<std::string, std::string>;

class AccountChangesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = new test::Slapd(); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  // A new ou=edge and a new store for each case.
  std::unique_ptr<Bed> reset(uint32_t source, uint32_t readOnly = 0) {
    test::ldapTool("ldapdelete", *slapd_, {"-r", kEdge});
    const auto r = test::ldapTool("ldapadd", *slapd_, {}, edgeLdif());
    EXPECT_EQ(r.exitCode, 0) << r.out;
    auto bed = std::make_unique<Bed>(*slapd_, source, 0x1, readOnly);
    bed->storeUser("a", kAma);
    for (const auto& [cn, amca] : std::vector<std::pair<std::string, std::string>>{
             {"cfg1", kTotp}, {"cfg2", kAsp}, {"cfga", kAsp}, {"cfgb", kTotp}, {"pg", kAsp}})
      bed->storeGroup(cn, amca);
    return bed;
  }

  // What the cases may change, read back with ldapsearch and sqlite3.
  static Snapshot snapshot(const Bed& bed) {
    Snapshot s;
    auto joined = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& x : v) out += (out.empty() ? "" : "|") + x;
      return out;
    };
    for (const char* g : {"cfg1", "cfg2", "cfg3", "cfga", "cfgb"})
      s[std::string(g) + ".member"] = joined(test::valuesInDirectory(*slapd_, dnOf(std::string("cn=") + g), "member"));
    s["pg.memberUid"] = joined(test::valuesInDirectory(*slapd_, dnOf("cn=pg"), "memberUid"));
    s["a.description"] = joined(test::valuesInDirectory(*slapd_, dnOf("uid=a"), "description"));
    s["cfg3.description"] = joined(test::valuesInDirectory(*slapd_, dnOf("cn=cfg3"), "description"));
    s["store.users"] = bed.sql("select name, dn, objectGUID, ama, source from users order by name");
    s["store.groups"] = bed.sql("select name, dn, objectGUID, amca, source from groups order by dn");
    return s;
  }
  static Snapshot initial() {
    return {{"cfg1.member", dnOf("uid=a")},
            {"cfg2.member", dnOf("uid=b")},
            {"cfg3.member", dnOf("uid=b")},
            {"cfga.member", dnOf("uid=m")},
            {"cfgb.member", dnOf("uid=m")},
            {"pg.memberUid", ""},
            {"a.description", kAma},
            {"cfg3.description", ""},
            {"store.users", "a|" + dnOf("uid=a") + "||" + kAma + "|VAD\n"},
            {"store.groups", groupRows()}};
  }

  static test::Slapd* slapd_;
};
test::Slapd* AccountChangesTest::slapd_ = nullptr;

using Operation = std::function<GenericResponse(Bed&)>;

template <class Req>
Req request(const Bed& bed) {
  Req r;
  r.sessionID = bed.sessionID;
  return r;
}

Operation setConfig(const std::string& groupDN, const std::string& type, const std::string& required,
                    const std::string& period = "30") {
  return [=](Bed& b) {
    auto r = request<webapi::SetAccountManagementConfigRequest>(b);
    r.groupDN = groupDN;
    r.mfaType = type;
    r.mfaRequired = required;
    r.mfaUpdate = "0";
    r.otpDigits = "6";
    r.otpAlgorithm = "SHA1";
    r.otpPeriod = period;
    r.asPwd = "0";
    return b.changes->setAccountManagementConfig(r);
  };
}
Operation assign(const std::string& user, const std::string& group) {
  return [=](Bed& b) {
    auto r = request<webapi::AssignManagementGroupRequest>(b);
    r.userDN = dnOf("uid=" + user);
    r.groupDN = dnOf("cn=" + group);
    return b.changes->assignManagementGroup(r);
  };
}
Operation removeGroup(const std::string& user, std::optional<bool> multiple = std::nullopt) {
  return [=](Bed& b) {
    auto r = request<webapi::RemoveManagementGroupRequest>(b);
    r.userDN = dnOf("uid=" + user);
    r.removeMultipleManagementGroups = multiple;
    return b.changes->removeManagementGroup(r);
  };
}
Operation removeMFA(const std::string& user) {
  return [=](Bed& b) {
    auto r = request<webapi::RemoveMFAEnrollmentRequest>(b);
    r.userDN = dnOf("uid=" + user);
    return b.changes->removeMFAEnrollment(r);
  };
}
Operation removeASP(const std::string& user) {
  return [=](Bed& b) {
    auto r = request<webapi::RemoveASPEnrollmentRequest>(b);
    r.userDN = dnOf("uid=" + user);
    return b.changes->removeASPEnrollment(r);
  };
}
Operation members(const std::string& group, webapi::List<std::string> list) {
  return [=](Bed& b) {
    auto r = request<webapi::UpdateGroupMembersRequest>(b);
    r.groupDN = dnOf("cn=" + group);
    r.members = list;
    return b.changes->updateGroupMembers(r);
  };
}

struct Case {
  std::string name;
  uint32_t source;
  Operation op;
  std::string result, message;
  Snapshot changed;  // what differs from the initial state afterwards
};

const std::string kSameDummy = "cn=__dummy__";

TEST_F(AccountChangesTest, OperationByStateTable) {
  const std::vector<Case> cases = {
      // Group settings.
      {"settings into the store, the DN as the list shows it", 1,
       setConfig("CN=Cfg3, OU=Edge,DC=example,DC=com", "totp", "1"), "SUCCESS", "",
       {{"store.groups", groupRows("VAM1:MFAType=totp;MFARequired=1;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;ASPwd=0")}}},
      {"settings into the directory", 2, setConfig(dnOf("cn=cfg3"), "hotp", "3"), "SUCCESS", "",
       {{"cfg3.description", "VAM1:MFAType=hotp;MFARequired=3;MFAUpdate=0;OTPDigits=6;OTPAlgorithm=SHA1;ASPwd=0"}}},
      {"settings without a type", 2, setConfig(dnOf("cn=cfg3"), "", "1"), "SUCCESS", "",
       {{"cfg3.description", "VAM1:MFARequired=1;MFAUpdate=0;ASPwd=0"}}},
      {"settings without a group", 1, setConfig("", "totp", "1"), "ERROR", "Unsupported groupDN value!", {}},
      {"settings without required", 1, setConfig(dnOf("cn=cfg3"), "totp", ""), "ERROR",
       "Unsupported mfaRequired value!", {}},
      {"settings with the source off", 0, setConfig(dnOf("cn=cfg3"), "totp", "1"), "SUCCESS", "", {}},
      // Management groups.
      {"assign to the group he is in", 1, assign("a", "cfg1"), "SUCCESS", "", {}},
      {"assign from one group to another", 1, assign("a", "cfg2"), "SUCCESS", "",
       {{"cfg1.member", kSameDummy}, {"cfg2.member", dnOf("uid=b") + "|" + dnOf("uid=a")}}},
      {"assign from two groups keeps both", 2, assign("m", "cfg1"), "SUCCESS", "",
       {{"cfg1.member", dnOf("uid=a") + "|" + dnOf("uid=m")}}},
      {"assign into a posixGroup writes the login name", 1, assign("n", "pg"), "SUCCESS", "",
       {{"pg.memberUid", "n"}}},
      {"assign an unknown user", 1, assign("zz", "cfg1"), "ERROR", "lu.Count == 0", {}},
      {"assign to an unknown group", 1, assign("a", "nope"), "ERROR",
       "Error: Group not found: " + dnOf("cn=nope"), {}},
      {"remove from the one group", 2, removeGroup("a"), "SUCCESS", "", {{"cfg1.member", kSameDummy}}},
      {"remove from two groups without the flag", 1, removeGroup("m"), "ERROR",
       "User " + dnOf("uid=m") + " has multiple config groups cfga, cfgb and removeMultipleManagementGroups is not set!",
       {}},
      {"remove from two groups with the flag false", 1, removeGroup("m", false), "ERROR",
       "User " + dnOf("uid=m") + " has multiple config groups cfga, cfgb and removeMultipleManagementGroups is not set!",
       {}},
      {"remove from two groups with the flag", 1, removeGroup("m", true), "SUCCESS", "",
       {{"cfga.member", kSameDummy}, {"cfgb.member", kSameDummy}}},
      {"remove a user in no configuration group", 1, removeGroup("n"), "ERROR",
       "Error: User " + dnOf("uid=n") + " is not member of a config group!", {}},
      // Enrolments.
      {"remove MFA in the store keeps ASP and status", 1, removeMFA("a"), "SUCCESS", "",
       {{"store.users", "a|" + dnOf("uid=a") + "||VAM1:A1:M:S1/0/0/;20260101120000;APX|VAD\n"}}},
      {"remove MFA in the directory keeps ASP and status", 2, removeMFA("a"), "SUCCESS", "",
       {{"a.description", "VAM1:A1:M:S1/0/0/;20260101120000;APX"}}},
      {"remove ASP keeps the device and status", 1, removeASP("a"), "SUCCESS", "",
       {{"store.users", "a|" + dnOf("uid=a") + "||VAM1:A0:Ma;totp;6;SHA1;30;0;SEC,L;20260101000000;:S1/0/0/;20260101120000;APX|VAD\n"}}},
      {"remove ASP in the directory", 2, removeASP("a"), "SUCCESS", "",
       {{"a.description", "VAM1:A0:Ma;totp;6;SHA1;30;0;SEC,L;20260101000000;:S1/0/0/;20260101120000;APX"}}},
      {"remove MFA with the source off", 0, removeMFA("a"), "SUCCESS", "", {}},
      {"remove ASP with the source off", 0, removeASP("a"), "SUCCESS", "", {}},
      {"remove MFA of an unknown user", 1, removeMFA("zz"), "ERROR", "Error: User not found: " + dnOf("uid=zz"), {}},
      // Member lists.
      {"an empty member list gets the placeholder", 1, members("cfg3", std::nullopt), "SUCCESS", "",
       {{"cfg3.member", kSameDummy}}},
      {"a new member list replaces the old", 0,
       members("cfg3", std::vector<std::optional<std::string>>{dnOf("uid=n"), dnOf("uid=p")}), "SUCCESS", "",
       {{"cfg3.member", dnOf("uid=n") + "|" + dnOf("uid=p")}}},
      {"members of an unknown group", 1, members("nope", std::nullopt), "ERROR",
       "Group not found: " + dnOf("cn=nope"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bed = reset(c.source);
    Snapshot expected = initial();
    for (const auto& [k, v] : c.changed) expected[k] = v;
    const GenericResponse answer = c.op(*bed);
    EXPECT_EQ(*answer.result, c.result);
    EXPECT_EQ(*answer.errorMessage, c.message);
    EXPECT_EQ(snapshot(*bed), expected);
  }
}

TEST_F(AccountChangesTest, ReadOnlyRefusesAllSixAndWritesNothing) {
  const std::vector<Operation> ops = {setConfig(dnOf("cn=cfg3"), "totp", "1"), assign("a", "cfg2"), removeGroup("a"),
                                      removeMFA("a"), removeASP("a"), members("cfg1", std::nullopt)};
  for (uint32_t source : {1u, 2u}) {
    auto bed = reset(source, 1);
    const Snapshot before = snapshot(*bed);
    for (size_t i = 0; i < ops.size(); ++i) {
      const GenericResponse answer = ops[i](*bed);
      EXPECT_EQ(*answer.result, "ERROR") << i;
      EXPECT_EQ(*answer.errorMessage, AccountChanges::kReadOnly) << i;
    }
    EXPECT_EQ(snapshot(*bed), before) << source;
    EXPECT_EQ(bed->lines->count(1, ""), 0u) << "refusals are not logged: " << bed->lines->all();
  }
}

TEST_F(AccountChangesTest, FailedAddLeavesTheUserInHisOldGroup) {
  auto bed = reset(1);
  const Snapshot before = snapshot(*bed);
  // A system user who may read but not write: the first write is refused.
  DirectorySettings d;
  d.ldapServer = "127.0.0.1";
  d.port = static_cast<uint32_t>(slapd_->port());
  d.baseDN = kEdge;
  d.systemUserDN = test::Slapd::userDn("alice");
  d.systemUserPassword = test::Slapd::kUserPassword;
  d.userObjectClass = "inetOrgPerson";
  d.groupTypes = 0x5;
  d.accountMgmtSource = 1;
  d.authUserNameCasePolicy = 0;
  d.amdb = bed->store.get();
  bed->mgmt->setDirectory(std::make_shared<UMLDAP>(d, bed->log));
  const GenericResponse answer = assign("a", "cfg2")(*bed);
  EXPECT_EQ(*answer.result, "LDAP_ERROR");
  EXPECT_EQ(*answer.errorMessage, "LDAP group update (add) failed!");
  EXPECT_EQ(snapshot(*bed), before);
  EXPECT_TRUE(bed->lines->has(1, "Updating the group failed"));
  EXPECT_TRUE(bed->lines->has(1, "LDAP_ERROR: LDAP group update (add) failed!"));
}

TEST_F(AccountChangesTest, LogLinesOfTheChanges) {
  auto bed = reset(1);
  EXPECT_EQ(*assign("a", "cfg1")(*bed).result, "SUCCESS");
  EXPECT_TRUE(bed->lines->has(3, "User " + dnOf("uid=a") + " is already member of group " + dnOf("cn=cfg1") + "."));
  EXPECT_EQ(*members("cfg3", std::vector<std::optional<std::string>>{dnOf("uid=n")})(*bed).result, "SUCCESS");
  EXPECT_TRUE(bed->lines->has(7, "updateGroupMembers: groupDN=" + dnOf("cn=cfg3") + ", members count=1"));
  EXPECT_TRUE(bed->lines->has(4, "Successfully updated group members for " + dnOf("cn=cfg3")));
  // A null entry in the list is refused as a whole.
  const auto refused = members("cfg3", std::vector<std::optional<std::string>>{dnOf("uid=n"), std::nullopt})(*bed);
  EXPECT_EQ(*refused.result, "ERROR");
  EXPECT_EQ(*refused.errorMessage, "Internal error: A member of the list is null");
  EXPECT_TRUE(bed->lines->has(1, "updateGroupMembers failed"));
  EXPECT_THAT(test::valuesInDirectory(*slapd_, dnOf("cn=cfg3"), "member"), ::testing::ElementsAre(dnOf("uid=n")));
}

TEST_F(AccountChangesTest, RefusedSessionReadsAndWritesNothing) {
  auto bed = reset(1);
  bed->mgmt->setDirectory(nullptr);  // any use of the directory would answer another error
  bed->sessionID = "not-a-session";
  for (const auto& op : {setConfig(dnOf("cn=cfg3"), "totp", "1"), assign("a", "cfg2"), removeGroup("a"),
                         removeMFA("a"), removeASP("a"), members("cfg1", std::nullopt)}) {
    const GenericResponse answer = op(*bed);
    EXPECT_EQ(*answer.result, "SESSIONID");
    EXPECT_EQ(*answer.errorMessage, "Invalid sessionID!");
  }
}

}  // namespace
}  // namespace asx::webconsole
