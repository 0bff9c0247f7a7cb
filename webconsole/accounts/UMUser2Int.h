#pragma once
// A listed user together with the directory record it was made from, for
// the logic's own use; only the UMUser2 part ever reaches JSON.
#include "webapi/UserGroupMessages.h"
#include "webconsole/directory/UMUser.h"

namespace asx::webconsole {

struct UMUser2Int : webapi::UMUser2 {
  explicit UMUser2Int(UMUser user) : sourceUser(std::move(user)) {}
  UMUser sourceUser;
};

}  // namespace asx::webconsole
