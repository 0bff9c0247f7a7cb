/*
 * Lets callers test a session without knowing the console: the management logic is looked up anew
 * at each call, so a check function made before the logic started works once it runs.
 */
#include "webconsole/routes/ConsoleSessionCheck.h"

#include "common/util/Error.h"
#include "webconsole/app/Talvex.h"
#include "webconsole/mgmt/WebMgmtLogic.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

SessionCheckFn consoleSessionCheck() {
  return [](const webapi::NullableText& id) -> std::optional<webapi::GenericResponse> {
    auto* logic = Talvex::mgmtLogic();
    if (!logic) return WebHelper::setAndLogError(Talvex::log(), webapi::RESULT::SESSIONID, "Invalid sessionID!");
    webapi::GenericResponse refused;
    // An empty optional means the session is accepted; otherwise refused, passed to getMgmtSession
    // as an out parameter, becomes the answer.
    if (logic->getMgmtSession(id, refused)) return std::nullopt;
    return refused;
  };
}

void requireRunningConsole() {
  if (!Talvex::mgmtLogic()) throw Error("The management logic is not running");
}

}  // namespace asx::webconsole
