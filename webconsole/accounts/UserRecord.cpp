/*
 * Turns a directory user into the row that the user list shows. UserListing::prepare runs first
 * and computes what many rows share: the devices by user name and one picture per group. Each row
 * then goes through fill, which copies the plain fields, parses the recorded status, looks up the
 * device, and picks the factor and group pictures. The listing and the group index must be built
 * from the same groups in the same order, since positions from one are used in the other.
 */
#include "webconsole/accounts/UserRecord.h"

#include <array>
#include <string_view>

#include "common/token/StatusAuth.h"
#include "common/util/DecimalText.h"
#include "common/util/StringHelper.h"
#include "common/util/UnicodeCase.h"
#include "webconsole/accounts/ProfilePicture.h"

namespace asx::webconsole {

namespace {

// The four fields of a status, or none when it has another number of them.
std::optional<std::array<std::string_view, 4>> statusFields(std::string_view text) {
  // The loop runs one step past the end so that the end of the text closes the last field.
  // "1/0/0/" gives "1", "0", "0" and an empty message, while an empty text has one field and gives
  // none. A slash inside the message makes a fifth field, so that status is refused too.
  std::array<std::string_view, 4> out;
  size_t n = 0, begin = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/') continue;
    if (n == out.size()) return std::nullopt;
    out[n++] = text.substr(begin, i - begin);
    begin = i + 1;
  }
  if (n != out.size()) return std::nullopt;
  return out;
}

std::string mfaStatusText(const std::string& letter) {
  if (letter == "L") return "MFA Login successful";
  if (letter == "E") return "MFA Enrollment successful";
  if (letter == "F") return "MFA Enrollment failed";
  return "Unknown";
}

}  // namespace

UMUser2Int UserRecord::make(UMUser&& user, int32_t id, const UserListing& listing, const ConfigGroupIndex& groups,
                            const LogDispatcher& log) {
  // The user is moved into the row first, and fill then reads it from there, because the parameter
  // has been moved from by then.
  UMUser2Int row(std::move(user));
  fill(row, row.sourceUser, id, listing, groups, log);
  return row;
}

// Produces the same fields as make but only borrows the user, for callers that do not need the
// record kept with the row.
webapi::UMUser2 UserRecord::makeRow(const UMUser& u, int32_t id, const UserListing& listing,
                                    const ConfigGroupIndex& groups, const LogDispatcher& log) {
  webapi::UMUser2 row;
  fill(row, u, id, listing, groups, log);
  return row;
}

void UserRecord::fill(webapi::UMUser2& row, const UMUser& u, int32_t id, const UserListing& listing,
                      const ConfigGroupIndex& groups, const LogDispatcher& log) {
  const AccountManagementAttribute& ama = u.ama;
  row.id = id;
  row.dn = u.dn;
  row.objectGUID = u.objectGUID;
  row.name = u.name;
  row.uid = u.uid;
  fillStatus(row, ama, u.dn, log);
  row.statusTime = AccountManagementAttribute::formatTime(ama.status.time);
  row.statusSrc = ama.status.detail;
  row.aspEnabled = std::to_string(ama.asp.value);
  row.mfaType = ama.otp.type;
  row.mfaStatus = ama.otp.statusCode;
  row.mfaStatusText = mfaStatusText(ama.otp.statusCode);
  row.mfaStatusTime = AccountManagementAttribute::formatTime(ama.otp.statusTime);
  row.mfaTypeBitmap = "";
  // Blank by default, so that a row without a device has empty texts; fillDevice overwrites them
  // and must come after.
  for (auto* m : {&row.qotpWSRegisterDate, &row.qotpWSLastAuthDate, &row.qotpWSDevice, &row.qotpWSAppVersion,
                  &row.qotpWSOsVersion})
    *m = "";
  const bool deviceMissing = fillDevice(row, u, listing);
  // Reads mfaType and mfaStatus back from the row, so those are set above. A user with no factor
  // status gets no picture from here.
  if (!ama.otp.statusCode.empty()) fillFactorPicture(row, listing, deviceMissing);
  fillGroups(row, groups.groupsOf(u), groups, listing);
}

void UserRecord::fillStatus(webapi::UMUser2& row, const AccountManagementAttribute& ama, const std::string& dn,
                            const LogDispatcher& log) {
  // No recorded status (or not the four fields the service writes).
  row.statusIsAuthOK = false;
  row.statusCode = 1;
  row.statusCodeText = "";
  row.statusCodeExt = 0;
  row.statusMsg = "";
  row.statusText = "";
  // The fields are views into ama.status.result, and the message is copied before it is stored in
  // the row.
  const auto fields = statusFields(ama.status.result);
  if (!fields) return;
  const auto code = DecimalText::parseInt32((*fields)[1]).value;
  const auto ext = DecimalText::parseInt32((*fields)[2]).value;
  // Both numbers must parse before anything is written, so a damaged status leaves the defaults
  // above intact, not half a status.
  if (!code || !ext) {
    // One damaged value must not hide every other user.
    ASX_LOG(log, 3, "The status of user " + dn + " cannot be read and is not shown: " + ama.status.result);
    return;
  }
  const auto name = statusAuthName(*code);
  const std::string_view message = (*fields)[3];
  row.statusIsAuthOK = (*fields)[0] == "1";
  row.statusCode = *code;
  // A code without a known name is shown as its number: if 77 had none, the message "x" would give
  // "77 (x)", and an empty message just "77".
  row.statusCodeText = name ? std::string(*name) : std::to_string(*code);
  row.statusCodeExt = *ext;
  row.statusMsg = std::string(message);
  std::string text = *row.statusCodeText;
  if (!message.empty()) text.append(" (").append(message).append(")");
  row.statusText = std::move(text);
}

bool UserRecord::fillDevice(webapi::UMUser2& row, const UMUser& u, const UserListing& listing) {
  // False here means only that no device was looked for, not that one was found. The caller raises
  // the missing-device picture on true alone.
  if (!listing.qotpEnabled || !listing.includeDevices || !listing.devices || u.ama.otp.type != "qotp") return false;
  const auto it = listing.deviceOf.find(UnicodeCase::toLower(u.name));
  // The device list was there and does not contain this user.
  if (it == listing.deviceOf.end()) return true;
  const AuthDevice& d = *it->second;
  row.qotpWSRegisterDate = d.registerDate.value_or("");
  row.qotpWSLastAuthDate = d.lastAuthDate.value_or("");
  row.qotpWSDevice = d.device.value_or("");
  row.qotpWSAppVersion = d.appVersion.value_or("");
  row.qotpWSOsVersion = d.osVersion.value_or("");
  return false;
}

// Call before any row is filled, and again whenever the devices, the groups or base change.
// deviceOf points into devices, which must therefore stay unchanged while rows are made. Names are
// lower-cased to match the lookup in fillDevice, and emplace ignores a name that is already
// present.
void UserListing::prepare(const std::vector<UMGroup>& groups) {
  deviceOf.clear();
  if (devices) {
    // The first device of a name is the one the row shows.
    for (const AuthDevice& d : *devices)
      if (d.user) deviceOf.emplace(UnicodeCase::toLower(*d.user), &d);
  }
  groupPictures.clear();
  groupPictures.reserve(groups.size());
  // Pushed for every group, even one without a picture, so that the index here equals the group's
  // position.
  for (const UMGroup& g : groups) groupPictures.push_back(ProfilePicture::forSettings(base, g.amca));
  factorPictures.clear();
}

void UserRecord::fillFactorPicture(webapi::UMUser2& row, const UserListing& listing, bool deviceMissing) {
  const std::string& type = *row.mfaType;
  // The order of these cases matters. Devices that were not requested say nothing about the user,
  // and a lost connection explains a missing device better than an unknown user would, so both are
  // tested before deviceMissing.
  if (type == "qotp" && !listing.includeDevices) {
    row.mfaTypeBitmap = ProfilePicture::named(listing.base, "QOTP_QUESTION_GRAY.png");
    row.mfaTypeBitmapTooltip = "Requesting status from QOTP web service...";
  } else if (type == "qotp" && !listing.cloudConnected) {
    row.mfaTypeBitmap = ProfilePicture::named(listing.base, "QOTP_QUESTION_RED.png");
    row.mfaTypeBitmapTooltip = listing.cloudLastError;
  } else if (type == "qotp" && deviceMissing) {
    row.mfaTypeBitmap = ProfilePicture::named(listing.base, "QOTP_ALARM_W.png");
    row.mfaTypeBitmapTooltip = "User does not exist in the QOTP web service";
  } else {
    std::string key = type;
    // The zero character keeps type and status apart, so that "ab" with "c" and "a" with "bc" get
    // different keys.
    key.append(1, '\0').append(*row.mfaStatus);
    auto it = listing.factorPictures.find(key);
    // Each pair of type and status is built once per listing. The map grows here although listing
    // is const, so rows of one listing must not be filled from several threads at once.
    if (it == listing.factorPictures.end())
      it = listing.factorPictures.emplace(std::move(key), ProfilePicture::forFactor(listing.base, type, *row.mfaStatus))
               .first;
    row.mfaTypeBitmap = it->second;
  }
}

void UserRecord::fillGroups(webapi::UMUser2& row, const std::vector<size_t>& positions, const ConfigGroupIndex& groups,
                            const UserListing& listing) {
  if (positions.empty()) {
    row.mgmtGroup = "";
    row.mgmtGroupOtpType = "";
    row.mgmtProfileBitmap = "";
    return;
  }
  if (positions.size() == 1) {
    const UMGroup& g = groups.group(positions.front());
    row.mgmtGroup = g.name;
    row.mgmtGroupOtpType = g.amca.otpType;
    // Throws when the listing was prepared with fewer groups than the index holds.
    row.mgmtProfileBitmap = listing.groupPictures.at(positions.front());
    return;
  }
  // With several groups no single one applies, so mgmtGroup and mgmtGroupOtpType are not set; the
  // row carries an alarm picture and all the names in list order.
  row.mgmtProfileBitmap = ProfilePicture::named(listing.base, "CONFIG_ALARM.png");
  row.multipleConfigGroups.emplace();
  for (size_t p : positions) row.multipleConfigGroups->push_back(groups.group(p).name);
}

}  // namespace asx::webconsole
