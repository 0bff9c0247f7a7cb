#pragma once
// The account-management changes of the management API: a group's MFA
// settings, a user's management group, a user's enrolled second factor and
// account session password, and a group's member list. Each change reads the
// directory, changes the records in memory and writes them back; nothing
// holds two administrators' changes apart (the last write wins). A
// read-only installation (ldapReadOnlyMode) refuses every change.
#include <functional>
#include <memory>
#include <string>

#include "webapi/UserGroupMessages.h"
#include "webconsole/accounts/AccountLists.h"

namespace asx::webconsole {

class AccountChanges {
 public:
  static constexpr const char* kReadOnly = "This function is not available in LDAP read only mode!";

  explicit AccountChanges(AccountLists& lists);

  webapi::GenericResponse setAccountManagementConfig(const webapi::SetAccountManagementConfigRequest& request);
  // Adds the user to the target group first and only then takes him out of
  // his one old configuration group, so a failed step never leaves him in
  // none; the answer names the step that failed.
  webapi::GenericResponse assignManagementGroup(const webapi::AssignManagementGroupRequest& request);
  webapi::GenericResponse removeManagementGroup(const webapi::RemoveManagementGroupRequest& request);
  webapi::GenericResponse removeMFAEnrollment(const webapi::RemoveMFAEnrollmentRequest& request);
  webapi::GenericResponse removeASPEnrollment(const webapi::RemoveASPEnrollmentRequest& request);
  webapi::GenericResponse updateGroupMembers(const webapi::UpdateGroupMembersRequest& request);

 private:
  // The session and read-only checks every change makes first: an answer
  // when the change is refused.
  std::optional<webapi::GenericResponse> refused(const webapi::NullableText& sessionID);
  webapi::GenericResponse failed(const std::exception& e);
  webapi::GenericResponse assign(const std::string& userDN, const std::string& groupDN);
  webapi::GenericResponse removeFromGroups(const std::string& userDN, bool removeMultiple);
  webapi::GenericResponse replaceMembers(const webapi::UpdateGroupMembersRequest& request);
  // Reads the user's value, changes it and writes it back.
  webapi::GenericResponse changeUserValue(const webapi::NullableText& sessionID, const webapi::NullableText& userDN,
                                          const std::function<void(AccountManagementAttribute&)>& change);
  // The user of that DN as the directory lists it; throws when there is none.
  UMUser userOf(UM& dir, const std::string& userDN);

  AccountLists& lists_;
  const LogDispatcher& log_;
};

}  // namespace asx::webconsole
