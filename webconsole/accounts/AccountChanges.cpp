#include "webconsole/accounts/AccountChanges.h"

#include <algorithm>

#include "common/util/Error.h"
#include "webconsole/accounts/ConfigGroupIndex.h"
#include "webconsole/directory/UMLDAP.h"
#include "webconsole/mgmt/WebMgmtLogic.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

namespace {

using webapi::GenericResponse;
using webapi::RESULT;

bool empty(const webapi::NullableText& t) { return !t || t->empty(); }

// A posixGroup lists its members by login name, every other kind by DN.
std::string memberValue(const UMGroup& g, const UMUser& u) {
  if (!g.isPosixGroup) return u.dn;
  return u.uid.empty() ? u.name : u.uid;
}

bool holds(const UMGroup& g, const UMUser& u) {
  return g.isPosixGroup ? UMGroup::containsString(g.members, u.name, true)
                        : UMGroup::containsString(g.members, u.dn, false);
}

// Removes the user's first entry; false when the group has none.
bool removeMember(UMGroup& g, const UMUser& u) {
  auto& m = g.members;
  const auto it = g.isPosixGroup ? std::find_if(m.begin(), m.end(),
                                                [&](const std::string& v) {
                                                  return UMGroup::containsString({v}, u.name, true);
                                                })
                                 : std::find(m.begin(), m.end(), u.dn);
  if (it == m.end()) return false;
  m.erase(it);
  return true;
}

}  // namespace

AccountChanges::AccountChanges(AccountLists& lists) : lists_(lists), log_(*lists.context().log) {}

std::optional<GenericResponse> AccountChanges::refused(const webapi::NullableText& sessionID) {
  GenericResponse error;
  if (!lists_.context().mgmt->getMgmtSession(sessionID, error)) return error;
  if (lists_.context().settings.ldapReadOnlyMode != 0) return GenericResponse::error(std::string(kReadOnly));
  return std::nullopt;
}

GenericResponse AccountChanges::failed(const std::exception& e) {
  return WebHelper::errorHandler(log_, e, "", lists_.context().mgmt->directory().get());
}

UMUser AccountChanges::userOf(UM& dir, const std::string& userDN) {
  auto users = dir.getUsers();
  const auto it = std::find_if(users.begin(), users.end(), [&](const UMUser& u) { return u.dn == userDN; });
  if (it == users.end()) throw Error("User not found: " + userDN);
  return std::move(*it);
}

GenericResponse AccountChanges::setAccountManagementConfig(const webapi::SetAccountManagementConfigRequest& r) {
  try {
    if (auto answer = refused(r.sessionID)) return *answer;
    if (empty(r.groupDN)) return WebHelper::setAndLogError(log_, RESULT::ERROR, "Unsupported groupDN value!");
    if (empty(r.mfaRequired)) return WebHelper::setAndLogError(log_, RESULT::ERROR, "Unsupported mfaRequired value!");
    UMGroup group(lists_.context().settings.accountMgmtPrefix);
    // The form the group list shows and looks the store up by, whatever case the caller used.
    group.dn = UMLDAP::cleanDN(*r.groupDN);
    auto& a = group.amca;
    a.otpType = r.mfaType.value_or("");
    a.otpRequired = r.mfaRequired.value_or("");
    a.otpUpdate = r.mfaUpdate.value_or("");
    a.otpDigits = r.otpDigits.value_or("");
    a.otpAlgorithm = r.otpAlgorithm.value_or("");
    a.otpPeriod = r.otpPeriod.value_or("");
    a.fido2UseRK = r.fido2UseRK.value_or("");
    a.asPwd = r.asPwd.value_or("");
    a.empty = false;
    lists_.directory()->updateGroupAMCA(group);
    return GenericResponse::success();
  } catch (const std::exception& e) {
    return failed(e);
  }
}

GenericResponse AccountChanges::assignManagementGroup(const webapi::AssignManagementGroupRequest& r) {
  try {
    if (auto answer = refused(r.sessionID)) return *answer;
    if (empty(r.userDN) || empty(r.groupDN)) {
      return WebHelper::setAndLogError(log_, RESULT::ERROR, "userDN.Length == 0 || groupDN.Length == 0");
    }
    return assign(*r.userDN, *r.groupDN);
  } catch (const std::exception& e) {
    return failed(e);
  }
}

GenericResponse AccountChanges::assign(const std::string& userDN, const std::string& groupDN) {
  bool unused = false;
  auto lu = lists_.listUsersInt(std::nullopt, userDN, false, unused);
  if (lu.empty()) return WebHelper::setAndLogError(log_, RESULT::ERROR, "lu.Count == 0");
  if (lu.size() > 1) return WebHelper::setAndLogError(log_, RESULT::ERROR, "lu.Count > 1");
  const UMUser& user = lu.front().sourceUser;
  const auto dir = lists_.directory();
  auto groups = dir->getGroups();
  const auto target = std::find_if(groups.begin(), groups.end(), [&](const UMGroup& g) { return g.dn == groupDN; });
  if (target == groups.end()) throw Error("Group not found: " + groupDN);
  const auto current = ConfigGroupIndex(groups).groupsOf(user);

  if (holds(*target, user)) {
    ASX_LOG(log_, 3, "User " + userDN + " is already member of group " + target->dn + ".");
  } else {
    target->members.push_back(memberValue(*target, user));
    if (!dir->updateGroup(*target)) {
      return WebHelper::setAndLogError(log_, RESULT::LDAP_ERROR, "LDAP group update (add) failed!");
    }
  }
  // Out of the one old group; a user in several keeps them all.
  if (current.size() == 1) {
    UMGroup& old = groups[current.front()];
    if (old.dn != target->dn && removeMember(old, user) && !dir->updateGroup(old)) {
      return WebHelper::setAndLogError(log_, RESULT::LDAP_ERROR, "LDAP group update (remove) failed!");
    }
  }
  return GenericResponse::success();
}

GenericResponse AccountChanges::removeManagementGroup(const webapi::RemoveManagementGroupRequest& r) {
  try {
    if (auto answer = refused(r.sessionID)) return *answer;
    return removeFromGroups(r.userDN.value_or(""), r.removeMultipleManagementGroups.value_or(false));
  } catch (const std::exception& e) {
    return failed(e);
  }
}

GenericResponse AccountChanges::removeFromGroups(const std::string& userDN, bool removeMultiple) {
  const auto dir = lists_.directory();
  const UMUser user = userOf(*dir, userDN);
  auto groups = dir->getGroups();
  const auto current = ConfigGroupIndex(groups).groupsOf(user);
  if (current.empty()) throw Error("User " + userDN + " is not member of a config group!");
  if (current.size() == 1) {
    UMGroup& g = groups[current.front()];
    removeMember(g, user);
    if (!dir->updateGroup(g)) return WebHelper::setAndLogError(log_, RESULT::LDAP_ERROR, "LDAP group update failed!");
    return GenericResponse::success();
  }
  if (!removeMultiple) {
    std::string names;
    for (size_t p : current) names += (names.empty() ? "" : ", ") + groups[p].name;
    return WebHelper::setAndLogError(log_, RESULT::ERROR,
                                     "User " + userDN + " has multiple config groups " + names +
                                         " and removeMultipleManagementGroups is not set!");
  }
  bool allWritten = true;
  for (size_t p : current) {
    removeMember(groups[p], user);
    allWritten = dir->updateGroup(groups[p]) && allWritten;
  }
  if (!allWritten) return WebHelper::setAndLogError(log_, RESULT::ERROR, "LDAP group update failed!");
  return GenericResponse::success();
}

GenericResponse AccountChanges::changeUserValue(const webapi::NullableText& sessionID,
                                                const webapi::NullableText& userDN,
                                                const std::function<void(AccountManagementAttribute&)>& change) {
  try {
    if (auto answer = refused(sessionID)) return *answer;
    const auto dir = lists_.directory();
    UMUser user = userOf(*dir, userDN.value_or(""));
    change(user.ama);
    dir->updateUserAMA(user);
    return GenericResponse::success();
  } catch (const std::exception& e) {
    return failed(e);
  }
}

GenericResponse AccountChanges::removeMFAEnrollment(const webapi::RemoveMFAEnrollmentRequest& r) {
  // The ASP and status parts stay.
  return changeUserValue(r.sessionID, r.userDN,
                         [](AccountManagementAttribute& ama) { ama.otp = AccountManagementAttribute::OTP::fromData(""); });
}

GenericResponse AccountChanges::removeASPEnrollment(const webapi::RemoveASPEnrollmentRequest& r) {
  // The OTP and status parts stay.
  return changeUserValue(r.sessionID, r.userDN, [](AccountManagementAttribute& ama) { ama.asp.value = 0; });
}

GenericResponse AccountChanges::updateGroupMembers(const webapi::UpdateGroupMembersRequest& r) {
  try {
    if (auto answer = refused(r.sessionID)) return *answer;
    return replaceMembers(r);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "updateGroupMembers failed");
    return WebHelper::setAndLogError(log_, RESULT::ERROR, std::string("Internal error: ") + e.what());
  }
}

GenericResponse AccountChanges::replaceMembers(const webapi::UpdateGroupMembersRequest& r) {
  const std::string groupDN = r.groupDN.value_or("");
  const size_t given = r.members ? r.members->size() : 0;
  ASX_LOG(log_, 7, "updateGroupMembers: groupDN=" + groupDN + ", members count=" + std::to_string(given));
  std::vector<std::string> members;
  members.reserve(given);
  if (r.members) {
    for (const auto& m : *r.members) {
      if (!m) throw Error("A member of the list is null");
      members.push_back(*m);
    }
  }
  const auto dir = lists_.directory();
  auto groups = dir->getGroups();
  const auto g = std::find_if(groups.begin(), groups.end(), [&](const UMGroup& x) { return x.dn == groupDN; });
  if (g == groups.end()) return WebHelper::setAndLogError(log_, RESULT::ERROR, "Group not found: " + groupDN);
  g->members = std::move(members);
  if (!dir->updateGroup(*g)) {
    return WebHelper::setAndLogError(log_, RESULT::ERROR, "Failed to update group members for group: " + groupDN);
  }
  ASX_LOG(log_, 4, "Successfully updated group members for " + groupDN);
  return GenericResponse::success();
}

}  // namespace asx::webconsole
