/*
 * Builds the API's error answers, logging each as it is made, and maps option values to picture
 * words. errorHandler ends in setAndLogError on both paths, so a failure is logged once with its
 * exception and once as the answer's text.
 */
#include "webconsole/routes/WebHelper.h"

#include <fmt/format.h>

#include "common/ldap/LDAPConnection.h"
#include "webconsole/directory/UM.h"

namespace asx {

webapi::GenericResponse WebHelper::setAndLogError(const LogDispatcher& log, std::string_view code,
                                                  const std::string& text) {
  webapi::GenericResponse r;
  r.result = std::string(code);
  r.errorMessage = text;
  ASX_LOG(log, 1, std::string(code) + ": " + text);
  return r;
}

webapi::GenericResponse WebHelper::errorHandler(const LogDispatcher& log, const std::exception& failure,
                                                const std::string& context, webconsole::UM* directory) {
  if (const auto* ldap = dynamic_cast<const LDAPError*>(&failure)) {
    // The cast prints a negative code as its 32-bit pattern: -1 gives 0xFFFFFFFF, 49 gives 0x31.
    const std::string text = (context.empty() ? "" : context + ": ") + "LDAP failed: " + ldap->what() +
                             fmt::format(" (0x{:X})", static_cast<uint32_t>(ldap->number()));
    // The directory may be null; the answer is the same, only no connection state is changed.
    if (directory) directory->markFailed(text);
    ASX_LOG_EXC(log, failure, text);
    return setAndLogError(log, webapi::RESULT::ERROR, text);
  }
  ASX_LOG_EXC(log, failure, "");
  return setAndLogError(log, webapi::RESULT::ERROR, std::string("Error: ") + failure.what());
}

std::string WebHelper::getNameForConfigOption(const std::optional<std::string>& value) {
  // Values are compared as text, not as numbers, so "01" is not "1" and gives CLOCK.
  if (!value) return "CLOCK";
  if (value->empty() || *value == "0") return "HYPHEN";
  if (*value == "1") return "OPTION";
  if (*value == "3") return "FORCE";
  return "CLOCK";
}

std::string WebHelper::getNameForConfigOptionASP(const std::optional<std::string>& value) {
  if (value && *value == "0") return "UNLOCK";
  if (value && *value == "1") return "LOCK";
  return "HYPHEN";
}

}  // namespace asx
