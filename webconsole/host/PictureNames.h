#pragma once
// The names of the built-in pictures of "/pics/{imgName}", in one list for
// the program and for the build step that draws them.
#include <string>
#include <vector>

namespace asx {

inline std::vector<std::string> builtinPictureNames() {
  std::vector<std::string> names;
  const char* types[] = {"TOTP", "HOTP", "QOTP", "FIDO2"};
  const char* options[] = {"CLOCK", "FORCE", "HYPHEN", "OPTION"};
  const char* passwords[] = {"HYPHEN", "LOCK", "UNLOCK"};
  for (const char* t : types)
    for (const char* r : options)
      for (const char* u : options)
        for (const char* a : passwords) names.push_back(std::string(t) + "_" + r + "_" + u + "_" + a + ".png");
  // Device pictures of the user list; MOROTP devices have no group settings of their own.
  for (const char* t : {"TOTP", "HOTP", "QOTP", "FIDO2", "MOROTP"})
    for (const char* suffix : {".png", "_OK.png", "_ENROLL_OK.png", "_ENROLL_NOK.png"})
      names.push_back(std::string(t) + suffix);
  for (const char* n : {"CLOCK.png", "FORCE.png", "HYPHEN.png", "OPTION.png", "LOCK.png", "UNLOCK.png", "OK.png",
                        "ENROLL_OK.png", "ENROLL_NOK.png", "HYPHEN3.png", "HYPHEN3_HYPHEN.png", "HYPHEN3_LOCK.png",
                        "HYPHEN3_UNLOCK.png", "QOTP_ALARM_W.png", "QOTP_QUESTION_GRAY.png", "QOTP_QUESTION_RED.png",
                        "CONFIG_ALARM.png"})
    names.push_back(n);
  names.push_back("mfa-mgmt-100x100.jpg");
  names.push_back("mfa-mgmt-150x150.jpg");
  return names;
}

}  // namespace asx
