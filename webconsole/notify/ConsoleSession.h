#pragma once
// The session check that the console's management operations make first,
// bound to the running console's management logic.
#include <functional>
#include <optional>

#include "webapi/GenericResponse.h"

namespace asx::webconsole {

// The error answer of a failed check (result "SESSIONID"), or none when the
// session is valid (and refreshed).
using SessionCheckFn = std::function<std::optional<webapi::GenericResponse>(const webapi::NullableText& sessionID)>;

// The check through Talvex's management logic; "Invalid sessionID!" while
// the console has none.
SessionCheckFn consoleSessionCheck();

}  // namespace asx::webconsole
