#include "webconsole/accounts/UserRecord.h"

#include "common/token/StatusAuth.h"
#include "common/util/DecimalText.h"
#include "common/util/StringHelper.h"
#include "common/util/UnicodeCase.h"
#include "webconsole/accounts/ProfilePicture.h"

namespace asx::webconsole {

namespace {

std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == separator) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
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
  UMUser2Int row(std::move(user));
  const UMUser& u = row.sourceUser;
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
  for (auto* m : {&row.qotpWSRegisterDate, &row.qotpWSLastAuthDate, &row.qotpWSDevice, &row.qotpWSAppVersion,
                  &row.qotpWSOsVersion})
    *m = "";
  const bool deviceMissing = fillDevice(row, u, listing);
  if (!ama.otp.statusCode.empty()) fillFactorPicture(row, listing, deviceMissing);
  fillGroups(row, groups.groupsOf(u), groups, listing.base);
  return row;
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
  const auto fields = splitAt(ama.status.result, '/');
  if (fields.size() != 4) return;
  const auto code = DecimalText::parseInt32(fields[1]).value;
  const auto ext = DecimalText::parseInt32(fields[2]).value;
  if (!code || !ext) {
    // One damaged value must not hide every other user.
    ASX_LOG(log, 3, "The status of user " + dn + " cannot be read and is not shown: " + ama.status.result);
    return;
  }
  const auto name = statusAuthName(*code);
  row.statusIsAuthOK = fields[0] == "1";
  row.statusCode = *code;
  row.statusCodeText = name ? std::string(*name) : std::to_string(*code);
  row.statusCodeExt = *ext;
  row.statusMsg = fields[3];
  row.statusText = *row.statusCodeText + (fields[3].empty() ? "" : " (" + fields[3] + ")");
}

bool UserRecord::fillDevice(webapi::UMUser2& row, const UMUser& u, const UserListing& listing) {
  if (!listing.qotpEnabled || !listing.includeDevices || !listing.devices || u.ama.otp.type != "qotp") return false;
  const std::string wanted = UnicodeCase::toLower(u.name);
  for (const AuthDevice& d : *listing.devices) {
    if (!d.user || UnicodeCase::toLower(*d.user) != wanted) continue;
    row.qotpWSRegisterDate = d.registerDate.value_or("");
    row.qotpWSLastAuthDate = d.lastAuthDate.value_or("");
    row.qotpWSDevice = d.device.value_or("");
    row.qotpWSAppVersion = d.appVersion.value_or("");
    row.qotpWSOsVersion = d.osVersion.value_or("");
    return false;
  }
  return true;
}

void UserRecord::fillFactorPicture(webapi::UMUser2& row, const UserListing& listing, bool deviceMissing) {
  const std::string& type = *row.mfaType;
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
    row.mfaTypeBitmap = ProfilePicture::forFactor(listing.base, type, *row.mfaStatus);
  }
}

void UserRecord::fillGroups(webapi::UMUser2& row, const std::vector<size_t>& positions, const ConfigGroupIndex& groups,
                            const std::string& base) {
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
    row.mgmtProfileBitmap = ProfilePicture::forSettings(base, g.amca);
    return;
  }
  row.mgmtProfileBitmap = ProfilePicture::named(base, "CONFIG_ALARM.png");
  row.multipleConfigGroups.emplace();
  for (size_t p : positions) row.multipleConfigGroups->push_back(groups.group(p).name);
}

}  // namespace asx::webconsole
