/*
 * Turns failures of management operations into error answers and log lines: errorHandler tells a
 * directory failure from any other, and both paths end in setAndLogError, which fills the answer.
 */
#include "webconsole/mgmt/MgmtErrors.h"

#include <fmt/format.h>

#include "common/ldap/LDAPConnection.h"
#include "webconsole/directory/UM.h"

namespace asx::webconsole {

webapi::GenericResponse MgmtErrors::setAndLogError(const LogDispatcher& log, std::string_view code,
                                                   const std::string& text) {
  webapi::GenericResponse r;
  r.result = std::string(code);
  r.errorMessage = text;
  ASX_LOG(log, 1, std::string(code) + ": " + text);
  return r;
}

webapi::GenericResponse MgmtErrors::errorHandler(const LogDispatcher& log, const std::exception& failure,
                                                 const std::string& context, UM* directory) {
  if (const auto* ldap = dynamic_cast<const LDAPError*>(&failure)) {
    // The code is printed as an unsigned 32-bit number, so 49 gives 0x31 and a negative one its
    // two's complement: -1 gives 0xFFFFFFFF.
    const std::string text = (context.empty() ? "" : context + ": ") + "LDAP failed: " + ldap->what() +
                             fmt::format(" (0x{:X})", static_cast<uint32_t>(ldap->number()));
    // directory may be null; the failure is then only logged and answered.
    if (directory) directory->markFailed(text);
    ASX_LOG_EXC(log, failure, text);
    return setAndLogError(log, webapi::RESULT::ERROR, text);
  }
  ASX_LOG_EXC(log, failure, "");
  return setAndLogError(log, webapi::RESULT::ERROR, std::string("Error: ") + failure.what());
}

}  // namespace asx::webconsole
