#pragma once
// Error answers of the web API and the picture words of account-management options.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/Log.h"
#include "webapi/GenericResponse.h"

namespace asx {

namespace webconsole {
class UM;
}

class WebHelper {
 public:
  // A bare answer with result code and errorMessage text; logs "<code>: <text>" at level 1.
  static webapi::GenericResponse setAndLogError(const LogDispatcher& log, std::string_view code,
                                                const std::string& text);
  // The answer to a failure an operation caught at its edge, "ERROR" with:
  // for a directory error (LDAPError) [context + ": "] + "LDAP failed: " +
  // message + " (0x" + its code in upper-case hex + ")", which also becomes
  // the directory's last error (not connected); for any other failure
  // "Error: " + message. Both are logged with the failure's full text.
  static webapi::GenericResponse errorHandler(const LogDispatcher& log, const std::exception& failure,
                                              const std::string& context, webconsole::UM* directory);
  // MFARequired / MFAUpdate: "" or "0" HYPHEN, "1" OPTION, "3" FORCE, anything else (a deadline) and none CLOCK.
  static std::string getNameForConfigOption(const std::optional<std::string>& value);
  // ASPwd: "0" UNLOCK, "1" LOCK, anything else and none HYPHEN.
  static std::string getNameForConfigOptionASP(const std::optional<std::string>& value);
};

}  // namespace asx
