#pragma once
// Addresses of the status pictures of the user and group lists, below
// base + "/pics/".
#include <optional>
#include <string>

#include "common/store/AccountManagementConfigAttribute.h"

namespace asx::webconsole {

class ProfilePicture {
 public:
  // A group's settings: TYPE_<required>_<update>_<asp>.png when MFAType is
  // set, HYPHEN3_<asp>.png when only ASPwd is, none when neither is.
  static std::optional<std::string> forSettings(const std::string& base, const AccountManagementConfigAttribute& amca);
  // A user's second factor by its status letter: [TYPE_]OK.png for "L",
  // [TYPE_]ENROLL_OK.png for "E", [TYPE_]ENROLL_NOK.png for anything else.
  static std::string forFactor(const std::string& base, const std::string& mfaType, const std::string& statusLetter);
  // A named picture of the set.
  static std::string named(const std::string& base, const std::string& fileName) { return base + "/pics/" + fileName; }
};

}  // namespace asx::webconsole
