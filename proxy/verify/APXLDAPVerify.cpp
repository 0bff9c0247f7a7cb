/*
 * Authenticates one logon against the profile's directory servers in turn and gathers the user's
 * attributes and groups for the session. On each server the request is prepared, the user's entry
 * is optionally searched as the system user, the second factor and the variable mapping run, the
 * user binds, and then come the password change, the attribute and group reads and the hand-over
 * of the results. Every step returns a Pass: Continue leads to the next step, Next to the
 * following server, Stop and End finish the logon. ServerState holds what belongs to one server,
 * while verdict_ and groupDNs_ are shared by all steps. The system user and the user have separate
 * connections, so one bind never replaces the other's identity.
 */
#include "proxy/verify/APXLDAPVerify.h"
#include "proxy/verify/APXLDAPVerifyState.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <unordered_set>

#include "common/log/Log.h"
#include "common/util/StringHelper.h"
#include "proxy/service/APX.h"
#include "proxy/config/APXConfig.h"
#include "proxy/request/APXWorker.h"
#include "proxy/variables/ASXVariables.h"
#include "proxy/directory/LDAPBindFailure.h"
#include "proxy/directory/LDAPPwdPolicy.h"
#include "proxy/request/QLCSessionInfo.h"
#include "common/log/LogOrigin.h"

namespace asx {

namespace {

using Src = ASXVariable::SourceType;
// The mask for detail lines such as filters, DNs and attribute lists, passed where other log calls
// pass a plain level like 7.
constexpr int32_t kLdapLog = APXLogMask::URGENCY_EXT_LDAP;
// A full pass logs this in endOfRoad() and returns End, so userAuthenticate() leaves without
// logging it a second time.
constexpr const char* kDone = "----- LDAP DONE -----";
// The attribute query of the user entry waits at most this long.
constexpr int kAttributeQueryMs = 5000;

// The failure of an operation on a connection that went on with an earlier
// request's bind may mean that identity is gone: operations error (a
// directory that wants a new bind), stronger or other authentication,
// invalid credentials, no access, unwilling, the connection lost.
bool identityMayBeGone(int32_t n) {
  // The time-out, 85, is not in this set: searchAsSystemUser() deals with it before asking here,
  // and in queryUserEntry() it fails the query without a new bind.
  return n == 1 || n == 8 || n == 48 || n == 49 || n == 50 || n == 53 || n == 81 || n == 91;
}

// Serves the log line only, the number itself goes to the search. Any value other than 0 and 1
// reads as Subtree.
const char* scopeName(uint32_t scope) {
  switch (scope) {
    case 0: return "Base";
    case 1: return "OneLevel";
    default: return "Subtree";
  }
}

// Name part of "name=value".
std::string namePart(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Turns a configured DN prefix into a bare attribute name: "uid=" gives "uid". A prefix of nothing
// but '=' and spaces gives an empty string, so callers must cope with an empty name.
std::string trimmedPrefix(const std::string& prefix) {
  std::string p = prefix;
  while (!p.empty() && (p.back() == '=' || p.back() == ' ')) p.pop_back();
  while (!p.empty() && (p.front() == '=' || p.front() == ' ')) p.erase(0, 1);
  return p;
}

// Tells whether an attribute's values are group DNs that the server is set to use. The bits are
// the ones by which requestUserAttributes() asks for the same names, and the names compare with
// their exact case.
bool attributeBasedGroup(const std::string& name, uint32_t groupTypes) {
  return (name == "ibm-allGroups" && (groupTypes & 0x8)) || (name == "memberOf" && (groupTypes & 0x10)) ||
         (name == "groupMembership" && (groupTypes & 0x20));
}

}  // namespace


namespace {
// Collects what the verification needs from the worker's service. In-process workers get no event
// sink: events keeps its default for them.
APXLDAPVerify::Context workerContext(APXWorker& worker) {
  APXLDAPVerify::Context c;
  const APX& service = worker.service();
  c.store = service.accountStore();
  if (!worker.inProcess()) c.events = &worker;
  c.tokens = service.tokenEngine();
  c.otp.cloudKeys = service.cloudKeys();
  c.otp.cloudClient = service.cloudClient();
  c.pool = service.ldapPool();
  return c;
}
}  // namespace

// The service's default configuration becomes the main profile. The server list comes from the
// request's own profile, while the account-management source is read from the main one.
APXLDAPVerify::APXLDAPVerify(const APXConfig& profile, QLCSessionInfo& session, APXWorker& worker)
    : APXLDAPVerify(worker.service().DEFAULTCONFIG(), profile, session, worker.service().log(),
                    workerContext(worker)) {}

// Takes every dependency as an argument, so a verification can be set up without a worker.
APXLDAPVerify::APXLDAPVerify(const APXConfig& mainProfile, const APXConfig& profile, QLCSessionInfo& session,
                             const LogDispatcher& log, Context context)
    : main_(mainProfile), profile_(profile), session_(session), log_(log), context_(std::move(context)) {}

// Bit i of the action selects names[i], so the table must stay in the order of the bits. Action
// 0x9 has bits 0 and 3 and gives AUTHENTICATE and GROUPS_INFO followed by (0x00000009); a bit
// above the sixth shows in the hex number only.
std::string APXLDAPVerify::actionText(uint32_t action) {
  static const char* names[] = {"AUTHENTICATE ", "PWD_CHG ", "USER_INFO ", "GROUPS_INFO ", "MODIFY_USER_ATTRS ",
                                "LDAP_ACTION_SMARTCARD_LOGON "};
  std::string text;
  for (int i = 0; i < 6; ++i)
    if (action & (1u << i)) text += names[i];
  return text + fmt::format(" (0x{:08X})", action);
}

// Chooses the name for the user's bind: a plain logon name for the authentication methods 1 and 2,
// otherwise a DN. With the prefix "userPrincipalName=" and the suffix "@corp", user1 binds as
// "user1@corp" under those two methods.
std::string APXLDAPVerify::bindName(const APXConfigLDAP& server, const std::string& user, const std::string& userDN,
                                    const std::string& baseDN) {
  if (server.authMethod == 1 || server.authMethod == 2) {
    return StringHelper::toLower(server.userDNPrefix) == "userprincipalname=" ? user + server.userDNSuffix : user;
  }
  // A DN found by a search wins over a built one, because the entry may lie anywhere below the
  // base.
  if (!userDN.empty()) return userDN;
  // Only the user's part is escaped: prefix and suffix are DN syntax from the configuration.
  // "uid=" with user1 and ",ou=people" gives "uid=user1,ou=people", to which the base is added
  // when appendBaseDN is set.
  std::string dn = server.userDNPrefix + LDAPConnection::escapeDNValue(user) + server.userDNSuffix;
  if (server.appendBaseDN != 0) dn += "," + baseDN;
  return dn;
}

// Applied twice: to the lists of requested attributes, and again to the entries that come back,
// since a directory may return more than was asked for.
bool APXLDAPVerify::isPasswordAttribute(const std::string& name, const APXConfigLDAP& server) {
  // Attribute options ("userPassword;binary") name the same attribute. Asked
  // for every attribute of every entry read: compared in place, not copied.
  const std::string_view n = std::string_view(name).substr(0, name.find(';'));
  static constexpr std::string_view known[] = {"userpassword", "unicodepwd", "authpassword", "sambantpassword",
                                               "sambalmpassword", "ntpwdhistory", "lmpwdhistory",
                                               "supplementalcredentials", "dbcspwd", "pwdhistory",
                                               "sambapasswordhistory"};
  for (const std::string_view k : known)
    if (StringHelper::equalsIgnoreCase(n, k)) return true;
  // The configured name counts only when it is set, or an empty setting would match an attribute
  // whose name part is empty.
  return !server.userPasswordAttribute.empty() && StringHelper::equalsIgnoreCase(n, server.userPasswordAttribute);
}

// Gives "__GROUP__=" and the name, or an empty string when the text has no '='. Callers test for
// the empty string and then record no name.
std::string APXLDAPVerify::groupNameEntry(const std::string& dn) {
  // The first RDN's value, unescaped as RFC 4514 writes it: a group named
  // "staff, ops" arrives as "cn=staff\2C ops,..." or "cn=staff\, ops,..." and
  // must give the same name as its cn attribute, not a piece of the escape.
  const size_t eq = dn.find('=');
  if (eq == std::string::npos) return std::string();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string value;
  for (size_t i = eq + 1; i < dn.size(); ++i) {
    const char c = dn[i];
    // An unescaped comma ends the RDN and an unescaped plus starts a second part of it. Escaped
    // ones never get here, because the code below steps over them together with their backslash.
    if (c == ',' || c == '+') break;
    // A backslash as the very last character has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= dn.size()) {
      value += c;
      continue;
    }
    // For "\2C" hi is 2 and lo is 12, so the byte is 2 * 16 + 12 = 44, a comma. For "\," hi is -1
    // and the character after the backslash is taken literally.
    const int hi = hex(dn[i + 1]);
    const int lo = i + 2 < dn.size() ? hex(dn[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      value += static_cast<char>(hi * 16 + lo);
      // Skips the two hex digits; the loop's own step then moves past the second one.
      i += 2;
    } else {
      value += dn[++i];
    }
  }
  return "__GROUP__=" + value;
}

// The same group can arrive from an attribute, from a member search and from several nested
// levels, so the response lists are checked before each addition.
void APXLDAPVerify::addUnique(std::vector<std::string>& list, const std::string& text) const {
  if (!StringListHelper::containsString(list, text, true, false)) list.push_back(text);
}

// Derives one connection's limits from the server's settings and the request's timer. A time-out
// of 0 counts as 10 seconds and gives 10000 ms; the cap of 3600 seconds is applied before the
// multiplication, so the product fits an int.
LDAPConnection::Options APXLDAPVerify::connectionOptions(const APXConfigLDAP& server, const TTLTimer& timer) const {
  LDAPConnection::Options o;
  o.followReferrals = server.followReferrals != 0;
  // Each step at most the server's time-out, and none past the request's end.
  const int configured = static_cast<int>(std::min<uint32_t>(server.timeout == 0 ? 10 : server.timeout, 3600)) * 1000;
  o.networkTimeoutMs = configured;
  o.operationTimeoutMs = configured;
  // A request whose time is already used up gets a deadline of now, not one in the past.
  o.deadline = LDAPConnection::Clock::now() + std::chrono::milliseconds(std::max(0, timer.getTimeRemaining()));
  return o;
}

// ---------------------------------------------------------------------------
// The road

void APXLDAPVerify::userAuthenticate(const TTLTimer& timer) {
  groupDNs_.clear();
  // A push to the authenticator app never waits past the request, and its
  // settings are those of the main profile.
  context_.otp.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timer.getTimeRemaining());
  context_.otp.defaultProfile = &main_;
  const auto& servers = profile_.configLDAPs();
  ASX_LOG(log_, 7, fmt::format("----- LDAP START, Servers available: {} -----", servers.size()));
  try {
    // Thrown inside the try, so an empty list ends as an ERROR verdict through the handler below
    // like any other failure.
    if (servers.empty()) throw Error("No LDAP servers are available!");
    for (const auto& server : servers) {
      const Pass p = serverPass(server, timer);
      // serverPass() never returns Continue, so only Next is left after this test and the loop
      // goes to the following server. If the last server returns Next too, the verdict it left
      // stands.
      if (p == Pass::Stop || p == Pass::End) return;
    }
  } catch (const std::exception& e) {
    // The verdict is replaced only when it is good or has no message. A failure that an earlier
    // step has already explained is kept.
    ASX_LOG_EXC(log_, e, "");
    // A failure after a good bind must not pass as a logon with missing data.
    // The client gets the message alone; the log line above has the full text.
    if (verdict_.isAuthOK() || verdict_.message.empty()) {
      // Only a directory error has a result number; for other exceptions ldapResult stays as the
      // new verdict sets it.
      const auto* le = dynamic_cast<const LDAPError*>(&e);
      verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, e.what());
      if (le) verdict_.ldapResult = le->number();
    }
  }
  ASX_LOG(log_, 7, kDone);
}

// Runs one server from start to end. The search comes before the bind because bindName() prefers
// the DN it finds, and the second factor's first step comes before the bind because it can settle
// the logon without one.
APXLDAPVerify::Pass APXLDAPVerify::serverPass(const APXConfigLDAP& server, const TTLTimer& timer) {
  ServerState s(server, timer);
  startPass(s);
  requestUserAttributes(s);
  // A DN the session already knows is the starting value. A search below overwrites it, and while
  // it is empty bindName() builds one.
  s.userDN = session_.getLogonUserDN();
  // Leased here but not bound: the bind follows only when findUserAsSystemUser() or
  // systemOrUserConnection() needs the system user.
  s.sys = LDAPConnectionPool::lease(context_.pool.get(), server, LDAPConnectionPool::Kind::System,
                                    connectionOptions(server, timer));
  Pass p = Pass::Continue;
  // The value 1 searches before the user's bind, as the system user. The value 2 searches
  // afterwards, on the user's own connection, in afterUserBind().
  if (server.searchForUser == 1 && (p = findUserAsSystemUser(s, timer)) != Pass::Continue) return p;
  if ((p = secondFactorBeforeBind(s)) != Pass::Continue) return p;
  // Taken after the second factor's step, so that the bind uses the password as that step leaves
  // it in s.password.
  const std::string bindPasswordAfterOTP = s.password;
  if ((p = inAuthMapping(s)) != Pass::Continue) return p;
  bool changeAfterReset = false;
  if ((p = bindUser(s, bindPasswordAfterOTP, changeAfterReset)) != Pass::Continue) return p;
  return afterUserBind(s, changeAfterReset);
}

// A server pass's steps log as serverPass(), the one function they were.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "serverPass"

// Loads the request into the server's state. It must run first, since all later steps read the
// user, the password and the action from there.
void APXLDAPVerify::startPass(ServerState& s) {
  s.baseDN = s.server.baseDN;
  // Emptied for each server, so that a pass that ends early leaves no data of an earlier server in
  // the session.
  session_.setUserAttributesResponse({});
  session_.setGroupAttributesResponse({});
  s.user = session_.authUser;
  s.password = session_.authPassword;
  s.action = session_.ldapAction;
  ASX_LOG(log_, 7, "LDAPAction: " + actionText(s.action));
  // The other actions are additions to an authentication and do not run alone. userAuthenticate()
  // turns this exception into the ERROR verdict.
  if (!(s.action & LDAP_ACTION::AUTHENTICATE)) throw Error("LDAP_ACTION_AUTHENTICATE must be specified");
  ASX_LOG(log_, 7, fmt::format("LDAP Server: '{}', SearchForUser: {}", s.server.hostname, s.server.searchForUser));
}

// Adds to the session's list what later steps rely on, then removes the password attributes. The
// order matters: names added after the removal would not be checked.
void APXLDAPVerify::requestUserAttributes(ServerState& s) {
  const APXConfigLDAP& server = s.server;
  // The attributes to read from the user entry; the list grows across servers.
  auto& req = session_.userAttributesRequest;
  if (s.action & LDAP_ACTION::GROUPS_INFO) {
    if (server.groupTypes & 0x8) req.push_back("ibm-allGroups");
    if (server.groupTypes & 0x10) req.push_back("memberOf");
    if (server.groupTypes & 0x20) req.push_back("groupMembership");
  }
  if (!server.forcePasswordChangeAttribute.empty()) req.push_back(server.forcePasswordChangeAttribute);
  if (!server.forcePasswordExpireAttribute.empty()) req.push_back(server.forcePasswordExpireAttribute);
  // An unset configuration name is empty and is skipped, so the directory is never asked for an
  // attribute without a name.
  auto addIfMissing = [&req](const std::string& name) {
    if (!name.empty() && !StringListHelper::containsString(req, name, true, false)) req.push_back(name);
  };
  // The uid is what posix groups list as their member, so groupsAfterAttributeQuery() needs it
  // even if no client asked for it.
  addIfMissing("uid");
  addIfMissing("cn");
  addIfMissing(profile_.configLogonPolicy().accountMgmtAttribute);
  // The attribute in which this server keeps the logon name; takeUserEntry() makes "__user__" from
  // its value.
  addIfMissing(StringHelper::trim(trimmedPrefix(server.userDNPrefix)));
  if (server.getSessionPassword != 0) addIfMissing(server.getSessionPasswordAttribute);
  // Whatever a client or a definition asks for, password attributes are not read.
  std::erase_if(req, [&](const std::string& name) {
    // Names from the configuration pass this test too, for example a session password attribute
    // that is itself a password attribute.
    if (!isPasswordAttribute(name, server)) return false;
    ASX_LOG(log_, 3, "Attribute '" + name + "' holds passwords and is not read");
    return true;
  });
  // requestGroupAttributes() may add a name after this filter; takeGroupEntries() therefore tests
  // the returned attributes again.
  std::erase_if(session_.groupAttributesRequest,
                [&](const std::string& name) { return isPasswordAttribute(name, server); });
  ASX_LOG(log_, kLdapLog, fmt::format("userAttributesRequest.size: {}", req.size()));
  for (size_t i = 0; i < req.size(); ++i)
    ASX_LOG(log_, kLdapLog, fmt::format("userAttributesRequest[{}]: '{}'", i, req[i]));
}

// Lets the variable mapping refuse a user before the password is tried. Without a variable manager
// there are no rules and the step is passed over.
APXLDAPVerify::Pass APXLDAPVerify::inAuthMapping(ServerState& s) {
  ASXVariableManager* vars = session_.variableManager;
  if (!vars) return Pass::Continue;
  // Set before the mapping, so that the rules of InAuth can use the DN. It is empty if no DN is
  // known yet.
  vars->addVar("__SDN__", s.userDN, Src::LDAPUser);
  vars->dumpVariables("before POINT_InAuth");
  vars->mapVariables("InAuth");
  vars->dumpVariables("after POINT_InAuth");
  // Only the mode 1 makes the permission binding. In that mode everything but the exact text TRUE
  // refuses the logon, a missing value included.
  const std::string mode = vars->resolveSource("%__LOGIN_ALLOW_MODE__%", "");
  if (StringHelper::isNumeric(std::string_view(mode)) && StringHelper::trim(mode) == "1" &&
      vars->resolveSource("%__LOGIN_ALLOW__%", "") != "TRUE") {
    ASX_LOG(log_, 1, "__LOGIN_ALLOW__ != TRUE");
    // A refused user gets the same code as one the directory does not know.
    verdict_.code = CLDAPReturnCode::NO_SUCH_OBJECT;
    writeAMA(s);
    return Pass::Stop;
  }
  return Pass::Continue;
}

// Picks the bind name and password, binds on a connection of its own and judges the verdict. On
// return changeAfterReset tells whether the logon goes on only to change a reset password.
APXLDAPVerify::Pass APXLDAPVerify::bindUser(ServerState& s, const std::string& passwordAfterOTP,
                                            bool& changeAfterReset) {
  const APXConfigLDAP& server = s.server;
  // Bind name and credentials.
  std::string bindDN = bindName(server, s.user, s.userDN, s.baseDN);
  std::string bindPassword = passwordAfterOTP;
  const ASXVariableManager* vars = session_.variableManager;
  const bool systemUserRequested =
      vars && vars->getSingleValueVariable("__lgwSystemUserMode__", Src::Vesprin) == "1";
  if ((s.user.empty() && server.sslMode != 4) || (s.action & LDAP_ACTION::SMARTCARD_LOGON) || systemUserRequested) {
    // Tells changePassword() that the bind DN is not the user's, so that it is not taken as the
    // target of the change.
    s.systemUserMode = true;
    // Without a configured system user the DN already known to the session is used, together with
    // the system user's password.
    bindDN = server.systemUserDN.empty() ? session_.getLogonUserDN() : server.systemUserDN;
    bindPassword = server.systemUserPassword;
    ASX_LOG(log_, 7, "Binding as SystemUser");
  }
  ASX_LOG(log_, 7, "Connecting to LDAP: " + server.toConnectString(bindDN) +
                       fmt::format(" (Priority: {})", server.priority));
  // A bind changes the identity of the whole connection, so the user gets a lease apart from
  // s.sys, which goes on as the system user.
  s.usr = LDAPConnectionPool::lease(context_.pool.get(), server, LDAPConnectionPool::Kind::Bind,
                                    connectionOptions(server, s.timer));
  // Kept for changePassword(): a DN that bindName() built is stored nowhere else.
  s.bindDN = bindDN;
  {
    // Continue does not mean a good bind here: userBind() also returns it for some failures, and
    // the verdict is tested below.
    const Pass p = userBind(s, bindDN, bindPassword);
    if (p != Pass::Continue) return p;
  }
  ASX_LOG(log_, 7, "Bind result: " + verdict_.toString());
  // After a reset the directory allows the bound user nothing but the
  // change of the password: a request that brings the new one goes on.
  changeAfterReset = verdict_.code == CLDAPReturnCode::IETF_ERROR_CHG_RESET && (s.action & LDAP_ACTION::PWD_CHG) &&
                     s.usr->bound();
  // The reset code is not an OK verdict although the bind stands. It passes only for a request
  // with PWD_CHG on a bound connection.
  if (!verdict_.isAuthOK() && !changeAfterReset) {
    writeAMA(s);
    return Pass::Stop;
  }
  return Pass::Continue;
}

// The steps that need a bound user, in a fixed order. The password change precedes the attribute
// query because after a reset the directory would refuse the query.
APXLDAPVerify::Pass APXLDAPVerify::afterUserBind(ServerState& s, bool changeAfterReset) {
  const APXConfigLDAP& server = s.server;
  Pass p = Pass::Continue;
  if (server.searchForUser == 2 && (p = findUserAfterBind(s, s.timer)) != Pass::Continue) return p;
  if ((p = secondFactorAfterBind(s)) != Pass::Continue) return p;
  // Host and DN enter the session only once the bind and the second factor have both let the user
  // through.
  session_.setLogonHost(server.hostname);
  session_.setLogonUserDN(s.userDN);
  if (s.action & LDAP_ACTION::PWD_CHG) {
    try {
      changePassword(s, s.timer);
      // Only a completed change lifts the reset verdict. Without this endOfRoad() would see a bad
      // verdict and skip the variables.
      if (changeAfterReset) verdict_ = CLDAPReturn(CLDAPReturnCode::SUCCESS, "");
    } catch (const std::exception& e) {
      ASX_LOG(log_, 1, std::string(": Password change failed: ") + e.what());
      // A failed change ends the logon although the bind was good: no attributes or groups are
      // handed on and no other server is tried.
      writeAMA(s);
      return Pass::Stop;
    }
  }
  if ((p = attributeQuery(s, s.timer)) != Pass::Continue) return p;
  // Groups known only after the bind (memberOf and its parents, or every
  // group without the search as the system user) carry MFA settings too:
  // the settings that decide are those of all the user's groups.
  if (main_.configLogonPolicy().accountMgmtSource != 0 && (s.action & LDAP_ACTION::GROUPS_INFO))
    findGroupConfiguration(s);
  endOfRoad(s);
  return Pass::End;
}

#undef ASX_LOG_FUNC
// Back to each function's own name, or all the functions below would log as serverPass.
#define ASX_LOG_FUNC __func__

// Finds the user's DN by name, so that users may be spread over the tree and still bind with a
// full DN. It can also read the groups early, because the settings of the second factor may depend
// on them.
APXLDAPVerify::Pass APXLDAPVerify::findUserAsSystemUser(ServerState& s, const TTLTimer& timer) {
  const APXConfigLDAP& server = s.server;
  ASX_LOG(log_, 7, "Connecting to LDAP as SystemUser: " + server.toConnectString(server.systemUserDN) +
                       fmt::format(" (Priority: {})", server.priority));
  // A kept connection bound as the system user with the same password a
  // short while ago goes on as that user: the bind would say the same.
  const bool carried = s.sys->carryOn(server.systemUserDN, server.systemUserPassword);
  if (carried) {
    // Later steps see from this flag that s.sys can be used without another bind.
    s.sysBound = true;
  } else {
    const Pass p = systemUserBind(s);
    if (p != Pass::Continue) return p;
  }
  // With the class person, the prefix "uid=" and user1 this gives
  // "(&(objectClass=person)(uid=user1))". The escape keeps a '*' or ')' in the name literal, so it
  // cannot widen the search or break the filter.
  const std::string filter = "(&(objectClass=" + server.userObjectClass + ")(" + server.userDNPrefix +
                             LDAPConnection::escapeFilterValue(s.user) + "))";
  if (session_.variableManager) {
    // The variable replaces the base for the rest of this pass, including a built bind DN and
    // group searches without a base of their own.
    const std::string base = session_.variableManager->getSingleValueVariable("__BASEDN__");
    if (!base.empty()) s.baseDN = base;
  }
  ASX_LOG(log_, 7, "SearchForUser: '" + filter + "' in '" + s.baseDN + "'");
  std::vector<LDAPEntry> entries;
  {
    const Pass p = searchAsSystemUser(s, timer, carried, filter, entries);
    if (p != Pass::Continue) return p;
  }
  {
    const Pass p = uniqueUserEntry(s, entries);
    if (p != Pass::Continue) return p;
  }
  // uniqueUserEntry() returns Continue only for a list that is not empty, so front() exists.
  takeFoundUser(s, entries.front());
  if (main_.configLogonPolicy().accountMgmtSource != 0 && (s.action & LDAP_ACTION::GROUPS_INFO)) {
    getGroups(*s.sys, timer, s, s.userDN, s.uid, 0);
    // Keeps groupsAfterAttributeQuery() from repeating these searches after the bind.
    s.groupsRead = true;
    findGroupConfiguration(s);
  }
  return Pass::Continue;
}

// The search's steps log as findUserAsSystemUser(), the one function they were.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "findUserAsSystemUser"

// Settles which entry is the user. Several matches stop the logon unless ignoreNoUniqueUser is
// set, and then the first one in the directory's order is taken.
APXLDAPVerify::Pass APXLDAPVerify::uniqueUserEntry(ServerState& s, const std::vector<LDAPEntry>& entries) {
  const APXConfigLDAP& server = s.server;
  if (entries.empty()) {
    verdict_.code = CLDAPReturnCode::NO_SUCH_OBJECT;
    ASX_LOG(log_, kLdapLog, "SearchForUser: User not found!");
    // The verdict is set in both cases, so "not found" is also the result when no further server
    // follows.
    return server.failoverOnUserNotFound != 0 ? Pass::Next : Pass::Stop;
  }
  if (entries.size() > 1 && server.ignoreNoUniqueUser == 0) {
    ASX_LOG(log_, 1, "SearchForUser: No unique user!");
    verdict_.code = CLDAPReturnCode::NO_UNIQUE_USER;
    return Pass::Stop;
  }
  s.userDN = entries.front().dn;
  if (entries.size() > 1) {
    ASX_LOG(log_, kLdapLog, "SearchForUser: No unique user!");
    for (size_t i = 0; i < entries.size(); ++i)
      ASX_LOG(log_, kLdapLog, fmt::format("DN[{}]: '{}'", i, entries[i].dn));
  }
  ASX_LOG(log_, kLdapLog, "Using UserDN: '" + s.userDN + "'");
  return Pass::Continue;
}

// Keeps the values of the found entry that later steps need, as the entry list ends with the
// search step.
void APXLDAPVerify::takeFoundUser(ServerState& s, const LDAPEntry& entry) {
  // Matches the name without regard to case and gives an empty string for an attribute that is
  // missing or has no value.
  auto firstValue = [&](const std::string& name) {
    for (const auto& [n, values] : entry.attributes)
      if (StringHelper::equalsIgnoreCase(n, name) && !values.empty()) return values.front();
    return std::string();
  };
  const APXConfigLogonPolicy& mainPolicy = main_.configLogonPolicy();
  // Only the source 2 takes the account-management value from the user's own entry.
  if (mainPolicy.accountMgmtSource == 2 && !mainPolicy.accountMgmtAttribute.empty()) {
    s.accountMgmtValue = firstValue(mainPolicy.accountMgmtAttribute);
    // The value holds the device's secret: only whether there is one is logged.
    ASX_LOG(log_, kLdapLog, std::string("AccountMgmtAttribute: ") + (s.accountMgmtValue.empty() ? "none" : "present"));
  }
  s.uid = firstValue("uid");
  if (!s.uid.empty()) ASX_LOG(log_, kLdapLog, "uid: '" + s.uid + "'");
  s.directoryName = firstValue(StringHelper::trim(trimmedPrefix(s.server.userDNPrefix)));
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

// Sets sysBound only after the bind has returned. Directory errors become a Pass; other exceptions
// go up to userAuthenticate().
APXLDAPVerify::Pass APXLDAPVerify::systemUserBind(ServerState& s) {
  try {
    s.sys->bind(s.server.systemUserDN, s.server.systemUserPassword);
    s.sysBound = true;
    return Pass::Continue;
  } catch (const LDAPError& e) {
    return systemUserBindFailed(e);
  }
}

// Sorts a failed system bind into two outcomes: an unreachable server leads to the next one,
// everything else stops the logon, since another server would not be tried for a refusal.
APXLDAPVerify::Pass APXLDAPVerify::systemUserBindFailed(const LDAPError& e) {
  if (e.isOperationFailure()) {
    ASX_LOG(log_, 5, std::string("SystemUser bind failed: ") + e.what());
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, e.what());
    verdict_.ldapResult = e.number();
    return Pass::Stop;
  }
  CLDAPReturn r = CLDAPReturn::fromDirectoryError(e.number(), e.what());
  ASX_LOG(log_, 5, "SystemUser bind failed: " + r.toString());
  verdict_ = r;
  if (e.isUnreachable()) {
    verdict_.code = CLDAPReturnCode::COM_ERROR;
    return Pass::Next;
  }
  // The code derived from the number may speak of the user's password, but it was the system user
  // who was refused. The number and text stay for diagnosis.
  verdict_.code = CLDAPReturnCode::ERROR;
  return Pass::Stop;
}

// Searches on the current connection and tries a second time only if that connection was carried
// over. Time is asked anew for each try, so the second gets what the first has left.
APXLDAPVerify::Pass APXLDAPVerify::searchAsSystemUser(ServerState& s, const TTLTimer& timer, bool carried,
                                                      const std::string& filter, std::vector<LDAPEntry>& entries) {
  auto search = [&] {
    entries = s.sys->search(s.baseDN, LDAPConnection::kSubtree, filter, session_.userAttributesRequest,
                            timer.getTimeRemaining());
  };
  try {
    search();
    return Pass::Continue;
  } catch (const LDAPError& e) {
    // A connection bound in this pass has a known identity, so its error is genuine and a new bind
    // would change nothing.
    if (!carried) throw;
    const int32_t n = e.number();
    // No answer in time: the bind this connection skipped would have met
    // the same silent server, and its failure fails over.
    if (n == 85) return systemUserBindFailed(e);
    if (!identityMayBeGone(n)) throw;
  }
  // Once, on a connection bound now; from here on everything is as for any bind.
  freshSystemConnection(s, timer);
  const Pass p = systemUserBind(s);
  if (p != Pass::Continue) return p;
  // Outside the try: a second failure is final and reaches userAuthenticate().
  search();
  return Pass::Continue;
}

// Makes the deciding bind and leaves the outcome in verdict_. Next means the server is
// unreachable, Stop a refusal; Continue covers success and also failures that bindUser() must
// still judge by the verdict.
APXLDAPVerify::Pass APXLDAPVerify::userBind(ServerState& s, const std::string& bindDN,
                                            const std::string& bindPassword) {
  const APXConfigLDAP& server = s.server;
  // A simple bind with an empty password is an unauthenticated bind that
  // many servers accept: it proves nothing.
  if (bindPassword.empty()) {
    ASX_LOG(log_, 3, "Refusing a bind with an empty password for '" + bindDN + "'");
    verdict_ = CLDAPReturn(CLDAPReturnCode::WRONG_PWD, "An empty password is not accepted");
    verdict_.ldapResult = CLDAPReturn::kInvalidCredentials;
    return Pass::Stop;
  }
  // On a policy server the one bind that decides carries the control: a
  // second bind for the policy answer would count a wrong password twice
  // toward the directory's lockout.
  const bool policy = LDAPBindFailure::usesPolicyControl(server);
  // Declared outside the try because the handler below still needs the controls of a refused bind.
  LDAPConnection::BindResponse answer;
  try {
    if (policy) {
      answer = s.usr->bindWithControls(bindDN, bindPassword, {LDAPPwdPolicy::kControlOid});
      // This call reports a refusal as a result code. The throw brings it into the same handler
      // that a failed plain bind reaches.
      if (answer.resultCode != 0) throw LDAPError(answer.resultCode, answer.errorText, answer.diagnostic);
    } else {
      s.usr->bind(bindDN, bindPassword);
    }
    verdict_ = CLDAPReturn(CLDAPReturnCode::SUCCESS, "");
    // Even a successful answer can carry a policy state, such as a password that must be changed,
    // so the control may replace the success just set.
    if (policy) passwordPolicyBind(answer);
    return Pass::Continue;
  } catch (const LDAPError& e) {
    if (!e.isOperationFailure()) {
      bool askPolicy = false;
      verdict_ = LDAPBindFailure::ldapError(server, e, askPolicy);
      if (e.isUnreachable()) {
        ASX_LOG(log_, 5, "LDAP server unreachable; doing failover...");
        return Pass::Next;
      }
      // Reads the policy control of the answer already received, so no second bind is needed; the
      // verdict taken from the number is replaced.
      if (askPolicy) passwordPolicyBind(answer);
      return Pass::Stop;
    }
    verdict_ = LDAPBindFailure::operationFailure(e);
    return Pass::Continue;  // "Bind result: " follows, then the stop of a bad verdict
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "User bind failed");
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, e.what());
    return Pass::Continue;
  }
}

// Looks up the DN of a user who has already bound by name, with that user's own rights. Few
// attributes are asked for, because attributeQuery() reads the entry itself later.
APXLDAPVerify::Pass APXLDAPVerify::findUserAfterBind(ServerState& s, const TTLTimer& timer) {
  const APXConfigLDAP& server = s.server;
  // Unlike the search as the system user this one adds the suffix: "userPrincipalName=", user1 and
  // "@corp" look for userPrincipalName=user1@corp, the name used in the bind.
  const std::string filter = "(&(objectClass=" + server.userObjectClass + ")(" + server.userDNPrefix +
                             LDAPConnection::escapeFilterValue(s.user) + server.userDNSuffix + "))";
  ASX_LOG(log_, kLdapLog, "SearchForUser2: '" + filter + "' in '" + s.baseDN + "'");
  std::vector<std::string> attrs{"cn"};
  const std::string& ama = profile_.configLogonPolicy().accountMgmtAttribute;
  if (!ama.empty()) attrs.push_back(ama);
  const auto entries = s.usr->search(s.baseDN, LDAPConnection::kSubtree, filter, attrs, timer.getTimeRemaining());
  if (entries.empty()) {
    ASX_LOG(log_, kLdapLog, "SearchForUser2: User not found!");
    // A bound name that the directory cannot show as a user is no logon.
    verdict_.code = CLDAPReturnCode::NO_SUCH_OBJECT;
    // Closes the connection, which is bound as a user who gets no logon, before the pass is left.
    s.usr->close();
    return server.failoverOnUserNotFound != 0 ? Pass::Next : Pass::Stop;
  }
  if (entries.size() == 1 || server.ignoreNoUniqueUser != 0) {
    s.userDN = entries.front().dn;
    if (entries.size() > 1) {
      ASX_LOG(log_, kLdapLog, "SearchForUser2: No unique user!");
      for (size_t i = 0; i < entries.size(); ++i)
        ASX_LOG(log_, kLdapLog, fmt::format("DN[{}]: '{}'", i, entries[i].dn));
    }
    ASX_LOG(log_, kLdapLog, "Using UserDN: '" + s.userDN + "'");
  }
  return Pass::Continue;
}

// Chooses the connection for directory reads and binds the system user if that has not happened
// yet. The reference belongs to the lease in s, so it must be fetched again after
// freshSystemConnection(). Passing no carried pointer forces a real bind instead of going on with
// an earlier one.
LDAPConnection& APXLDAPVerify::systemOrUserConnection(ServerState& s, bool* carried) {
  // Cleared first, so that every path except a real carry-on reports false.
  if (carried) *carried = false;
  if (s.sysBound) return *s.sys;
  if (s.server.systemUserDN.empty()) {
    // The fallback sees only what the user may read.
    ASX_LOG(log_, 3, "No system user is configured: the directory is read as the user");
    return *s.usr;
  }
  if (carried && s.sys->carryOn(s.server.systemUserDN, s.server.systemUserPassword)) {
    *carried = s.sysBound = true;
    return *s.sys;
  }
  // A failure here is not turned into a Pass: the exception leaves the step and ends the logon.
  s.sys->bind(s.server.systemUserDN, s.server.systemUserPassword);
  s.sysBound = true;
  return *s.sys;
}

// Replaces a system connection whose identity may be lost. The new one is not bound yet; the
// caller must do that.
void APXLDAPVerify::freshSystemConnection(ServerState& s, const TTLTimer& timer) {
  s.sys->close();
  // Must be cleared, or systemOrUserConnection() would return the new connection as if it were
  // bound.
  s.sysBound = false;
  s.sys = LDAPConnectionPool::lease(context_.pool.get(), s.server, LDAPConnectionPool::Kind::System,
                                    connectionOptions(s.server, timer));
}

// Overwrites the good verdict of the bind, which would otherwise let the logon pass without the
// user's data.
APXLDAPVerify::Pass APXLDAPVerify::attributeQueryFailed(ServerState& s, const LDAPError& e) {
  verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, e.what());
  verdict_.ldapResult = e.number();
  ASX_LOG(log_, 1, fmt::format(": LDAP query failed, rc: {} ({})", e.number(), e.what()));
  writeAMA(s);
  return Pass::Stop;
}

// Reads the user's entry after the bind and then the groups. No entry is accepted unless
// userObjectRequired is set; more than one always stops, since the data could be another user's.
APXLDAPVerify::Pass APXLDAPVerify::attributeQuery(ServerState& s, const TTLTimer& timer) {
  std::vector<LDAPEntry> entries;
  {
    const Pass p = queryUserEntry(s, timer, entries);
    if (p != Pass::Continue) return p;
  }
  ASX_LOG(log_, 7, fmt::format("LDAP query returned {} entries", entries.size()));
  if (entries.empty() && s.server.userObjectRequired != 0) {
    verdict_.code = CLDAPReturnCode::NO_SUCH_OBJECT;
    writeAMA(s);
    return Pass::Stop;
  }
  if (entries.size() > 1) {
    verdict_.code = CLDAPReturnCode::NO_UNIQUE_USER;
    writeAMA(s);
    return Pass::Stop;
  }
  std::string queriedUid;
  if (entries.size() == 1 && takeUserEntry(s, entries.front(), queriedUid) != Pass::Continue) return Pass::Stop;
  // Runs even when no entry came back, as the member searches can work from the DN alone.
  if (s.action & LDAP_ACTION::GROUPS_INFO) groupsAfterAttributeQuery(s, timer, queriedUid);
  return Pass::Continue;
}

// The attribute query's steps log as attributeQuery(), the one function they were.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "attributeQuery"

// Reads one entry by its DN if that is known, else searches by name. A result of 32 leaves the
// list empty, and attributeQuery() decides what that means.
APXLDAPVerify::Pass APXLDAPVerify::queryUserEntry(ServerState& s, const TTLTimer& timer,
                                                  std::vector<LDAPEntry>& entries) {
  const APXConfigLDAP& server = s.server;
  std::string filter = "(&(objectClass=" + server.userObjectClass + ")(" + server.userDNPrefix +
                       LDAPConnection::escapeFilterValue(s.user) + "))";
  // A base written for appending, such as ",dc=test", is no valid search base; the leading commas
  // are dropped to give "dc=test".
  std::string base = s.baseDN;
  while (!base.empty() && base.front() == ',') base.erase(0, 1);
  uint32_t scope = server.userQueryScope;
  if (!s.userDN.empty()) {
    // With scope 0 and a filter that fits every entry the answer is this one entry or none,
    // whatever its class or naming attribute.
    base = s.userDN;
    scope = 0;
    filter = "(objectclass=*)";
  }
  ASX_LOG(log_, 7, "Executing LDAP query: '" + filter + "', Query base: '" + base + "', Scope: " + scopeName(scope));
  bool carried = false;
  // A pointer and not a reference, because a new bind below replaces the connection.
  LDAPConnection* c = (server.useSystemUserForGroupAndAttributeQueries != 0 || server.searchForUser == 1)
                          ? &systemOrUserConnection(s, &carried)
                          : &*s.usr;
  auto query = [&] {
    // With 12000 ms left the limit is 5000, with 1800 ms left it is 1800.
    entries = c->search(base, static_cast<int>(scope), filter, session_.userAttributesRequest,
                        std::min(kAttributeQueryMs, timer.getTimeRemaining()));
  };
  // An entry the user may not see is an empty answer; any other failure fails the logon.
  bool bindAgain = false;
  try {
    query();
  } catch (const LDAPError& e) {
    // Only a carried-over identity is worth a new bind. After a bind in this pass the same number
    // is a real answer.
    bindAgain = carried && identityMayBeGone(e.number());
    if (!bindAgain && e.number() != 32) return attributeQueryFailed(s, e);
  }
  if (bindAgain) {
    // Once, on a connection bound now; a failed bind fails as it did without the kept one.
    freshSystemConnection(s, timer);
    // Fetched again because the old lease is gone, and without the carried argument so that a real
    // bind takes place.
    c = &systemOrUserConnection(s);
    try {
      query();
    } catch (const LDAPError& e) {
      if (e.number() != 32) return attributeQueryFailed(s, e);
    }
  }
  return Pass::Continue;
}

// Turns the entry into "name=value" texts in userResp. Group attributes become group names and DNs
// instead, and their DNs also feed the nested searches.
APXLDAPVerify::Pass APXLDAPVerify::takeUserEntry(ServerState& s, const LDAPEntry& entry, std::string& queriedUid) {
  const APXConfigLDAP& server = s.server;
  s.userDN = entry.dn;
  // The account-management value holds the device's secret: it is no user data to hand on.
  const std::string& amaMain = main_.configLogonPolicy().accountMgmtAttribute;
  // The two profiles may name different attributes, so both are held back.
  const std::string& amaRequest = profile_.configLogonPolicy().accountMgmtAttribute;
  for (const auto& [name, values] : entry.attributes) {
    if (isPasswordAttribute(name, server)) continue;
    if ((!amaMain.empty() && StringHelper::equalsIgnoreCase(name, amaMain)) ||
        (!amaRequest.empty() && StringHelper::equalsIgnoreCase(name, amaRequest)))
      continue;
    for (const auto& v : values) {
      std::string text, dnText;
      if ((s.action & LDAP_ACTION::GROUPS_INFO) && attributeBasedGroup(name, server.groupTypes)) {
        // A memberOf value "CN=staff,OU=x" gives "__GROUP__=staff" plus a "__GROUPDN__=" text with
        // the normalised DN, and no "memberOf=" text.
        text = groupNameEntry(v);
        const std::string normalised = StringHelper::normalizeDN(v);
        dnText = "__GROUPDN__=" + normalised;
        groupDNs_.push_back(normalised);
      } else {
        text = name + "=" + v;
      }
      if (!text.empty()) addUnique(s.userResp, text);
      if (!dnText.empty()) addUnique(s.userResp, dnText);
      if (name == "uid" && queriedUid.empty()) queriedUid = v;
    }
  }
  const std::string prefixName = trimmedPrefix(server.userDNPrefix);
  // Checked before the entry's values can reach the session, which happens only in endOfRoad().
  if (sameOwner(s, entry, prefixName) != Pass::Continue) return Pass::Stop;
  // The count is fixed first because the loop appends to the list it reads. With the prefix "uid="
  // the text "uid=user1" adds "__user__=user1".
  const size_t n = s.userResp.size();
  for (size_t i = 0; i < n; ++i) {
    if (StringHelper::equalsIgnoreCase(namePart(s.userResp[i]), prefixName))
      s.userResp.push_back("__user__=" + s.userResp[i].substr(s.userResp[i].find('=') + 1));
  }
  return Pass::Continue;
}

// Completes the groups in two ways: upward through the attributes of the groups already known,
// then through member searches unless those ran before the bind.
void APXLDAPVerify::groupsAfterAttributeQuery(ServerState& s, const TTLTimer& timer, const std::string& queriedUid) {
  const APXConfigLDAP& server = s.server;
  std::vector<std::string> texts;
  const auto parents = getAttributeGroupsNested(*s.usr, timer, groupDNs_, texts, server, 1);
  // Joined before getGroups() runs, so that its walk to the parents starts from these groups too.
  groupDNs_.insert(groupDNs_.end(), parents.begin(), parents.end());
  s.userResp.insert(s.userResp.end(), texts.begin(), texts.end());
  if (!s.groupsRead) {
    LDAPConnection& gc = server.useSystemUserForGroupAndAttributeQueries != 0 ? systemOrUserConnection(s) : *s.usr;
    // The uid from the search as the system user comes first; the one from the attribute query
    // fills in when no such search ran or it found none.
    getGroups(gc, timer, s, s.userDN, s.uid.empty() ? queriedUid : s.uid, 0);
    s.groupsRead = true;
  }
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

// Hands the collected data to the variables and the session, writes the last record and gives up
// the connections.
void APXLDAPVerify::endOfRoad(ServerState& s) {
  // A DN first learnt from the attribute query is the user's DN too.
  if (!s.userDN.empty()) session_.setLogonUserDN(s.userDN);
  // The variables are filled only on a good verdict; the session's response lists are set in
  // either case.
  if (verdict_.isAuthOK() && session_.variableManager) {
    ASXVariableManager& vars = *session_.variableManager;
    vars.setLDAPUserAttributeResponse(s.userResp);
    vars.setLDAPGroupAttributeResponse(s.groupResp);
    // A logon without a typed name takes it from the directory's "__user__", which is why the
    // attribute response has to be set first.
    const std::string user = s.user.empty() ? vars.getSingleValueVariable("__user__", Src::LDAPUser) : s.user;
    for (const char* name : {"__user__", "__authUser__", "uid"}) vars.addVar(name, user, Src::Proxy);
    vars.addVar("__password__", session_.authPassword, Src::Proxy);
    vars.addVar("__authPassword__", session_.authPasswordWithoutOTP, Src::Proxy);
    // Comes after the old password, since the directory now accepts only the new one.
    if (s.action & LDAP_ACTION::PWD_CHG) vars.addVar("__password__", session_.authNewPassword, Src::Proxy);
    vars.addVar("__DN__", session_.getLogonUserDN(), Src::LDAPUser);
    vars.dumpVariables("before POINT_BeforeSync");
    vars.mapVariables("BeforeSync");
    vars.dumpVariables("after POINT_BeforeSync");
  }
  ASX_LOG(log_, kLdapLog, fmt::format("userAttributesResponse.size: {}", s.userResp.size()));
  for (size_t i = 0; i < s.userResp.size(); ++i)
    ASX_LOG(log_, kLdapLog, fmt::format("userAttributesResponse[{}]: '{}'", i, s.userResp[i]));
  ASX_LOG(log_, kLdapLog, fmt::format("groupAttributesResponse.size: {}", s.groupResp.size()));
  for (size_t i = 0; i < s.groupResp.size(); ++i)
    ASX_LOG(log_, kLdapLog, fmt::format("groupAttributesResponse[{}]: '{}'", i, s.groupResp[i]));
  session_.setUserAttributesResponse(s.userResp);
  session_.setGroupAttributesResponse(s.groupResp);
  writeAMA(s);
  // Ends both leases; references taken from systemOrUserConnection() are not valid after this.
  s.usr.reset();
  s.sys.reset();
  ASX_LOG(log_, 7, kDone);
}

// Builds the modification, checks that it may be made and for whom, and sends it on the user's
// connection. The failures foreseen here set the verdict before they throw, because
// afterUserBind() only logs the exception.
void APXLDAPVerify::changePassword(ServerState& s, const TTLTimer& timer) {
  const APXConfigLDAP& server = s.server;
  std::vector<LDAPConnection::Modification> mods;
  try {
    mods = LDAPBindFailure::passwordChange(server, s.password, session_.authNewPassword);
  } catch (const Error& e) {
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, e.what());
    throw;
  }
  if (profile_.configCore().ldapReadOnlyMode != 0) {
    // Refused before anything is sent to the directory.
    verdict_ = CLDAPReturn(CLDAPReturnCode::IETF_ERROR_NO_MOD, "");
    throw Error("This function is not available in LDAP read only mode!");
  }
  // A built DN is only known as the bind DN at this point; an empty target
  // would address the server's root entry.
  std::string target = s.userDN;
  // The bind name is a usable target only if it is a DN, hence method 0, and only if it is the
  // user's: in system user mode it would be the system user's password that changes.
  if (target.empty() && server.authMethod == 0 && !s.systemUserMode) target = s.bindDN;
  if (target.empty()) {
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, "The user's DN is not known");
    throw Error("The user's DN is not known");
  }
  try {
    s.usr->modify(target, mods, timer.getTimeRemaining());
    ASX_LOG(log_, 7, "Password changed successfully!");
  } catch (const LDAPError& e) {
    const int32_t n = e.number();
    // The directory's diagnostic says more about the reason than the general text, so it is
    // preferred when there is one.
    verdict_ = CLDAPReturn(CLDAPReturnCode::ERROR, e.diagnostic().empty() ? e.what() : e.diagnostic());
    verdict_.ldapResult = n;
    if (n == 5 || n == 6 || n == 9 || n == 10) throw Error("Password change failed!");
    throw;
  }
}

// ---------------------------------------------------------------------------
// Groups

namespace {

// The member searches of getGroups: one for each group kind the server
// reads, for member (posix groups: for uid, only at the first level).
std::vector<LDAPConnection::SearchRequest> groupSearches(const APXConfigLDAP& server, const std::string& base,
                                                         const std::string& member, const std::string& uid, int depth,
                                                         const std::vector<std::string>& attributes) {
  // One row for each kind: its bit in groupTypes, the object class, and the attribute in which
  // such a group lists its members.
  struct Kind {
    uint32_t bit;
    const char* objectClass;
    const char* memberAttribute;
  };
  static const Kind kinds[] = {{0x1, "groupOfNames", "member"},
                               {0x2, "groupOfUniqueNames", "uniqueMember"},
                               {0x4, "posixGroup", "memberUid"},
                               {0x40, "group", "member"}};
  std::vector<LDAPConnection::SearchRequest> searches;
  for (const Kind& k : kinds) {
    if (!(server.groupTypes & k.bit)) continue;
    // Posix groups list user names and not DNs. At a deeper level the search would be for the same
    // uid again and find the same groups.
    if (k.bit == 0x4 && depth != 0) continue;
    const std::string value = k.bit == 0x4 ? uid : member;
    // The group filter is placed inside the "&" as it is, so it must be empty or complete with its
    // parentheses. For groupTypes 0x5 there are two searches at depth 0 and one at any deeper
    // level.
    searches.push_back({base, static_cast<int>(server.groupQueryScope),
                        std::string("(&(objectClass=") + k.objectClass + ")(" + k.memberAttribute + "=" +
                            LDAPConnection::escapeFilterValue(value) + ")" + server.groupFilter + ")",
                        attributes});
  }
  return searches;
}

}  // namespace

// Finds the groups that have the member, which is the user at depth 0 and a group further up. Only
// the call at depth 0 starts the walk to the parents, so the deeper calls it makes do not start
// walks of their own.
void APXLDAPVerify::getGroups(LDAPConnection& c, const TTLTimer& timer, ServerState& s, const std::string& member,
                              const std::string& uid, int depth) {
  const APXConfigLDAP& server = s.server;
  auto& greq = session_.groupAttributesRequest;
  // Must precede groupSearches(), which puts the list into every search.
  requestGroupAttributes(greq);
  ASX_LOG(log_, kLdapLog,
          fmt::format("groupAttributesRequest.size: {} {}", greq.size(), StringHelper::dumpStringList(greq, true)));
  const std::string base = server.groupQueryBase.empty() ? s.baseDN : server.groupQueryBase;
  // The kinds' searches go out together: one round trip to the directory
  // instead of one per kind; their answers and log lines keep the kinds' order.
  const std::vector<LDAPConnection::SearchRequest> searches = groupSearches(server, base, member, uid, depth, greq);
  auto before = [&](size_t i) {
    ASX_LOG(log_, 7, fmt::format("Executing LDAP query: '{}', Query base: '{}', Scope: {}", searches[i].filter, base,
                                 server.groupQueryScope));
  };
  auto after = [&](size_t, std::vector<LDAPEntry> entries) {
    ASX_LOG(log_, 7, fmt::format("LDAP query returned {} entries", entries.size()));
    takeGroupEntries(s, entries);
  };
  try {
    // The time is handed over as a function, so it can be asked again while the searches run.
    c.searchMany(searches, [&] { return timer.getTimeRemaining(); }, before, after);
  } catch (const LDAPError& e) {
    // A group read that fails would leave the user with missing groups.
    throw LDAPError(e.number(), std::string("Group query failed: ") + e.what(), e.diagnostic());
  }
  if (depth == 0) followParents(c, timer, s, uid);
}

// The parents' line logs as getGroups(), where the walk began.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "getGroups"

// Walks up level by level. With A in groupDNs_ and A a member of B, the first level searches A and
// appends B, the second searches B. It ends at groupNestedDepth or when a level adds nothing, so
// groups that contain each other do not keep it going.
void APXLDAPVerify::followParents(LDAPConnection& c, const TTLTimer& timer, ServerState& s, const std::string& uid) {
  const int levels = static_cast<int>(s.server.groupNestedDepth);
  std::unordered_set<std::string> read;  // DNs whose parents were searched
  size_t from = 0;                       // where the DNs of the level before begin in the list
  for (int depth = 0; depth < levels && from < groupDNs_.size(); ++depth) {
    // A copy, because getGroups() appends to groupDNs_ during the loop and could move its storage.
    const std::vector<std::string> level(groupDNs_.begin() + static_cast<std::ptrdiff_t>(from), groupDNs_.end());
    // Set before the searches, so that everything they append forms the next level.
    from = groupDNs_.size();
    for (const auto& dn : level) {
      // A DN's parents are the same every time it is searched: the first
      // level searches every DN it holds, a later one only DNs not searched yet.
      if (!read.insert(dn).second && depth > 0) continue;
      ASX_LOG(log_, 7, fmt::format("NestedDepth: {}, getgroups for DN: '{}'", depth, dn));
      getGroups(c, timer, s, dn, uid, depth + 1);
    }
  }
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

// The cn is what takeGroupEntries() recognises a group by; without it no group would be recorded.
// The checks keep the list from growing, as every getGroups() call comes through here.
void APXLDAPVerify::requestGroupAttributes(std::vector<std::string>& greq) const {
  if (std::find(greq.begin(), greq.end(), "cn") == greq.end()) greq.push_back("cn");
  const std::string& amca = main_.configLogonPolicy().accountMgmtConfigAttribute;
  if (!amca.empty() && std::find(greq.begin(), greq.end(), amca) == greq.end()) greq.push_back(amca);
}

// Sorts the answers: names and DNs of groups go to the user's response, all other attributes to
// the group response.
void APXLDAPVerify::takeGroupEntries(ServerState& s, const std::vector<LDAPEntry>& entries) {
  for (const auto& entry : entries) {
    for (const auto& [name, values] : entry.attributes) {
      if (isPasswordAttribute(name, s.server)) continue;
      for (const auto& v : values) {
        if (name == "cn") {
          addUnique(s.userResp, "__GROUP__=" + v);
          addUnique(s.userResp, "__GROUPDN__=" + entry.dn);
          // Normalised, so that different spellings of one DN count as the same when
          // followParents() looks for DNs already searched.
          groupDNs_.push_back(StringHelper::normalizeDN(entry.dn));
        } else {
          addUnique(s.groupResp, name + "=" + v);
        }
      }
    }
  }
}

// Follows the membership attributes in the group entries themselves and returns the parents of all
// levels, nearest first, without the DNs passed in. Starting at depth 1, a groupNestedDepth of 2
// reads two levels and 0 reads none. The depth limit is what ends the walk when groups contain
// each other.
std::vector<std::string> APXLDAPVerify::getAttributeGroupsNested(LDAPConnection& c, const TTLTimer& timer,
                                                                 const std::vector<std::string>& groupDNs,
                                                                 std::vector<std::string>& texts,
                                                                 const APXConfigLDAP& server, int depth) {
  std::vector<std::string> result;
  if (depth > static_cast<int>(server.groupNestedDepth)) return result;
  for (const auto& dn : groupDNs) {
    ASX_LOG(log_, 7, fmt::format("Executing LDAP query: '(objectClass=*)', Query base: '{}', Scope: {}", dn,
                                 server.groupQueryScope));
    std::vector<LDAPEntry> entries;
    try {
      // All three membership attributes are asked for; the loop below keeps those that groupTypes
      // enables.
      entries = c.search(dn, static_cast<int>(server.groupQueryScope), "(objectClass=*)",
                         {"cn", "ibm-allGroups", "memberOf", "groupMembership"}, timer.getTimeRemaining());
    } catch (const LDAPError& e) {
      if (e.number() == 32) continue;  // a group the user may not see
      throw LDAPError(e.number(), std::string("Group query failed: ") + e.what(), e.diagnostic());
    }
    ASX_LOG(log_, 7, fmt::format("LDAP query returned {} entries", entries.size()));
    for (const auto& entry : entries)
      for (const auto& [name, values] : entry.attributes) {
        if (!attributeBasedGroup(name, server.groupTypes)) continue;
        for (const auto& v : values) {
          const std::string g = groupNameEntry(v);
          // A value without '=' gives no name, but its DN is still recorded and followed.
          if (!g.empty()) texts.push_back(g);
          const std::string normalised = StringHelper::normalizeDN(v);
          texts.push_back("__GROUPDN__=" + normalised);
          result.push_back(normalised);
        }
      }
  }
  if (!result.empty()) {
    const auto more = getAttributeGroupsNested(c, timer, result, texts, server, depth + 1);
    result.insert(result.end(), more.begin(), more.end());
  }
  return result;
}

// ---------------------------------------------------------------------------
// The password policy (the second factor's steps are in APXLDAPVerifyMFA.cpp)

void APXLDAPVerify::passwordPolicyBind(const LDAPConnection::BindResponse& answer) {
  // Takes the verdict from the policy control of a bind answer, good or refused. It replaces
  // verdict_ as a whole, so it has to run after the verdict from the result number is set.
  const LDAPPwdPolicy policy(log_);
  static const std::vector<uint8_t> none;
  const LDAPConnection::ResponseControl* control = nullptr;
  for (const auto& c : answer.controls)
    if (c.type == LDAPPwdPolicy::kControlOid) {
      control = &c;
      break;
    }
  // Without a control of the expected type the first one is passed on together with its own type;
  // without any control the type and value are empty.
  if (!control && !answer.controls.empty()) control = &answer.controls.front();
  verdict_ = policy.verdict(answer.resultCode, control ? control->type : "", control ? control->value : none);
  ASX_LOG(log_, 7, "PwdPolicy: " + verdict_.toString());
}

// ---------------------------------------------------------------------------

CLDAPReturn APXLDAPVerifier::verify(const APXConfig& profile, QLCSessionInfo& session, APXWorker& worker) {
  // A new object for each logon, since verdict and group DNs belong to one request.
  // userAuthenticate() turns standard exceptions into a verdict, so the result is read from there.
  APXLDAPVerify v(profile, session, worker);
  v.userAuthenticate(worker.timer());
  return v.getLDAPReturnCode();
}

}  // namespace asx
