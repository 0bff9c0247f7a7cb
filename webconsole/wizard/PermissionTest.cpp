/*
 * Finds out whether the configured system user may write and read one attribute on a test user and
 * one on a test group, by really writing a marker value, reading it back and then putting the old
 * state back. run checks the session and both attribute names, opens one connection and sends the
 * user and then the group through testObject. A Trial records how far each test got, so that the
 * normal path and the failure path can both tell whether something has to be undone. Failures
 * within a test become a Verdict with a text, so the group is still tested when the user's test
 * fails.
 */
#include "webconsole/wizard/PermissionTest.h"

#include <ctime>

#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "webconsole/app/Talvex.h"
#include "webconsole/routes/WebHelper.h"
#include "webconsole/wizard/WizardConnection.h"
#include "common/log/LogOrigin.h"

namespace asx::webconsole {

using namespace webapi;

// The texts that differ between the user test and the group test.
struct PermissionTest::Kind {
  const char* lower;    // "user"
  const char* capital;  // "User"
  // The user's attribute holds the enrolled device's secret: its values are
  // never written to the log.
  bool secretValues;
};

namespace {

// The test replaces all values of an attribute for a moment, which for these would mean a lost
// password, an entry without its classes or a group without its members. Names are compared
// without letter case, as LDAP does.
constexpr const char* kRefused[] = {"userPassword", "objectClass", "member", "uniqueMember", "memberUid"};

// LDAP errors get the same wording as in the other wizard steps; other exceptions give their own
// text.
std::string messageOf(const std::exception& e) {
  if (const auto* l = dynamic_cast<const LDAPError*>(&e)) return WizardConnection::messageOf(*l);
  return e.what();
}

// A server may spell the attribute differently from the request, say "carLicense" for
// "carlicense", hence the comparison without letter case. The result points into e and is valid
// only as long as e lives. Null means the attribute is absent, but a list that is present may
// still be empty, so callers check both.
const std::vector<std::string>* valuesOf(const LDAPEntry& e, const std::string& name) {
  for (const auto& [attribute, values] : e.attributes)
    if (StringHelper::equalsIgnoreCase(attribute, name)) return &values;
  return nullptr;
}

}  // namespace

// An attribute value as the log may show it.
std::string PermissionTest::shown(const Kind& k, const std::string& value) {
  return k.secretValues ? std::string("???") : value;
}

// Accepts 1 to 128 characters, a letter first and then letters, digits or hyphens.
// "employee-Type2" passes; "2fa", "cn;lang-en" and a numeric OID do not. The ranges are spelled
// out because isalpha depends on the locale and is undefined for negative char values.
bool PermissionTest::testableAttribute(const NullableText& name) {
  if (!name || name->empty() || name->size() > 128) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name->front())) return false;
  for (char c : *name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  for (const char* r : kRefused)
    if (StringHelper::equalsIgnoreCase(*name, r)) return false;
  return true;
}

// Gives "MFA_TEST_" and 14 digits of local time, 23 characters in all. The resolution is one
// second, so two calls within the same second return the same text. localtime_r fills a local
// buffer, where localtime would share one between threads.
std::string PermissionTest::defaultTestValue() {
  const time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return std::string("MFA_TEST_") + text;
}

// What one test has done to its object, for putting the object back.
struct PermissionTest::Trial {
  std::string dn;
  bool existed = false;  // the attribute had values, kept in original
  std::vector<std::string> original;
  // written is set once the directory has confirmed the write, restoreTried before the one attempt
  // to undo it, restored only when that attempt succeeded.
  bool written = false, restoreTried = false, restored = false;
  std::string restoreError;
};

// Steps of testObject: their lines log as testObject(), where they always stood.
#undef ASX_LOG_FUNC
// The macro is expanded where a log line stands, so the position in the file decides: a function
// moved out of this stretch would log under its own name.
#define ASX_LOG_FUNC "testObject"

// Puts the object back and notes the outcome in t instead of throwing. The caller can therefore
// still report the result of the test itself, and failedVerdict can call this while it is handling
// another exception.
void PermissionTest::restore(LDAPConnection& connection, const Kind& k, const std::string& attribute,
                             Trial& t) const {
  const LogDispatcher& log = *c_.log;
  t.restoreTried = true;
  // Replace with the whole saved list brings back every value, not just the first: {"a", "b"}
  // returns as {"a", "b"}. If there was nothing before, a Delete without values removes the
  // attribute entirely, so no empty or leftover value stays.
  LDAPConnection::Modification m{t.existed ? LDAPConnection::ModOp::Replace : LDAPConnection::ModOp::Delete,
                                 attribute, t.existed ? t.original : std::vector<std::string>{}};
  // front() is valid here because existed is set only together with a list that is not empty.
  if (t.existed) ASX_LOG(log, 5, "Restoring original " + std::string(k.lower) + " attribute value: '" + shown(k, t.original.front()) + "'");
  else ASX_LOG(log, 5, "Removing " + std::string(k.lower) + " attribute since it didn't exist originally");
  try {
    connection.modify(t.dn, {m}, c_.directory.timeoutMs);
    t.restored = true;
    ASX_LOG(log, 5, std::string(k.capital) + " attribute restoration successful");
  } catch (const std::exception& e) {
    t.restoreError = messageOf(e);
    ASX_LOG(log, 3, "Failed to restore original " + std::string(k.lower) + " attribute value: " + t.restoreError);
  }
}

// Searches the whole subtree below the base DN and asks for the tested attribute along with the
// entry, so that the old values arrive without a second search. No match is an empty list and not
// an error; testObject goes on with the first entry.
std::vector<LDAPEntry> PermissionTest::searchObject(LDAPConnection& connection, const Kind& k,
                                                    const std::string& attribute, const std::string& filter) const {
  const LogDispatcher& log = *c_.log;
  const std::string K = k.capital;
  const std::string& base = c_.directory.baseDN;
  ASX_LOG(log, 5, K + " search filter: " + filter + ", baseDN: " + base);
  const auto found = connection.search(base, LDAPConnection::kSubtree, filter, {"dn", attribute}, c_.directory.timeoutMs);
  ASX_LOG(log, 5, K + " search returned " + std::to_string(found.size()) + " entries");
  return found;
}

// Has to run before the write, which overwrites the only other copy of the old values. An
// attribute that is returned without values counts as absent, so it will later be removed and not
// replaced.
void PermissionTest::keepOriginal(const LDAPEntry& found, const Kind& k, const std::string& attribute, Trial& t) const {
  const LogDispatcher& log = *c_.log;
  t.dn = found.dn;
  ASX_LOG(log, 5, "Found " + std::string(k.lower) + " DN: " + t.dn);
  ASX_LOG(log, 5, "Reading original value for attribute '" + attribute + "' before test");
  if (const auto* v = valuesOf(found, attribute); v && !v->empty()) {
    t.existed = true;
    t.original = *v;
    ASX_LOG(log, 5, "Original " + std::string(k.lower) + " attribute value: '" + shown(k, t.original.front()) + "'");
  } else {
    ASX_LOG(log, 5, std::string(k.capital) + " attribute did not exist originally");
  }
}

// Returns whether the value written could be read again; a write or search that the directory
// refuses is thrown instead. The two are reported differently: false leads to completedVerdict, an
// exception to failedVerdict.
bool PermissionTest::writeAndReadBack(LDAPConnection& connection, const Kind& k, const std::string& attribute,
                                      const std::string& value, Trial& t) const {
  const LogDispatcher& log = *c_.log;
  const int limit = c_.directory.timeoutMs;
  ASX_LOG(log, 5, "Testing write permission for attribute '" + attribute + "'");
  // Replace works for both starting points: it creates a missing attribute and swaps the values of
  // an existing one, where an Add would fail on a single-valued attribute that is already filled.
  connection.modify(t.dn, {{LDAPConnection::ModOp::Replace, attribute, {value}}}, limit);
  // Set before the read-back, so that a search that throws still leads to a restore.
  t.written = true;
  ASX_LOG(log, 5, std::string(k.capital) + " attribute write successful");
  const auto back = connection.search(t.dn, LDAPConnection::kBase, "(objectClass=*)", {attribute}, limit);
  const std::vector<std::string>* read = back.empty() ? nullptr : valuesOf(back.front(), attribute);
  // An account that may write but not read gets the entry without the attribute, so read is null
  // and the test counts as not confirmed.
  return read && !read->empty() && read->front() == value;
}

// Whether the test passed depends on confirmed alone. A failed restore leaves the verdict
// positive, because the rights were shown to exist, but its error is added to the text.
PermissionTest::Verdict PermissionTest::completedVerdict(const Kind& k, const std::string& name,
                                                         const std::string& attribute, bool confirmed, const Trial& t) {
  const std::string on = "attribute '" + attribute + "' on " + k.lower + " '" + name + "'";
  if (!confirmed) return {false, "Failed to read back test value for " + on + "."};
  if (!t.restored)
    return {true, "Successfully tested write/read permissions for " + on +
                      ". The original value could not be restored: " + t.restoreError};
  return {true, "Successfully tested write/read permissions for " + on + ". Original value restored."};
}

PermissionTest::Verdict PermissionTest::failedVerdict(LDAPConnection& connection, const Kind& k,
                                                      const std::string& name, const std::string& attribute,
                                                      const std::exception& e, Trial& t) const {
  const LogDispatcher& log = *c_.log;
  const std::string K = k.capital;
  // If the read-back threw, written is true and no restore was tried, so it is done now. If the
  // write itself was refused, written is still false and there is nothing to undo.
  if (t.written && !t.restoreTried) restore(connection, k, attribute, t);
  const std::string message = messageOf(e);
  ASX_LOG(log, 1, K + " permission test exception: " + message);
  ASX_LOG(log, 5, K + " permission test stack trace: " + describeException(e));
  std::string text = "Permission test failed for " + std::string(k.lower) + " '" + name + "': " + message;
  if (t.written && !t.restored) text += " The original value could not be restored: " + t.restoreError;
  return {false, text};
}

#undef ASX_LOG_FUNC
// From here on log lines carry the name of the function they stand in again.
#define ASX_LOG_FUNC __func__

// The steps depend on their order: find the object, save its values, write and read back, restore,
// and only then word the verdict, which needs the outcome of the restore. The restore follows
// whether or not the value was confirmed.
PermissionTest::Verdict PermissionTest::testObject(LDAPConnection& connection, const Kind& k, const std::string& name,
                                                   const std::string& attribute, const std::string& filter) const {
  const LogDispatcher& log = *c_.log;
  // Declared outside the try block because the handler needs it to know what was already written.
  Trial t;
  try {
    ASX_LOG(log, 5, "Starting " + std::string(k.lower) + " permission test");
    const std::string value = c_.testValue();
    ASX_LOG(log, 5, "Using test value: " + value);
    const auto found = searchObject(connection, k, attribute, filter);
    if (found.empty()) {
      const std::string text = std::string(k.capital) + " '" + name + "' not found in directory.";
      ASX_LOG(log, 3, text);
      // Returns before anything was written, so no restore is due.
      return {false, text};
    }
    keepOriginal(found.front(), k, attribute, t);
    const bool confirmed = writeAndReadBack(connection, k, attribute, value, t);
    restore(connection, k, attribute, t);
    return completedVerdict(k, name, attribute, confirmed, t);
  } catch (const std::exception& e) {
    return failedVerdict(connection, k, name, attribute, e, t);
  }
}

// A step of run: its lines log as run(), where they always stood.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "run"

// Fills the caller's pointer and throws if the connection cannot be made or the bind is refused;
// run turns that into the answer. Server, credentials and TLS settings come from the stored
// directory settings, not from the request.
void PermissionTest::openConnection(std::unique_ptr<LDAPConnection>& connection) const {
  const LogDispatcher& log = *c_.log;
  const DirectorySettings& d = c_.directory;
  if (d.enableProxyLogon == 3) {
    // The Windows build binds with the process's own identity here.
    ASX_LOG(log, 5, "Using Windows integrated authentication");
    throw Error("Active Directory is not available on non-Windows systems");
  }
  ASX_LOG(log, 5, "Creating test LDAP connection to " + d.ldapServer + ":" + std::to_string(d.port) + " as '" +
                      d.systemUserDN + "'");
  LDAPConnection::Options o;
  // One limit serves for connecting and for each operation; the searches and modifications also
  // pass it explicitly.
  o.networkTimeoutMs = o.operationTimeoutMs = d.timeoutMs;
  o.followReferrals = d.followReferrals != 0;
  o.tlsCheck = LDAPConnection::Options::TlsCheck::Always;
  o.tlsCaFile = c_.tlsCaFile;
  connection = std::make_unique<LDAPConnection>(d.ldapServer, d.port, d.sslMode != 0, o);
  connection->bind(d.systemUserDN, d.systemUserPassword);
  ASX_LOG(log, 5, "LDAP connection bind successful");
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

namespace {

// The user may be given by any of three names: "alice" with the class "person" yields
// (&(objectclass=person)(|(uid=alice)(cn=alice)(samaccountname=alice))). Both values are escaped,
// since an unescaped "*" would match any user and the test would write to whichever entry came
// first.
std::string userFilter(const std::string& objectClass, const std::string& user) {
  const std::string u = LDAPConnection::escapeFilterValue(user);
  return "(&(objectclass=" + LDAPConnection::escapeFilterValue(objectClass) + ")(|(uid=" + u + ")(cn=" + u +
         ")(samaccountname=" + u + ")))";
}

// Accepts the group classes of Active Directory as well as those of other directories, and finds
// the group by its cn only.
std::string groupFilter(const std::string& group) {
  return "(&(|(objectclass=group)(objectclass=groupOfNames)(objectclass=groupOfUniqueNames)(objectclass=posixGroup))(cn=" +
         LDAPConnection::escapeFilterValue(group) + "))";
}

}  // namespace

// Two kinds of answer leave here. A refused session, an untestable attribute name or a failed
// connection gives a plain GenericResponse, and nothing has been written; once the tests have run,
// the answer is an MFAWizardPermissionTestResponse even if both failed.
PermissionTest::Answer PermissionTest::run(const MFAWizardPermissionTestRequest& request) const {
  if (auto refused = c_.checkSession(request.sessionID)) return std::make_unique<GenericResponse>(std::move(*refused));
  const LogDispatcher& log = *c_.log;
  const DirectorySettings& d = c_.directory;
  const std::string user = request.testUser.value_or(""), group = request.testGroup.value_or("");
  const std::string userAttribute = request.accountMgmtAttribute.value_or("");
  const std::string groupAttribute = request.accountMgmtConfigAttribute.value_or("");
  ASX_LOG(log, 4, "MFAWizardPermissionTest called");
  ASX_LOG(log, 5, "Test user: '" + user + "', Test group: '" + group + "'");
  ASX_LOG(log, 5, "User attribute: '" + userAttribute + "', Group attribute: '" + groupAttribute + "'");
  // Both names are checked before the connection is opened, so a bad group attribute stops the run
  // before the user's entry is touched.
  for (const auto& a : {request.accountMgmtAttribute, request.accountMgmtConfigAttribute})
    if (!testableAttribute(a))
      return std::make_unique<GenericResponse>(WebHelper::setAndLogError(
          log, RESULT::ERROR, "The attribute name '" + a.value_or("") + "' cannot be tested."));
  ASX_LOG(log, 5, "Creating LDAP test connection, enableProxyLogon=" + std::to_string(d.enableProxyLogon));
  std::unique_ptr<LDAPConnection> connection;
  try {
    openConnection(connection);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "MFAWizardPermissionTest failed");
    return std::make_unique<GenericResponse>(GenericResponse::error(messageOf(e)));
  }
  // The user's values are masked in the log and the group's are shown. testObject turns its
  // exceptions into a verdict, so the group test and the close below are still reached.
  const Verdict userVerdict =
      testObject(*connection, {"user", "User", true}, user, userAttribute, userFilter(d.userObjectClass, user));
  const Verdict groupVerdict = testObject(*connection, {"group", "Group", false}, group, groupAttribute, groupFilter(group));
  connection->close();
  ASX_LOG(log, 4, std::string("Permission test completed - User: ") + (userVerdict.passed ? "SUCCESS" : "FAILED") +
                      ", Group: " + (groupVerdict.passed ? "SUCCESS" : "FAILED"));
  auto r = std::make_unique<MFAWizardPermissionTestResponse>();
  // SUCCESS says that the tests were carried out, not that they passed. With a passing user and a
  // failing group, result is SUCCESS, errorMessage is kSomeFailed and each message tells its own
  // outcome; errorMessage is null only if both passed.
  r->result = std::string(RESULT::SUCCESS);
  r->errorMessage = userVerdict.passed && groupVerdict.passed ? NullableText() : NullableText(kSomeFailed);
  r->userTestMessage = userVerdict.message;
  r->groupTestMessage = groupVerdict.message;
  return r;
}

PermissionTest& PermissionTest::console() {
  // Stands before the static, so it is checked on every call and not only on the one that builds
  // the instance.
  requireRunningConsole();
  // The lambda runs once, even if several threads arrive together, because C++ guards the
  // initialization of local statics.
  static PermissionTest* test = [] {
    const Config& config = Talvex::config();
    Context c;
    c.log = &Talvex::log();
    c.checkSession = consoleSessionCheck();
    // d refers into c, so all settings must be assigned before c is moved into the new object.
    DirectorySettings& d = c.directory;
    d.ldapServer = config.ldapServer;
    d.port = config.port;
    d.systemUserDN = config.systemUserDN;
    d.systemUserPassword = config.systemUserPassword;
    d.sslMode = config.sslMode;
    d.followReferrals = config.followReferrals;
    d.baseDN = config.baseDN;
    d.userObjectClass = config.userObjectClass;
    d.enableProxyLogon = config.enableProxyLogon;
    return new PermissionTest(std::move(c));  // lives to the process's end, as the routes do
  }();
  return *test;
}

}  // namespace asx::webconsole
