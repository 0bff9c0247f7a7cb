#include "webconsole/routes/ConsoleSessionCheck.h"

#include "webconsole/app/Talvex.h"
#include "webconsole/mgmt/WebMgmtLogic.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

SessionCheckFn consoleSessionCheck() {
  return [](const webapi::NullableText& id) -> std::optional<webapi::GenericResponse> {
    auto* logic = Talvex::mgmtLogic();
    if (!logic) return WebHelper::setAndLogError(Talvex::log(), webapi::RESULT::SESSIONID, "Invalid sessionID!");
    webapi::GenericResponse refused;
    if (logic->getMgmtSession(id, refused)) return std::nullopt;
    return refused;
  };
}

}  // namespace asx::webconsole
