#pragma once
// The update page of the management API: getUpdateInfo asks the update
// server (when asked to, or when automatic checks are on), passes its answer
// on and leaves one notification for each new bundle and each new piece of
// news, acknowledged in "conf/sec.conf" so that each is told once;
// setUpdateInfo switches the automatic check. The exchange with the server
// is made outside the lock of "conf/sec.conf".
#include <functional>
#include <memory>
#include <string>

#include "common/log/Log.h"
#include "webapi/MonitorMessages.h"
#include "webconsole/routes/ConsoleSessionCheck.h"
#include "webconsole/update/UpdateN.h"

namespace asx::webconsole {

class UpdateHandlers {
 public:
  using Answer = std::unique_ptr<webapi::GenericResponse>;
  static constexpr const char* kUpdateNode = "Ambrel Solutions 7.0\\Update";

  struct Context {
    const LogDispatcher* log = nullptr;
    SessionCheckFn checkSession;
    std::string installedVersion;
    UpdateN::Settings server;
  };

  explicit UpdateHandlers(Context context);

  Answer getUpdateInfo(const webapi::GetUpdateInfoRequest& request);
  Answer setUpdateInfo(const webapi::SetUpdateInfoRequest& request);

  // -1, 0 or 1 as version a is older than, equal to or newer than b, compared
  // as dotted numbers ("7.0.5.100" is newer than "7.0.5.21"; a missing part
  // counts as 0; a part that is no number compares as text).
  static int compareVersions(const std::string& a, const std::string& b);
  // Base64 of SHA-1 over the UTF-8 bytes of header followed by text.
  static std::string newsId(const std::string& header, const std::string& text);

  // The console's instance, on Talvex's objects.
  static UpdateHandlers& console();

 private:
  void acknowledge(webapi::GetUpdateInfoResponse& answer);

  Context c_;
};

}  // namespace asx::webconsole
