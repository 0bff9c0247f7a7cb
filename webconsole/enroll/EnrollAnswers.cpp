#include "webconsole/enroll/EnrollAnswers.h"

namespace asx::webconsole {

Answer setAndLogError(const LogDispatcher& log, std::string_view code, const std::string& text) {
  auto r = std::make_unique<webapi::GenericResponse>();
  r->result = std::string(code);
  r->errorMessage = text;
  ASX_LOG(log, 1, std::string(code) + ": " + text);
  return r;
}

Answer errorHandler(const LogDispatcher& log, const std::exception& failure) {
  ASX_LOG_EXC(log, failure, "");
  return setAndLogError(log, webapi::RESULT::ERROR, std::string("Error: ") + failure.what());
}

}  // namespace asx::webconsole
