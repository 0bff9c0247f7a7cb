#pragma once
// The notification operations of the management API: the messages of the
// notification file newest first (getNotifications), and the administrator's
// "read up to" mark or the clearing of old messages (setNotificationsInfo).
// The file and its locks belong to NotificationQueue.
#include <memory>

#include "common/log/Log.h"
#include "webapi/MonitorMessages.h"
#include "webconsole/routes/ConsoleSessionCheck.h"

namespace asx::webconsole {

class NotificationHandlers {
 public:
  using Answer = std::unique_ptr<webapi::GenericResponse>;

  NotificationHandlers(const LogDispatcher& log, SessionCheckFn checkSession);

  // A GetNotificationsResponse, or an error answer. The file is not changed.
  Answer getNotifications(const webapi::GetNotificationsRequest& request);
  // A clearing time (when set) wins over a read time; neither touches nothing.
  Answer setNotificationsInfo(const webapi::SetNotificationsInfoRequest& request);

  // The console's instance, on Talvex's log and session check.
  static NotificationHandlers& console();

 private:
  Answer internalError(const std::exception& e, const char* operation) const;

  const LogDispatcher& log_;
  SessionCheckFn checkSession_;
};

}  // namespace asx::webconsole
