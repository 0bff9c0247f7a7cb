#pragma once
// Error answers of the enrolment operations, as objects of the route table:
// the answer with a result code and a text (logged at level 1), and the
// answer for a failure caught at an operation's edge ("ERROR", "Error: " and
// the failure's message). The portal meets no directory failures, so no
// LDAP form is needed.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "common/log/Log.h"
#include "webapi/GenericResponse.h"

namespace asx::webconsole {

using Answer = std::unique_ptr<webapi::GenericResponse>;

Answer setAndLogError(const LogDispatcher& log, std::string_view code, const std::string& text);
// Logs ": " and the failure's full text at level 1, then as setAndLogError.
Answer errorHandler(const LogDispatcher& log, const std::exception& failure);

}  // namespace asx::webconsole
