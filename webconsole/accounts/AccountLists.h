#pragma once
// The user and group lists of the management API: every listing reads the
// directory afresh through the management logic's directory connection and
// turns each user and group into its display record.
#include <memory>
#include <string>
#include <vector>

#include "webapi/UserGroupMessages.h"
#include "webconsole/accounts/AccountContext.h"
#include "webconsole/accounts/UMUser2Int.h"
#include "webconsole/directory/UM.h"

namespace asx::webconsole {

class AccountLists {
 public:
  explicit AccountLists(AccountContext context);

  // A ListUsersResponse, or an error answer (session, directory, store).
  std::unique_ptr<webapi::GenericResponse> listUsers(const webapi::ListUsersRequest& request);
  // The users by DN; only the one of filterDN when that is not empty.
  // filterName is accepted and not applied. Without a cloud client the
  // device data is not asked for. Throws the directory's and store's failures.
  std::vector<UMUser2Int> listUsersInt(const webapi::NullableText& filterName, const webapi::NullableText& filterDN,
                                       bool includeQOTPWebServiceAttributes, bool& hasQOTPUsers);
  // A ListGroupsResponse, or an error answer.
  std::unique_ptr<webapi::GenericResponse> listGroups(const webapi::ListGroupsRequest& request);

  // The directory connection; throws while there is none yet.
  std::shared_ptr<UM> directory() const;
  const AccountContext& context() const { return context_; }

 private:
  webapi::UMGroup2 groupRecord(const UMGroup& g, int32_t id, const std::string& base) const;
  std::string base() const;

  AccountContext context_;
};

}  // namespace asx::webconsole
