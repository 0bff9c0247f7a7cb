/*
 * Answers the user and group listings by reading the directory on each call and turning its
 * entries into display rows. A user listing gathers the groups and optional device data that its
 * rows share, then converts users one at a time as the directory delivers them. The rows wait in a
 * buffer that sorts them by DN and numbers them before they reach the caller. Group rows skip that
 * buffer and keep the directory's order. The two request handlers turn exceptions into error
 * answers, while listUsersInt lets them through.
 */
#include "webconsole/accounts/AccountLists.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <optional>
#include <string_view>

#include "common/util/Error.h"
#include "webconsole/accounts/ConfigGroupIndex.h"
#include "webconsole/accounts/ProfilePicture.h"
#include "webconsole/accounts/UserRecord.h"
#include "webconsole/mgmt/WebMgmtLogic.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

namespace {

using webapi::GenericResponse;

// Without a filter, or with an empty one, every DN passes. The comparison is exact, so a filter
// that differs only in letter case matches nothing.
bool passes(const webapi::NullableText& filterDN, const std::string& dn) {
  return !filterDN || filterDN->empty() || *filterDN == dn;
}

// What every row of one listing shares, with the groups and device answer it points into.
struct Listing {
  // shared.devices is a raw pointer into devices, so a filled Listing must stay in place: rowsOf
  // keeps it as a local and lends it out by reference.
  std::vector<UMGroup> groups;
  std::optional<ConfigGroupIndex> index;
  std::optional<ListDevicesResponse> devices;
  UserListing shared;
};

// The groups, then the device data, before any user: each row is made as
// its user arrives.
void prepare(const AccountContext& context, UM& dir, bool includeQOTPWebServiceAttributes, Listing& l) {
  l.groups = dir.getGroups();
  l.index.emplace(l.groups);
  l.shared.base = context.baseUrl ? context.baseUrl() : std::string();
  // An enableMFA of 0x5 contains the bit 0x4 and gives true; 0x1 gives false.
  l.shared.qotpEnabled = (context.settings.enableMFA & AccountContext::kQOTP) != 0;
  // Without a cloud client there is nothing to ask: the list is answered without device data.
  const std::shared_ptr<WebService> cloud = context.currentCloud ? context.currentCloud() : context.cloud;
  // The client pointer is fetched once, so the request and the two state reads below use the same
  // client even if another is swapped in meanwhile.
  l.shared.includeDevices = includeQOTPWebServiceAttributes && cloud;
  if (l.shared.includeDevices) {
    l.devices = cloud->listDevices(context.settings.webServiceConfig, "", 1);
    if (l.devices && l.devices->authDevices) l.shared.devices = &*l.devices->authDevices;
    // Read after listDevices, so that a failure of that very request shows up in the rows.
    l.shared.cloudConnected = cloud->connected();
    l.shared.cloudLastError = cloud->lastError();
  }
  l.shared.prepare(l.groups);
}

// Rows kept as their users arrive, each with the collation key of its DN
// made once, and handed out in DN order (UMUserComparer's), numbered from 0.
template <class Row>
class RowsByDN {
 public:
  void clear() {
    rows_.clear();
    keys_.clear();
    ends_.clear();
  }
  void add(Row&& row) {
    // The key is taken before the row is moved away. The row's dn must hold a value, since it is
    // dereferenced here and again when sorting.
    UMUserComparer::appendSortKey(*row.dn, keys_);
    ends_.push_back(keys_.size());
    rows_.push_back(std::move(row));
  }
  // put(row, id) for each row in DN order, ids from 0.
  template <class Put>
  void takeInOrder(Put put) {
    // Row numbers are sorted instead of the rows themselves, so each row is moved only once, on
    // its way out.
    std::vector<uint32_t> order(rows_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const int c = key(a).compare(key(b));
      // DNs with equal collation keys fall back to comparing their text, which makes the order
      // independent of arrival.
      return c != 0 ? c < 0 : *rows_[a].dn < *rows_[b].dn;
    });
    for (size_t i = 0; i < order.size(); ++i) {
      Row& row = rows_[order[i]];
      row.id = static_cast<int32_t>(i);
      put(std::move(row));
    }
    clear();
  }
  size_t size() const { return rows_.size(); }

 private:
  std::string_view key(uint32_t i) const {
    // With keys of 5 and 7 bytes, ends_ holds 5 and 12, and key(1) is the 7 bytes starting at
    // offset 5.
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(keys_).substr(begin, ends_[i] - begin);
  }

  // A deque grows without moving the rows it already holds.
  std::deque<Row> rows_;
  std::string keys_;          // every key, one after the other
  std::vector<size_t> ends_;  // where each row's key ends in keys_
};

// The rows of the users that pass filterDN, made by make(user, listing),
// handed to put in DN order after reserve(number of rows).
template <class Row, class Make, class Reserve, class Put>
void rowsOf(const AccountLists& lists, const webapi::NullableText& filterDN, bool includeQOTPWebServiceAttributes,
            bool& hasQOTPUsers, Make make, Reserve reserve, Put put) {
  hasQOTPUsers = false;
  const auto dir = lists.directory();
  Listing listing;
  prepare(lists.context(), *dir, includeQOTPWebServiceAttributes, listing);
  RowsByDN<Row> rows;
  dir->forEachUser(
      [&] {
        // Drops rows and flag together, so a pass that starts over leaves neither duplicates nor a
        // flag from users seen before.
        rows.clear();
        hasQOTPUsers = false;
      },
      [&](UMUser&& u) {
        // Filtering comes before the QOTP test, so the flag speaks only of users that are in the
        // list.
        if (!passes(filterDN, u.dn)) return;
        if (listing.shared.qotpEnabled && u.ama.otp.type == "qotp") hasQOTPUsers = true;
        rows.add(make(std::move(u), listing));
      });
  reserve(rows.size());
  rows.takeInOrder(put);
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
    // A refused session returns here, before the directory is asked for.
    if (!context_.mgmt->getMgmtSession(request.sessionID, refused)) return std::make_unique<GenericResponse>(refused);
    auto answer = std::make_unique<webapi::ListUsersResponse>();
    bool hasQOTPUsers = false;
    // Each row is made as its user arrives, without the directory record listUsersInt keeps.
    auto& users = answer->users.emplace();
    // The id 0 given to makeRow is provisional; takeInOrder overwrites it once the order is known.
    rowsOf<webapi::UMUser2>(
        *this, request.filterDN, request.includeQOTPWebServiceAttributes, hasQOTPUsers,
        [&](UMUser&& u, const Listing& l) { return UserRecord::makeRow(u, 0, l.shared, *l.index, *context_.log); },
        [&](size_t n) { users.reserve(n); }, [&](webapi::UMUser2&& row) { users.emplace_back(std::move(row)); });
    answer->hasQOTPUsers = hasQOTPUsers;
    return answer;
  } catch (const std::exception& e) {
    return std::make_unique<GenericResponse>(
        WebHelper::errorHandler(*context_.log, e, "", context_.mgmt ? context_.mgmt->directory().get() : nullptr));
  }
}

std::vector<UMUser2Int> AccountLists::listUsersInt(const webapi::NullableText&, const webapi::NullableText& filterDN,
                                                   bool includeQOTPWebServiceAttributes, bool& hasQOTPUsers) {
  std::vector<UMUser2Int> out;
  rowsOf<UMUser2Int>(
      *this, filterDN, includeQOTPWebServiceAttributes, hasQOTPUsers,
      [&](UMUser&& u, const Listing& l) { return UserRecord::make(std::move(u), 0, l.shared, *l.index, *context_.log); },
      [&](size_t n) { out.reserve(n); }, [&](UMUser2Int&& row) { out.push_back(std::move(row)); });
  return out;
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
  // Settings without a picture give an empty text instead of null.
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
    // Only the exact text "1" turns the filter on; "true" leaves it off.
    const bool onlyMgmt = request.filterOnlyMgmtGroups && *request.filterOnlyMgmtGroups == "1";
    auto answer = std::make_unique<webapi::ListGroupsResponse>();
    answer->groups.emplace();
    int32_t id = 0;
    for (const UMGroup& g : groups) {
      // The DN filter runs before numbering and the settings filter after it. If the third of four
      // groups has no settings, the others get 0, 1 and 3, yet the fourth requested by its DN gets
      // 0.
      if (!passes(request.filterDN, g.dn)) continue;
      const int32_t n = id++;  // a dropped group keeps its number used
      // An asPwd of "0" is still a setting and keeps the group in the list; only empty text counts
      // as absent.
      if (onlyMgmt && g.amca.otpType.empty() && g.amca.asPwd.empty()) continue;
      answer->groups->emplace_back(groupRecord(g, n, b));
    }
    answer->enableMFA = context_.settings.enableMFA;
    const uint32_t source = context_.settings.accountMgmtSource;
    // Values other than 1 and 2 are reported as disabled, not as an error.
    answer->accountMgmtSource = source == 1 ? "db" : source == 2 ? "ldap" : "disabled";
    return answer;
  } catch (const std::exception& e) {
    return std::make_unique<GenericResponse>(
        WebHelper::errorHandler(*context_.log, e, "", context_.mgmt ? context_.mgmt->directory().get() : nullptr));
  }
}

}  // namespace asx::webconsole
