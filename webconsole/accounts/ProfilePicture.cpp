/*
 * Builds picture addresses purely from settings and status text; whether a picture exists is not
 * checked.
 */
#include "webconsole/accounts/ProfilePicture.h"

#include "common/util/UnicodeCase.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

std::optional<std::string> ProfilePicture::forSettings(const std::string& base,
                                                       const AccountManagementConfigAttribute& amca) {
  const std::string asp = WebHelper::getNameForConfigOptionASP(amca.asPwd);
  // MFAType takes precedence: once it is set, the ASPwd part only supplies the last piece of the
  // name.
  if (!amca.otpType.empty()) {
    return named(base, UnicodeCase::toUpper(amca.otpType) + "_" + WebHelper::getNameForConfigOption(amca.otpRequired) +
                           "_" + WebHelper::getNameForConfigOption(amca.otpUpdate) + "_" + asp + ".png");
  }
  if (!amca.asPwd.empty()) return named(base, "HYPHEN3_" + asp + ".png");
  return std::nullopt;
}

// For example, "qotp" with "E" gives base/pics/QOTP_ENROLL_OK.png, and an empty type with "L"
// gives base/pics/OK.png. An empty letter counts as ENROLL_NOK.
std::string ProfilePicture::forFactor(const std::string& base, const std::string& mfaType,
                                      const std::string& statusLetter) {
  const std::string state = statusLetter == "L" ? "OK" : statusLetter == "E" ? "ENROLL_OK" : "ENROLL_NOK";
  if (mfaType.empty()) return named(base, state + ".png");
  return named(base, UnicodeCase::toUpper(mfaType) + "_" + state + ".png");
}

}  // namespace asx::webconsole
