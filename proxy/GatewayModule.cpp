#include "proxy/GatewayModule.h"

#include <fstream>

#include "common/log/Log.h"
#include "common/store/NotificationQueue.h"
#include "common/util/WorkingFolder.h"

namespace asx {

void GatewayModule::guardedStartup(const LogDispatcher& log, const std::string& name, LogSite site,
                                   const std::function<void()>& body) {
  std::string message;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    log.send(e, "Startup failed", site.file, site.member, site.line);
    message = e.what();
  } catch (...) {
    message = "unknown error";
    log.send(1, "Startup failed: " + message, 0, site.file, site.member, site.line);
  }
  writeLastError("Startup failed: " + message);
  NotificationQueue::addMessageError(log, name + " Startup failed", name + " startup failed: " + message);
}

void GatewayModule::writeLastErrorFile(const char* fileName, const std::string& text) {
  try {
    std::ofstream out(WorkingFolder::path(fileName), std::ios::binary | std::ios::trunc);
    out << text;
  } catch (...) {
  }
}

}  // namespace asx
