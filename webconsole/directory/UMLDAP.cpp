/*
 * Lists users and groups from an LDAP directory and writes their account-management data back.
 * Searches and modifies go through sendWithRetry under requestLock_, which reconnects when the
 * server cannot be reached; makeRequest returns a whole result, while forEachUser streams entries
 * through a HandOff to a worker. The account data comes from directory attributes (source 2) or
 * from the store (source 1), and writeBack follows the same choice. DNs are normalised with
 * cleanDN on the way in, so that later comparisons of users with group members can be exact.
 */
#include "webconsole/directory/UMLDAP.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "common/util/UnicodeCase.h"
#include "common/util/Base64.h"
#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "webconsole/directory/HandOff.h"

namespace asx::webconsole {

namespace {

// Stands in for a member in a group that would otherwise be empty; see updateGroup. It is all
// lower case, so cleanDN keeps its letters and a list read back still matches it.
constexpr const char* kPlaceholderMember = "cn=__dummy__";

// The values of the entry's attribute of that name, matched without regard to case.
const std::vector<std::string>* valuesOf(const LDAPEntry& entry, const std::string& name) {
  // The result points into entry and must not outlive it. Ignoring case matters here: forEachUser
  // asks for "objectguid" while guidText looks up "objectGUID".
  for (const auto& [attribute, values] : entry.attributes) {
    if (StringHelper::equalsIgnoreCase(attribute, name)) return &values;
  }
  return nullptr;
}

// The first value, when the attribute has one.
const std::string* firstValue(const LDAPEntry& entry, const std::string& name) {
  const auto* values = valuesOf(entry, name);
  return values && !values->empty() ? &values->front() : nullptr;
}

// The GUID is raw bytes, so it is carried as Base64 text; an entry without one gives an empty
// string.
std::string guidText(const LDAPEntry& entry) {
  const std::string* v = firstValue(entry, "objectGUID");
  return v ? Base64::encode(std::vector<uint8_t>(v->begin(), v->end())) : std::string();
}

}  // namespace

// The settings are copied, but log is kept by reference and must outlive this object.
UMLDAP::UMLDAP(const DirectorySettings& settings, const LogDispatcher& log, const std::string& lastError)
    : settings_(settings), log_(log), searchBase_(settings.baseDN) {
  setState(false, lastError);
}

int UMLDAP::connectionsMade() const {
  // The counter changes under requestLock_, so this call waits for a request in progress.
  std::lock_guard<std::mutex> g(requestLock_);
  return connectionsMade_;
}

void UMLDAP::connect() {
  std::lock_guard<std::mutex> g(requestLock_);
  // Assigned only when makeConnection returns: if it throws, the former connection stays in place.
  connection_ = makeConnection();
}

std::unique_ptr<LDAPConnection> UMLDAP::makeConnection() {
  // Not connected until the bind succeeds, so a throw from any step below leaves that state.
  setState(false, "");
  if (settings_.enableProxyLogon == 3) {
    throw Error("Active Directory authentication mode can only be enabled on Windows!");
  }
  ASX_LOG(log_, 5,
          "Connecting to LDAP server " + settings_.ldapServer + ":" + std::to_string(settings_.port) + " as '" +
              settings_.systemUserDN + "'");
  if (settings_.ldapServer.empty()) throw Error("No LDAP server configured!");
  LDAPConnection::Options options;
  options.followReferrals = settings_.followReferrals != 0;
  options.networkTimeoutMs = settings_.timeoutMs;
  options.operationTimeoutMs = settings_.timeoutMs;
  // Counted before the bind, so an attempt whose bind fails counts too.
  ++connectionsMade_;
  auto connection =
      std::make_unique<LDAPConnection>(settings_.ldapServer, settings_.port, settings_.sslMode != 0, options);
  connection->bind(settings_.systemUserDN, settings_.systemUserPassword);
  ASX_LOG(log_, 5, "Bind success");
  setState(true, "");
  return connection;
}

std::vector<LDAPEntry> UMLDAP::send(const Request& request) {
  if (const auto* search = std::get_if<SearchRequest>(&request)) {
    return connection_->search(search->base, LDAPConnection::kSubtree, search->filter, search->attributes,
                               settings_.timeoutMs);
  }
  const auto& modify = std::get<ModifyRequest>(request);
  connection_->modify(modify.dn, modify.modifications, settings_.timeoutMs);
  return {};
}

void UMLDAP::sendWithRetry(const std::function<void(LDAPConnection&)>& send) {
  setState(false, "");
  // With a connection, the first pass sends, and an unreachable server leads to a new connection
  // on which the second pass sends again. Without one, the first pass only connects and the second
  // sends. If the last send fails as well, one more connection is opened and kept for the next
  // request before the throw.
  for (int sent = 0; sent < 2; ++sent) {
    if (connection_) {
      try {
        // An exception that is not an LDAPError passes straight through, so a failure in the
        // caller's own work is not retried.
        send(*connection_);
        setState(true, "");
        return;
      } catch (const LDAPError& e) {
        // The directory's own answer is the request's outcome; only a failure
        // on the way is worth a new connection.
        if (!e.isUnreachable()) throw;
        ASX_LOG(log_, 3, std::string("LDAP request failed, connecting again: ") + e.what());
      }
    }
    // Dropped first, so that if makeConnection throws, connection_ is empty and the next request
    // starts by connecting.
    connection_.reset();
    connection_ = makeConnection();
  }
  throw Error("LDAP request failed with ResultCode: Unavailable");
}

std::vector<LDAPEntry> UMLDAP::makeRequest(const Request& request) {
  std::lock_guard<std::mutex> g(requestLock_);
  std::vector<LDAPEntry> entries;
  // The lambda can ignore its argument because send uses connection_, which is the same object.
  // The entries are assigned only after a complete search, so a failed first attempt leaves
  // nothing behind.
  sendWithRetry([&](LDAPConnection&) { entries = send(request); });
  return entries;
}

AMDB& UMLDAP::store() const {
  if (!settings_.amdb) throw Error("The account management database is not open!");
  return *settings_.amdb;
}

void UMLDAP::applyCasePolicy(std::string& name) const {
  // 1 means upper case and 2 lower case; with other values the name stays as the directory spells
  // it.
  if (settings_.authUserNameCasePolicy == 1) name = UnicodeCase::toUpper(name);
  if (settings_.authUserNameCasePolicy == 2) name = UnicodeCase::toLower(name);
}

std::optional<UMUser> UMLDAP::userOf(const LDAPEntry& entry) const {
  const auto* classes = valuesOf(entry, "objectClass");
  // In Active Directory the computer class derives from user, so a search for users finds machines
  // as well.
  if (classes && std::find(classes->begin(), classes->end(), "computer") != classes->end()) return std::nullopt;
  const bool fromDirectory = settings_.accountMgmtSource == 2 && !settings_.accountMgmtAttribute.empty();
  const std::string& prefix = settings_.accountMgmtPrefix;
  // True only when the prefix starts with "uid=": "uid=" and "uid=x" pass, "cn=" does not.
  const bool nameIsLogin = settings_.userDNPrefix.rfind("uid=", 0) == 0;
  UMUser user(prefix);
  // Normalised like the member DNs in getGroupsInt, because UMGroup::getUserConfigGroup compares
  // the two exactly.
  user.dn = cleanDN(entry.dn);
  const std::string* uid = firstValue(entry, "uid");
  const std::string* sam = firstValue(entry, "samaccountname");
  const std::string login = sam ? *sam : uid ? *uid : std::string();
  const std::string* cn = firstValue(entry, "cn");
  user.objectGUID = guidText(entry);
  if (fromDirectory) {
    if (const std::string* value = firstValue(entry, settings_.accountMgmtAttribute)) {
      user.amaValue = *value;
      user.ama = AccountManagementAttribute(prefix, *value);
      // An invalid value is replaced by empty settings, while amaValue keeps the text as it was
      // read.
      if (!user.ama.valid) user.ama = AccountManagementAttribute(prefix);
    }
  }
  // With login "jdoe" and cn "John Doe", a "uid=" prefix gives the name "jdoe" and another prefix
  // "John Doe". An entry without a login falls back to its cn, and without either the name is
  // empty.
  user.name = nameIsLogin && !login.empty() ? login : cn ? *cn : std::string();
  user.uid = login;
  // Only the name follows the case policy; uid keeps the directory's spelling.
  applyCasePolicy(user.name);
  return user;
}

void UMLDAP::forEachUser(const std::function<void()>& start, const std::function<void(UMUser&&)>& onUser) {
  const bool fromDirectory = settings_.accountMgmtSource == 2 && !settings_.accountMgmtAttribute.empty();
  SearchRequest search;
  search.attributes = {"uid", "objectguid", "samaccountname", "cn", "objectClass"};
  if (fromDirectory) search.attributes.push_back(settings_.accountMgmtAttribute);
  search.filter = "(objectclass=" + LDAPConnection::escapeFilterValue(settings_.userObjectClass) + ")";
  search.base = searchBase_;
  // The store matches names ignoring case (the service writes them in its
  // own case policy), so this lookup does too.
  const bool fromStore = settings_.accountMgmtSource == 1;
  const bool byGuid = settings_.enableProxyLogon == 3;
  std::unordered_map<std::string, std::string> stored;
  if (fromStore) {
    // Read whole before the search, so no store access happens under requestLock_. Names that
    // differ only in case share one key, and emplace keeps the first of them.
    for (auto& [key, ama] : store().getAllAMAs(byGuid))
      stored.emplace(byGuid ? key : UnicodeCase::toLower(key), std::move(ama));
  }
  ASX_LOG(log_, 5, "getUsers Query: " + search.filter + ", base: " + search.base);
  // Users are made here of the entries as they are read, and handed to
  // onUser on a worker: reading and the caller's work overlap.
  HandOff<UMUser> handOff(start, onUser);
  size_t entries = 0;
  {
    std::lock_guard<std::mutex> g(requestLock_);
    sendWithRetry([&](LDAPConnection& c) {
      // Runs again from here on a retry. If the connection breaks after 300 users, the count
      // returns to 0 and restart() makes start() run before the listing begins again, so the
      // caller can discard those 300.
      entries = 0;
      handOff.restart();
      c.searchEach(search.base, LDAPConnection::kSubtree, search.filter, search.attributes, settings_.timeoutMs,
                   kMaxListedUsers, [&](const LDAPEntry& entry) {
                     // Counts every entry read, including the computers that userOf turns down.
                     ++entries;
                     std::optional<UMUser> user = userOf(entry);
                     if (!user) return;
                     if (fromStore) {
                       const auto it = stored.find(byGuid ? user->objectGUID : UnicodeCase::toLower(user->name));
                       if (it != stored.end())
                         user->ama = AccountManagementAttribute(settings_.accountMgmtPrefix, it->second);
                     }
                     handOff.add(std::move(*user));
                   });
    });
  }
  // Called after requestLock_ is released, so other requests can proceed while the worker handles
  // the remaining users. A failure of start or onUser surfaces here at the latest. If the search
  // throws, this is not reached and the destructor drops the waiting users.
  handOff.finish();
  ASX_LOG(log_, 5, "entries: " + std::to_string(entries));
}

std::vector<UMUser> UMLDAP::getUsers() {
  std::vector<UMUser> users;
  // Both callbacks run on the worker, yet users needs no lock: forEachUser returns only after the
  // last call. Clearing it at each start keeps a repeated listing free of duplicates.
  forEachUser([&] { users.clear(); }, [&](UMUser&& u) { users.push_back(std::move(u)); });
  return users;
}

bool UMLDAP::hasUser(const std::string& name) {
  if (name.empty()) return false;
  // Escaped so that characters such as * or ( in a name are matched literally and not read as
  // filter syntax.
  const std::string value = LDAPConnection::escapeFilterValue(name);
  SearchRequest search;
  search.attributes = {"uid", "samaccountname", "cn", "objectClass"};
  search.filter = "(&(objectclass=" + LDAPConnection::escapeFilterValue(settings_.userObjectClass) + ")(|(uid=" +
                  value + ")(samaccountname=" + value + ")(cn=" + value + ")))";
  search.base = searchBase_;
  ASX_LOG(log_, 5, "hasUser Query: " + search.filter + ", base: " + search.base);
  const std::string wanted = UnicodeCase::toLower(name);
  for (const LDAPEntry& entry : makeRequest(search)) {
    // The filter finds more than it should answer for: with logins as names, searching "jdoe" also
    // returns an entry with cn "jdoe" and login "asmith". Only the name that userOf derives
    // decides.
    const auto user = userOf(entry);
    if (user && UnicodeCase::toLower(user->name) == wanted) return true;
  }
  return false;
}

std::vector<UMGroup> UMLDAP::getGroups() {
  struct Kind {
    uint32_t bit;
    const char* objectClass;
    const char* memberAttribute;
  };
  static constexpr Kind kKinds[] = {
      {0x1, "groupOfNames", "member"},
      {0x2, "groupOfUniqueNames", "uniqueMember"},
      {0x4, "posixGroup", "memberUid"},
      {0x40, "group", "member"},
  };
  std::vector<UMGroup> groups;
  for (const Kind& kind : kKinds) {
    // groupTypes is a bit mask: 0x5 searches groupOfNames and posixGroup, one request each, and
    // the results follow the order of the table.
    if (!(settings_.groupTypes & kind.bit)) continue;
    auto found = getGroupsInt(searchBase_, kind.objectClass, kind.memberAttribute);
    groups.insert(groups.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  if (settings_.accountMgmtSource == 1) {
    const bool byGuid = settings_.enableProxyLogon == 3;
    // Rows written before (or by another program) may spell the DN in
    // another letter case or spacing: both sides are compared normalised.
    std::map<std::string, std::string> stored;
    // When two rows normalise to the same DN, emplace keeps the first.
    for (auto& [key, amca] : store().getAllAMCAs(byGuid)) stored.emplace(byGuid ? key : cleanDN(key), amca);
    for (UMGroup& group : groups) {
      const auto it = stored.find(byGuid ? group.objectGUID : cleanDN(group.dn));
      if (it != stored.end()) group.amca = AccountManagementConfigAttribute(settings_.accountMgmtPrefix, it->second);
    }
  }
  return groups;
}

std::vector<UMGroup> UMLDAP::getGroupsInt(const std::string& base, const std::string& objectClass,
                                          const std::string& memberAttribute) {
  const std::string& configAttribute = settings_.accountMgmtConfigAttribute;
  SearchRequest search;
  search.attributes = {"cn", "objectGUID", memberAttribute};
  if (!configAttribute.empty()) search.attributes.push_back(configAttribute);
  search.filter = "(objectclass=" + LDAPConnection::escapeFilterValue(objectClass) + ")";
  search.base = base;
  ASX_LOG(log_, 5, "getGroupsInt Query: " + search.filter + ", base: " + base);
  const auto entries = makeRequest(search);
  ASX_LOG(log_, 5, "entries: " + std::to_string(entries.size()));

  const bool posix = objectClass == "posixGroup";
  std::vector<UMGroup> groups;
  for (const LDAPEntry& entry : entries) {
    UMGroup group(settings_.accountMgmtPrefix);
    if (settings_.accountMgmtSource == 2 && !configAttribute.empty()) {
      const std::string wanted = UnicodeCase::toLower(configAttribute);
      for (const auto& [attribute, values] : entry.attributes) {
        // A configuration attribute counts only with exactly one value; with none or several the
        // group keeps its empty settings.
        if (values.size() != 1 || UnicodeCase::toLower(attribute) != wanted) continue;
        if (auto amca = AccountManagementConfigAttribute::fromData(settings_.accountMgmtPrefix, values.front())) {
          group.amca = std::move(*amca);
        }
      }
    }
    const std::string* cn = firstValue(entry, "cn");
    // A group without a cn is left out, although the count logged above includes it.
    if (!cn || cn->empty()) continue;
    group.name = *cn;
    group.objectGUID = guidText(entry);
    if (const auto* members = valuesOf(entry, memberAttribute)) {
      // The values of a posixGroup are user names, not DNs, so they stay as they are.
      for (const std::string& m : *members) group.members.push_back(posix ? m : cleanDN(m));
    }
    group.dn = cleanDN(entry.dn);
    group.isPosixGroup = posix;
    // Kept with the group because updateGroup writes the member list back to this attribute.
    group.memberAttribute = memberAttribute;
    groups.push_back(std::move(group));
  }
  return groups;
}

void UMLDAP::writeBack(const std::string& dn, const std::string& attribute, const std::string& value,
                       const std::function<void(AMDB&)>& storeWrite, const char* failureText) {
  try {
    // Replace leaves value as the attribute's only value, whatever was there before.
    if (settings_.accountMgmtSource == 2) {
      makeRequest(ModifyRequest{dn, {{LDAPConnection::ModOp::Replace, attribute, {value}}}});
    } else if (settings_.accountMgmtSource == 1) {
      // store() is called inside the try, so a store that is not open is logged like a failed
      // write.
      storeWrite(store());
    }
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, failureText);
    throw;
  }
}

void UMLDAP::updateUserAMA(const UMUser& user) {
  const std::string value = user.ama.getWriteBackValue(false);
  // The store gets name, DN and GUID together, since forEachUser looks rows up by name or by GUID
  // depending on the settings.
  writeBack(user.dn, settings_.accountMgmtAttribute, value,
            [&](AMDB& db) { db.setAMA(user.name, user.dn, user.objectGUID, value); }, "Updating the user failed");
}

void UMLDAP::updateGroupAMCA(const UMGroup& group) {
  const std::string value = group.amca.getWriteBackValue();
  writeBack(group.dn, settings_.accountMgmtConfigAttribute, value,
            [&](AMDB& db) { db.setAMCA(group.name, group.dn, group.objectGUID, value); }, "Updating the group failed");
}

bool UMLDAP::updateGroup(UMGroup& group) {
  // The schema of groupOfNames requires at least one member, so an empty list would be refused.
  // Under either of these two settings the list is sent as it stands.
  const bool withPlaceholder = settings_.enableProxyLogon != 3 && settings_.serverType != 10;
  if (withPlaceholder) {
    // This edits the caller's group, and the change stays even if the write is refused. An empty
    // list becomes just the placeholder; the placeholder plus "uid=a" becomes "uid=a"; a lone
    // placeholder stays.
    auto& m = group.members;
    if (m.empty()) {
      m.push_back(kPlaceholderMember);
    } else if (m.size() > 1) {
      const auto it = std::find(m.begin(), m.end(), kPlaceholderMember);
      if (it != m.end()) m.erase(it);
    }
  }
  // One replace: the directory applies it whole or not at all, so a refused
  // write leaves the old list and is reported as refused.
  try {
    makeRequest(ModifyRequest{group.dn, {{LDAPConnection::ModOp::Replace, group.memberAttribute, group.members}}});
    return true;
  } catch (const std::exception& e) {
    // Unlike writeBack, this does not rethrow: a lost connection and a refusal by the directory
    // both come back as false.
    ASX_LOG_EXC(log_, e, "Updating the group failed");
    return false;
  }
}

std::string UMLDAP::cleanDN(const std::string& dn) { return StringHelper::cleanDN(dn); }

}  // namespace asx::webconsole
