#pragma once
// The error answers of the management operations: one with a chosen result
// code, and one for a failure an operation caught at its edge.
#include <exception>
#include <string>

#include "common/log/Log.h"
#include "webapi/GenericResponse.h"

namespace asx::webconsole {

class UM;

class MgmtErrors {
 public:
  // result = code, errorMessage = text; logged at level 1 as code + ": " + text.
  static webapi::GenericResponse setAndLogError(const LogDispatcher& log, std::string_view code,
                                                const std::string& text);
  // "ERROR" with, for a directory error, [context + ": "] + "LDAP failed: " +
  // message + " (0x" + code in upper-case hex + ")", which also becomes the
  // directory's last error (not connected); for any other failure "Error: " +
  // message.
  static webapi::GenericResponse errorHandler(const LogDispatcher& log, const std::exception& failure,
                                              const std::string& context, UM* directory);
};

}  // namespace asx::webconsole
