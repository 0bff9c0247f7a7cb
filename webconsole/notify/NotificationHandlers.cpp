/*
 * Answers the console's notification requests from the stored queue. Each operation first runs the
 * session check and returns its refusal unchanged; after that, an exception becomes a logged error
 * answer. console() supplies the shared instance, bound to Talvex's log and the console's session
 * check.
 */
#include "webconsole/notify/NotificationHandlers.h"

#include <algorithm>

#include "common/store/NotificationQueue.h"
#include "webconsole/app/Talvex.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

using namespace webapi;

NotificationHandlers::NotificationHandlers(const LogDispatcher& log, SessionCheckFn checkSession)
    : log_(log), checkSession_(std::move(checkSession)) {}

// The exception's details go to the log only; the caller gets a fixed text.
NotificationHandlers::Answer NotificationHandlers::internalError(const std::exception& e, const char* operation) const {
  ASX_LOG_EXC(log_, e, std::string(operation) + " failed");
  return std::make_unique<GenericResponse>(WebHelper::setAndLogError(log_, RESULT::ERROR, "Internal error!"));
}

NotificationHandlers::Answer NotificationHandlers::getNotifications(const GetNotificationsRequest& request) {
  if (auto refused = checkSession_(request.sessionID)) return std::make_unique<GenericResponse>(*refused);
  try {
    auto answer = std::make_unique<GetNotificationsResponse>();
    NotificationMessages m = NotificationQueue::getMessages(log_);
    // Newest first; equal times keep the file's order.
    std::stable_sort(m.msgs.begin(), m.msgs.end(), [](const NotificationMessage& a, const NotificationMessage& b) {
      // Compares in universal time, so stamps from different offsets sort by their real moment.
      // The strict comparison is required by the sort and leaves equal times in place.
      return a.Timestamp.toUniversalTime() > b.Timestamp.toUniversalTime();
    });
    answer->notificationMessages = std::move(m);
    return answer;
  } catch (const std::exception& e) {
    return internalError(e, "getNotifications");
  }
}

NotificationHandlers::Answer NotificationHandlers::setNotificationsInfo(const SetNotificationsInfoRequest& request) {
  if (auto refused = checkSession_(request.sessionID)) return std::make_unique<GenericResponse>(*refused);
  try {
    const DateTime unset = DateTime::minValue();
    // The minimum date stands for a time that was not given. A cleared time wins, so when both are
    // set the read time is ignored; with neither, nothing changes and the answer is still success.
    if (request.notificationsClearedTime != unset) {
      NotificationQueue::dropOlderNotifications(log_, request.notificationsClearedTime);
    } else if (request.notificationsReadTime != unset) {
      NotificationQueue::setLastRead(log_, request.notificationsReadTime);
    }
    return std::make_unique<GenericResponse>(GenericResponse::success());
  } catch (const std::exception& e) {
    return internalError(e, "setNotificationsInfo");
  }
}

// The instance is made at the first call, and the language guarantees that this happens once even
// when threads arrive together.
NotificationHandlers& NotificationHandlers::console() {
  // Lives to the process's end, as the routes do.
  static NotificationHandlers* handlers = new NotificationHandlers(Talvex::log(), consoleSessionCheck());
  return *handlers;
}

}  // namespace asx::webconsole
