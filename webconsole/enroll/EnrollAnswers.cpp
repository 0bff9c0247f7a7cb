/*
 * Builds the enrolment error answers by wrapping WebHelper's response in a heap object;
 * errorHandler logs the detailed description first and then goes through setAndLogError with the
 * shorter message.
 */
#include "webconsole/enroll/EnrollAnswers.h"

#include "common/util/Error.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

Answer setAndLogError(const LogDispatcher& log, std::string_view code, const std::string& text) {
  return std::make_unique<webapi::GenericResponse>(WebHelper::setAndLogError(log, code, text));
}

Answer errorHandler(const LogDispatcher& log, const std::exception& failure) {
  ASX_LOG(log, 1, ": " + describeException(failure));
  return setAndLogError(log, webapi::RESULT::ERROR, std::string("Error: ") + failure.what());
}

}  // namespace asx::webconsole
