#include "webconsole/routes/WebHelper.h"

namespace asx {

webapi::GenericResponse WebHelper::setAndLogError(const LogDispatcher& log, std::string_view code,
                                                  const std::string& text) {
  webapi::GenericResponse r;
  r.result = std::string(code);
  r.errorMessage = text;
  ASX_LOG(log, 1, std::string(code) + ": " + text);
  return r;
}

std::string WebHelper::getNameForConfigOption(const std::optional<std::string>& value) {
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
