/*
 * Wires real components together around a running slapd, so that cases exercise the directory, the
 * store and the session logic without mocks. The LDIF builders return text for entries under the
 * same branch the directory is configured to search. Bed's constructor builds from the bottom up:
 * folders, log, store, session logic, directory, then the list and change logic, where later parts
 * keep pointers to earlier ones. Its members are public so that a case can seed rows, drive the
 * logic and inspect the result.
 */
#pragma once
// Test bed of the list and change tests: a private slapd whose branch
// ou=edge holds the users and groups of the cases, a temporary account
// store, the management logic with one signed-in session, and the
// directory access over both. Included by tests only.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/LdapTools.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestSupport.h"
#include "webconsole/accounts/AccountChanges.h"
#include "webconsole/accounts/AccountLists.h"
#include "webconsole/directory/UMLDAP.h"
#include "webconsole/mgmt/WebMgmtLogic.h"

namespace asx::webconsole::testbed {

inline constexpr const char* kEdge = "ou=edge,dc=example,dc=com";
inline constexpr const char* kBase = "http://console.test:5002";

inline std::string dnOf(const std::string& rdn) { return rdn + "," + kEdge; }

// Gives cn and sn because inetOrgPerson requires them. The blank line at the end closes the
// record, so several results can be joined into one LDIF text.
inline std::string userLdif(const std::string& uid) {
  return "dn: uid=" + uid + "," + kEdge + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid +
         "\nsn: " + uid + "\n\n";
}

// Members are written as full DNs: "a" becomes uid=a,ou=edge,dc=example,dc=com. The standard
// groupOfNames schema requires at least one member, so pass a non-empty list if the server is to
// accept the entry.
inline std::string groupLdif(const std::string& cn, const std::vector<std::string>& memberUids) {
  std::string out = "dn: cn=" + cn + "," + kEdge + "\nobjectClass: groupOfNames\ncn: " + cn + "\n";
  for (const auto& m : memberUids) out += "member: uid=" + m + "," + kEdge + "\n";
  return out + "\n";
}

// Members are bare user names here, not DNs, which exercises the other membership rule. Every
// group gets the same gidNumber.
inline std::string posixGroupLdif(const std::string& cn, const std::vector<std::string>& memberUids) {
  std::string out = "dn: cn=" + cn + "," + kEdge + "\nobjectClass: posixGroup\ncn: " + cn + "\ngidNumber: 7000\n";
  for (const auto& m : memberUids) out += "memberUid: " + m + "\n";
  return out + "\n";
}

class Bed {
 public:
  // source: where account-management data lives (0, 1 or 2).
  Bed(test::Slapd& slapd, uint32_t source, uint32_t enableMFA = 0x1, uint32_t readOnly = 0)
      : slapd_(slapd), root_("ASX70_ROOT", dir_.path()) {
    // The store and the session cache both have their files in this folder, so it has to exist
    // before either is made.
    std::filesystem::create_directories(dir_.file("db"));
    auto r = std::make_unique<test::SharedRecorder>();
    // Taken before the move, which leaves r empty; the log owns the recorder from then on.
    lines = r.get();
    log.addTarget(std::move(r));
    store = std::make_unique<AMDB>(dir_.file("db/AccountMgmt.db"));
    MgmtSettings m;
    m.sessionCacheFile = dir_.file("db/sessions.db");
    mgmt = std::make_unique<WebMgmtLogic>(log, m);
    sessionID = *mgmt->sessions().add("admin")->sessionID;
    DirectorySettings d;
    d.ldapServer = "127.0.0.1";
    d.port = static_cast<uint32_t>(slapd.port());
    d.baseDN = kEdge;
    d.systemUserDN = test::Slapd::kAdminDn;
    d.systemUserPassword = test::Slapd::kAdminPassword;
    d.userObjectClass = "inetOrgPerson";
    d.groupTypes = 0x5;  // groupOfNames and posixGroup
    d.accountMgmtSource = source;
    // Users and groups can both carry description under their standard schemas, so the test server
    // needs no schema of its own.
    d.accountMgmtAttribute = "description";
    d.accountMgmtConfigAttribute = "description";
    d.authUserNameCasePolicy = 0;
    // A borrowed pointer: the store has to outlive the directory.
    d.amdb = store.get();
    directory = std::make_shared<UMLDAP>(d, log);
    mgmt->setDirectory(directory);
    AccountContext c;
    c.log = &log;
    c.mgmt = mgmt.get();
    // The same source goes to the directory and to the logic, so that both look for the data in
    // one place.
    c.settings.accountMgmtSource = source;
    c.settings.enableMFA = enableMFA;
    c.settings.ldapReadOnlyMode = readOnly;
    c.baseUrl = [] { return std::string(kBase); };
    context = c;
    lists = std::make_unique<AccountLists>(c);
    changes = std::make_unique<AccountChanges>(*lists);
  }

  // One row per user of the store, by name.
  void storeUser(const std::string& uid, const std::string& ama) { store->setAMA(uid, dnOf("uid=" + uid), "", ama); }
  void storeGroup(const std::string& cn, const std::string& amca) { store->setAMCA(cn, dnOf("cn=" + cn), "", amca); }
  // The rows of the store as sqlite3 shows them.
  std::string sql(const std::string& query) const {
    // Needs the sqlite3 program on the machine. A failing query marks the test as failed but still
    // returns its output.
    const auto r = test::run({"sqlite3", dir_.file("db/AccountMgmt.db"), query});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out;
  }

  test::Slapd& slapd_;
  // Order matters from here on: root_ is initialised from dir_, and destruction runs backwards, so
  // lists and changes go before the store, the log and the folder they depend on.
  test::TempDir dir_;
  test::ScopedEnv root_;
  LogDispatcher log;
  test::SharedRecorder* lines = nullptr;
  std::unique_ptr<AMDB> store;
  std::unique_ptr<WebMgmtLogic> mgmt;
  std::string sessionID;
  std::shared_ptr<UMLDAP> directory;
  AccountContext context;
  std::unique_ptr<AccountLists> lists;
  std::unique_ptr<AccountChanges> changes;
};

}  // namespace asx::webconsole::testbed
