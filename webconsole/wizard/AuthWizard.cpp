/*
 * Carries out the steps of a setup wizard for directory logins. Each step checks the session first
 * and then runs inside guarded, which turns exceptions into error answers. The steps that need the
 * directory open their own WizardConnection, and those for connection and login bind the system
 * user before readSchema works out base DN, server type and RDN prefix. Nothing is kept between
 * steps: the login test reads the schema again, searches for the user as the system user, and
 * checks the password by binding as the entry found.
 */
#include "webconsole/wizard/AuthWizard.h"

#include <algorithm>

#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "common/util/SystemInfo.h"
#include "webconsole/app/Talvex.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

using namespace webapi;

namespace {

// A failure of the connection itself (connect, TLS, bind, no answer in
// time), told apart from a search the server refused.
class ConnectionFailure : public Error {
 public:
  // It keeps the message but is no LDAPError, so a handler for LDAPError further out does not
  // catch it.
  explicit ConnectionFailure(const LDAPError& e) : Error(WizardConnection::messageOf(e)) {}
};

// The connection made and bound: its failures are connection failures.
template <class F>
void connected(F&& step) {
  // Turns each LDAPError of the step into a connection failure, a refused bind included. A search
  // belongs in searched instead, which keeps the server's refusals apart.
  try {
    step();
  } catch (const LDAPError& e) {
    throw ConnectionFailure(e);
  }
}

// A search whose failure to reach the server is a connection failure.
std::vector<LDAPEntry> searched(WizardConnection& c, const std::string& base, int scope, const std::string& filter,
                                const std::vector<std::string>& attributes) {
  try {
    return c.search(base, scope, filter, attributes);
  } catch (const LDAPError& e) {
    // A refusal by the server passes on as the LDAPError it is, so that a caller can look at its
    // number.
    if (e.isUnreachable()) throw ConnectionFailure(e);
    throw;
  }
}

// Null means the attribute is absent, which readSchema tells apart from one present without a
// value. The pointer leads into e and is valid only while e lives. Letter case is ignored, as LDAP
// attribute names have none.
const std::vector<std::string>* valuesOf(const LDAPEntry& e, std::string_view name) {
  for (const auto& [attribute, values] : e.attributes)
    if (StringHelper::equalsIgnoreCase(attribute, name)) return &values;
  return nullptr;
}

NullableText firstValue(const LDAPEntry& e, std::string_view name) {
  const auto* v = valuesOf(e, name);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

template <class T>
std::unique_ptr<GenericResponse> boxed(T answer) {
  // Made as T, so the fields of the specific response stay behind the base pointer.
  return std::make_unique<T>(std::move(answer));
}

std::unique_ptr<GenericResponse> errorAnswer(const std::string& message) {
  return std::make_unique<GenericResponse>(GenericResponse::error(message));
}

// The steps pick their name by index, 0 to 4, for the log; a new entry in the middle would shift
// the names after it.
constexpr const char* kOperationNames[] = {"AuthWizardSelectMethod", "AuthWizardTestConnection",
                                           "AuthWizardVerifySystemUser", "AuthWizardVerifyUserDnSuffix",
                                           "AuthWizardTestLogin"};

}  // namespace

// A ConnectionFailure is logged as a single line with its message, other failures with the
// exception. Its handler must stay before the one for std::exception, which would otherwise take
// it.
AuthWizard::Answer AuthWizard::guarded(const char* operation, const std::function<Answer()>& step) const {
  const LogDispatcher& log = *c_.log;
  try {
    return step();
  } catch (const ConnectionFailure& e) {
    ASX_LOG(log, 1, std::string(operation) + " LDAP error: " + e.what());
    return errorAnswer(e.what());
  } catch (const LDAPError& e) {
    ASX_LOG_EXC(log, e, std::string(operation) + " failed");
    return errorAnswer(WizardConnection::messageOf(e));
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, std::string(operation) + " failed");
    return errorAnswer(e.what());
  }
}

AuthWizard::Answer AuthWizard::selectMethod(const AuthWizardSelectMethodRequest& request) const {
  if (auto refused = c_.checkSession(request.sessionID)) return boxed(std::move(*refused));
  return guarded(kOperationNames[0], [&]() -> Answer {
    if (request.authMethod == "ad") {
      // The Windows build reads the machine's domain here; this one has none.
      if (!c_.onWindows) return errorAnswer("Active Directory is not available on non-Windows systems");
      return errorAnswer("Active Directory mode requires a domain controller");
    }
    if (request.authMethod == "ldap") {
      AuthWizardSelectMethodResponse r;
      r.result = std::string(RESULT::SUCCESS);
      return boxed(std::move(r));
    }
    // The comparison is exact, so a missing method and "LDAP" in capitals end here too.
    return errorAnswer("Invalid authentication method");
  });
}

// Finds the most frequent RDN attribute. Entries uid=a,ou=x and cn=b,ou=x and uid=c,ou=x count uid
// twice and cn once, which gives "uid=". Without a usable DN the result is "uid=" as well.
std::string AuthWizard::userDnPrefix(const std::vector<LDAPEntry>& entries) {
  std::vector<std::pair<std::string, int>> counts;  // in the order first seen
  for (const auto& e : entries) {
    if (e.dn.empty()) continue;
    // Cutting at the first comma is enough even if the value holds an escaped one, because just
    // the name before "=" is used.
    const std::string rdn = e.dn.substr(0, e.dn.find(','));
    const std::string name = StringHelper::trim(rdn.substr(0, rdn.find('=')));
    if (name.empty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == name; });
    if (it == counts.end()) counts.emplace_back(name, 1);
    else ++it->second;
  }
  const std::pair<std::string, int>* best = nullptr;
  // The strict comparison lets the name seen first win a tie.
  for (const auto& c : counts)
    if (!best || c.second > best->second) best = &c;
  return best ? best->first + "=" : "uid=";
}

// Lets callers join the result to a base DN with a comma of their own: ",ou=people" becomes
// "ou=people", and null or blank becomes "". One leading comma is removed, not several.
std::string AuthWizard::cleanSuffix(const NullableText& suffix) {
  std::string s = StringHelper::trim(suffix.value_or(""));
  if (!s.empty() && s.front() == ',') s.erase(0, 1);
  return s;
}

AuthWizard::Schema AuthWizard::readSchema(WizardConnection& connection) {
  // A base search on the empty DN reads the server's root entry. "*" asks for the user attributes
  // and "+" for the operational ones, among which servers publish namingContexts.
  const auto root = searched(connection, "", LDAPConnection::kBase, "(objectClass=*)", {"*", "+"});
  Schema s;
  if (!root.empty()) {
    const LDAPEntry& r = root.front();
    NullableText base = firstValue(r, "defaultNamingContext");
    // Used if defaultNamingContext is absent, not if it is present but empty. Of several naming
    // contexts the first one listed is taken.
    if (!valuesOf(r, "defaultNamingContext")) base = firstValue(r, "namingContexts");
    s.baseDn = base.value_or("");
    s.serverType = valuesOf(r, "forestFunctionality") ? "MS_ADS" : "OPENLDAP";
  }
  // Also reached when the root entry did not come back at all. Later searches need a base, so the
  // step ends here.
  if (s.baseDn.empty()) throw Error("Could not determine Base DN.");
  if (s.serverType == "MS_ADS") {
    s.userDnPrefix = "cn=";
  } else {
    std::vector<LDAPEntry> people;
    try {
      // A sample of up to ten people is enough to guess the prefix and spares a large directory a
      // full search. Since searched does not cover this call, its sorting of failures is repeated
      // below.
      people = connection.searchFirstPage(s.baseDn, "(objectClass=person)", {"dn"}, 10);
    } catch (const LDAPError& e) {
      if (e.isUnreachable()) throw ConnectionFailure(e);
      throw;
    }
    s.userDnPrefix = userDnPrefix(people);
  }
  return s;
}

AuthWizard::Answer AuthWizard::testConnection(const AuthWizardTestConnectionRequest& request) const {
  if (auto refused = c_.checkSession(request.sessionID)) return boxed(std::move(*refused));
  return guarded(kOperationNames[1], [&]() -> Answer {
    WizardConnection connection(request, c_.limits);
    // The bind comes first, so that readSchema searches with the system user's rights.
    connected([&] { connection.bindSystemUser(); });
    const Schema s = readSchema(connection);
    AuthWizardTestConnectionResponse r;
    r.status = std::string();
    r.baseDn = s.baseDn;
    r.serverType = s.serverType;
    r.userDnPrefix = s.userDnPrefix;
    r.result = std::string(RESULT::SUCCESS);
    return boxed(std::move(r));
  });
}

AuthWizard::Answer AuthWizard::verifySystemUser(const AuthWizardVerifySystemUserRequest& request) const {
  if (auto refused = c_.checkSession(request.sessionID)) return boxed(std::move(*refused));
  return guarded(kOperationNames[2], [&]() -> Answer {
    // A DN with an empty password is an unauthenticated bind, which many
    // servers accept for any DN: it proves nothing about the system user.
    if (!request.systemUserDn.value_or("").empty() && request.systemUserPassword.value_or("").empty())
      return errorAnswer("The system user's password is empty.");
    WizardConnection connection(request, c_.limits);
    // The bind is the whole test: if it does not throw, the system user is accepted.
    connected([&] { connection.bindSystemUser(); });
    AuthWizardVerifySystemUserResponse r;
    r.result = std::string(RESULT::SUCCESS);
    return boxed(std::move(r));
  });
}

AuthWizard::Answer AuthWizard::verifyUserDnSuffix(const AuthWizardVerifyUserDnSuffixRequest& request) const {
  if (auto refused = c_.checkSession(request.sessionID)) return boxed(std::move(*refused));
  return guarded(kOperationNames[3], [&]() -> Answer {
    WizardConnection connection(request, c_.limits);
    // Without a system user the branch is looked for anonymously.
    if (!request.systemUserDn.value_or("").empty()) connected([&] { connection.bindSystemUser(); });
    const std::string suffix = cleanSuffix(request.userDnSuffix);
    AuthWizardVerifyUserDnSuffixResponse ok;
    ok.result = std::string(RESULT::SUCCESS);
    // No suffix means users are looked for from the base DN itself, so there is no branch to
    // check. A given system user has already been bound by then, and a wrong password still fails
    // the step.
    if (suffix.empty()) return boxed(std::move(ok));
    const std::string path = suffix + "," + request.baseDn.value_or("");
    std::vector<LDAPEntry> found;
    try {
      // Base scope reads this one entry: "ou=people" under "dc=example,dc=org" is looked up as
      // "ou=people,dc=example,dc=org".
      found = searched(connection, path, LDAPConnection::kBase, "(objectClass=*)", {"objectClass"});
    } catch (const LDAPError& e) {
      // Result 32 leaves found empty and leads to the answer below; other refusals go on to
      // guarded. A lost connection is a ConnectionFailure by now and does not enter this handler.
      if (e.number() != 32) throw;
    }
    if (found.empty()) return errorAnswer("User DN suffix path '" + path + "' does not exist.");
    return boxed(std::move(ok));
  });
}

namespace {

// The refusal of a login test without user name, password or directory; else null.
std::unique_ptr<GenericResponse> incompleteLogin(const AuthWizardTestLoginRequest& request) {
  if (request.username.value_or("").empty()) return errorAnswer("A user name is required.");
  // An empty password would be an unauthenticated bind, not a login.
  if (request.password.value_or("").empty()) return errorAnswer("A password is required.");
  if (!request.ldapConfig) return errorAnswer("The directory connection is missing.");
  return nullptr;
}

// Finds user by the attribute of the proposed RDN prefix ("uid=" -> uid),
// and on Active Directory by sAMAccountName as well.
std::string loginFilter(const std::string& userDnPrefix, const std::string& serverType, const std::string& user) {
  // Drops the closing "=". The prefix must not be empty, which readSchema ensures in each of its
  // cases. With "cn=", MS_ADS and user jdoe the filter becomes (|(cn=jdoe)(sAMAccountName=jdoe)).
  const std::string prefixAttribute = userDnPrefix.substr(0, userDnPrefix.size() - 1);
  // The name is typed by the user; unescaped, a "*" in it would act as a wildcard and match other
  // entries.
  const std::string value = LDAPConnection::escapeFilterValue(user);
  std::string filter = "(" + prefixAttribute + "=" + value + ")";
  if (serverType == "MS_ADS") filter = "(|" + filter + "(sAMAccountName=" + value + "))";
  return filter;
}

// Binds as dn on a connection of its own, closed again at once.
void bindAs(const AuthWizardLdapConfig& config, const WizardConnection::Limits& limits, const std::string& dn,
            const std::string& password) {
  // A separate connection leaves the other one bound as the system user, who then searches for the
  // groups.
  WizardConnection login(config, limits);
  connected([&] { login.bind(dn, password); });
}

// The answer of a successful login: the user's attributes from entry and the
// groups below baseDn that hold her as a member.
std::unique_ptr<GenericResponse> loginAnswer(WizardConnection& system, const std::string& baseDn,
                                             const LDAPEntry& entry, const std::string& user) {
  const std::string dn = LDAPConnection::escapeFilterValue(entry.dn);
  // memberUid holds a login name, while member and uniqueMember hold a DN. An entry without uid is
  // looked up by the name that was typed.
  const std::string uid = LDAPConnection::escapeFilterValue(firstValue(entry, "uid").value_or(user));
  const auto groups = searched(system, baseDn, LDAPConnection::kSubtree,
                               "(|(member=" + dn + ")(uniqueMember=" + dn + ")(memberUid=" + uid + "))", {"cn"});
  AuthWizardTestLoginResponse r;
  AuthWizardUserAttributes& a = r.userAttributes.emplace();
  a.givenName = firstValue(entry, "givenName");
  a.surname = firstValue(entry, "sn");
  a.homeDirPath = firstValue(entry, "homeDirectory");
  a.homeDirDrive = firstValue(entry, "homeDrive");
  a.profilePath = firstValue(entry, "profilePath");
  // Set before the loop, so a user without groups gets an empty list and not null. A group without
  // a cn is left out.
  r.groupMemberships.emplace();
  for (const auto& g : groups)
    if (auto cn = firstValue(g, "cn")) r.groupMemberships->push_back(*cn);
  r.result = std::string(RESULT::SUCCESS);
  return boxed(std::move(r));
}

}  // namespace

AuthWizard::Answer AuthWizard::testLogin(const AuthWizardTestLoginRequest& request) const {
  if (auto refused = c_.checkSession(request.sessionID)) return boxed(std::move(*refused));
  const LogDispatcher& log = *c_.log;
  return guarded(kOperationNames[4], [&]() -> Answer {
    // Must come first: the lines below dereference the user name, the directory settings and the
    // password without a further test.
    if (Answer refused = incompleteLogin(request)) return refused;
    const std::string user = *request.username;
    const AuthWizardLdapConfig& config = *request.ldapConfig;

    WizardConnection system(config, c_.limits);
    connected([&] { system.bindSystemUser(); });
    const Schema s = readSchema(system);
    const std::string suffix = cleanSuffix(config.userDnSuffix);
    // Users are searched below the suffix, if one is given. The groups are later searched from
    // s.baseDn, so groups outside the users' branch are found too.
    const std::string base = suffix.empty() ? s.baseDn : suffix + "," + s.baseDn;
    const std::string filter = loginFilter(s.userDnPrefix, s.serverType, user);
    ASX_LOG(log, 5, "AuthWizardTestLogin user search filter: " + filter + ", base: " + base);
    // Requests the attributes that loginAnswer reads; a new field there needs its attribute in
    // this list.
    const auto found = searched(system, base, LDAPConnection::kSubtree, filter,
                                {"uid", "cn", "givenName", "sn", "homeDirectory", "homeDrive", "profilePath"});
    if (found.empty()) return errorAnswer("User '" + user + "' not found below '" + base + "'.");
    // With several matches the password would be tried against whichever entry came first, so the
    // test ends with the number found instead.
    if (found.size() > 1)
      return errorAnswer("User '" + user + "' is not unique below '" + base + "': " + std::to_string(found.size()) +
                         " entries found.");
    const LDAPEntry& entry = found.front();
    // A wrong password makes this bind throw, and guarded answers with the server's message. The
    // lines below therefore run for a successful login alone.
    bindAs(config, c_.limits, entry.dn, *request.password);
    ASX_LOG(log, 5, "AuthWizardTestLogin bind successful: " + entry.dn);
    return loginAnswer(system, s.baseDn, entry, user);
  });
}

AuthWizard& AuthWizard::console() {
  requireRunningConsole();
  // Built on the first call and shared by later ones, while the check for a running console is
  // made each time. The limits keep their defaults.
  static AuthWizard* wizard = [] {
    Context c;
    c.log = &Talvex::log();
    c.checkSession = consoleSessionCheck();
    c.onWindows = SystemInfo::isWindows;
    return new AuthWizard(std::move(c));  // lives to the process's end, as the routes do
  }();
  return *wizard;
}

}  // namespace asx::webconsole
