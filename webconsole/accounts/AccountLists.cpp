#include "webconsole/accounts/AccountLists.h"

#include <algorithm>

#include "common/util/Error.h"
#include "webconsole/accounts/ConfigGroupIndex.h"
#include "webconsole/accounts/ProfilePicture.h"
#include "webconsole/accounts/UserRecord.h"
#include "webconsole/mgmt/WebMgmtLogic.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

namespace {

using webapi::GenericResponse;

bool passes(const webapi::NullableText& filterDN, const std::string& dn) {
  return !filterDN || filterDN->empty() || *filterDN == dn;
}

}  // namespace

AccountLists::AccountLists(AccountContext context) : context_(std::move(context)) {}

std::shared_ptr<UM> AccountLists::directory() const {
  auto dir = context_.mgmt ? context_.mgmt->directory() : nullptr;
  if (!dir) throw Error("The directory connection is not ready yet!");
  return dir;
}

std::string AccountLists::base() const { return context_.baseUrl ? context_.baseUrl() : std::string(); }

std::unique_ptr<GenericResponse> AccountLists::listUsers(const webapi::ListUsersRequest& request) {
  try {
    GenericResponse refused;
    if (!context_.mgmt->getMgmtSession(request.sessionID, refused)) return std::make_unique<GenericResponse>(refused);
    auto answer = std::make_unique<webapi::ListUsersResponse>();
    bool hasQOTPUsers = false;
    auto rows = listUsersInt(request.filterName, request.filterDN, request.includeQOTPWebServiceAttributes,
                             hasQOTPUsers);
    answer->users.emplace();
    answer->users->reserve(rows.size());
    for (auto& r : rows) answer->users->emplace_back(std::move(static_cast<webapi::UMUser2&>(r)));
    answer->hasQOTPUsers = hasQOTPUsers;
    return answer;
  } catch (const std::exception& e) {
    return std::make_unique<GenericResponse>(
        WebHelper::errorHandler(*context_.log, e, "", context_.mgmt ? context_.mgmt->directory().get() : nullptr));
  }
}

std::vector<UMUser2Int> AccountLists::listUsersInt(const webapi::NullableText&, const webapi::NullableText& filterDN,
                                                   bool includeQOTPWebServiceAttributes, bool& hasQOTPUsers) {
  hasQOTPUsers = false;
  const auto dir = directory();
  auto users = dir->getUsers();
  std::sort(users.begin(), users.end(), UMUserComparer());
  const auto groups = dir->getGroups();
  const ConfigGroupIndex index(groups);

  UserListing listing;
  listing.base = base();
  listing.qotpEnabled = (context_.settings.enableMFA & AccountContext::kQOTP) != 0;
  // Without a cloud client there is nothing to ask: the list is answered without device data.
  const std::shared_ptr<WebService> cloud = context_.currentCloud ? context_.currentCloud() : context_.cloud;
  listing.includeDevices = includeQOTPWebServiceAttributes && cloud;
  std::optional<ListDevicesResponse> devices;
  if (listing.includeDevices) {
    devices = cloud->listDevices(context_.settings.webServiceConfig, "", 1);
    if (devices && devices->authDevices) listing.devices = &*devices->authDevices;
    listing.cloudConnected = cloud->connected();
    listing.cloudLastError = cloud->lastError();
  }

  std::vector<UMUser2Int> rows;
  int32_t id = 0;
  rows.reserve(filterDN && !filterDN->empty() ? 1 : users.size());
  for (UMUser& u : users) {
    if (!passes(filterDN, u.dn)) continue;
    if (listing.qotpEnabled && u.ama.otp.type == "qotp") hasQOTPUsers = true;
    rows.push_back(UserRecord::make(std::move(u), id++, listing, index, *context_.log));
  }
  return rows;
}

webapi::UMGroup2 AccountLists::groupRecord(const UMGroup& g, int32_t id, const std::string& base) const {
  const auto& a = g.amca;
  webapi::UMGroup2 r;
  r.id = id;
  r.dn = g.dn;
  r.objectGUID = g.objectGUID;
  r.name = g.name;
  r.mfaEnroll = a.otpRequired;
  r.mfaUpdate = a.otpUpdate;
  r.mfaType = a.otpType;
  r.otpDigits = a.otpDigits;
  r.otpAlgorithm = a.otpAlgorithm;
  r.otpPeriod = a.otpPeriod;
  r.fido2rk = a.fido2UseRK;
  r.mfaProfileBitmap = ProfilePicture::forSettings(base, a).value_or("");
  r.asPwd = a.asPwd;
  r.members.emplace(g.members.begin(), g.members.end());
  return r;
}

std::unique_ptr<GenericResponse> AccountLists::listGroups(const webapi::ListGroupsRequest& request) {
  try {
    GenericResponse refused;
    if (!context_.mgmt->getMgmtSession(request.sessionID, refused)) return std::make_unique<GenericResponse>(refused);
    const auto groups = directory()->getGroups();
    const std::string b = base();
    const bool onlyMgmt = request.filterOnlyMgmtGroups && *request.filterOnlyMgmtGroups == "1";
    auto answer = std::make_unique<webapi::ListGroupsResponse>();
    answer->groups.emplace();
    int32_t id = 0;
    for (const UMGroup& g : groups) {
      if (!passes(request.filterDN, g.dn)) continue;
      const int32_t n = id++;  // a dropped group keeps its number used
      if (onlyMgmt && g.amca.otpType.empty() && g.amca.asPwd.empty()) continue;
      answer->groups->emplace_back(groupRecord(g, n, b));
    }
    answer->enableMFA = context_.settings.enableMFA;
    const uint32_t source = context_.settings.accountMgmtSource;
    answer->accountMgmtSource = source == 1 ? "db" : source == 2 ? "ldap" : "disabled";
    return answer;
  } catch (const std::exception& e) {
    return std::make_unique<GenericResponse>(
        WebHelper::errorHandler(*context_.log, e, "", context_.mgmt ? context_.mgmt->directory().get() : nullptr));
  }
}

}  // namespace asx::webconsole
