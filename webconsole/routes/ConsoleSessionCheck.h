#pragma once
// The management session check of the running console, for operations that
// are handed it as a function: the error answer of a session that is not
// valid (result "SESSIONID"), or none.
#include <functional>
#include <optional>

#include "webapi/GenericResponse.h"

namespace asx::webconsole {

using SessionCheckFn = std::function<std::optional<webapi::GenericResponse>(const webapi::NullableText& sessionID)>;

SessionCheckFn consoleSessionCheck();
// Throws Error while the console has not started: there is no configuration
// and no management logic yet.
void requireRunningConsole();

}  // namespace asx::webconsole
