#pragma once
// The web console's shared objects and its start-up: the configuration, the
// log, the web host with its route table, the cloud authenticator client
// (with QOTP only) and the one directory connection, which the directory
// thread makes just after start. One set per process; everything but the
// directory connection and the base address is set before the host and
// directory threads start and only read afterwards.
#include <functional>
#include <memory>
#include <string>

#include "common/log/Log.h"
#include "webapi/GenericResponse.h"
#include "webconsole/app/Config.h"
#include "webconsole/directory/UM.h"

namespace asx {

class RouteTable;
class WebHost;
class WebService;
class WebServiceEC;
namespace webconsole {
class PeriodicNotificationService;
class WebMgmtLogic;
}
using webconsole::UM;

class Talvex {
 public:
  static constexpr const char* kInitialBaseUrl = "127.0.0.1:5096";

  // Makes the console's directory connection; UMLDAP on the configuration
  // unless another is installed (tests).
  using DirectoryFactory = std::function<std::shared_ptr<UM>(const Config&, const LogDispatcher&)>;
  // Whether a management session ID is valid; the management logic's check
  // unless another is installed.
  using SessionCheck = std::function<bool(const std::string& sessionID)>;
  static void setDirectoryFactory(DirectoryFactory factory);
  static void setSessionCheck(SessionCheck check);

  // Builds the console and starts the host and directory threads; throws on failure.
  static void startup();
  // Host thread: "Startup successful", then the host until it stops. A host
  // that fails (port taken, unreadable certificate) ends the process through WebMgmt.
  static void run();
  // Directory thread: one connection attempt.
  static void connectLDAP();
  // Stops the host; true when it stopped within a second or there was none.
  static bool shutdown();

  // The error answer of a failure caught by an operation; an LDAP failure
  // also marks the directory connection lost for the status display.
  static webapi::GenericResponse errorHandler(const std::exception& failure, const std::string& context);

  static LogDispatcher& log();
  static const Config& config();
  static WebHost* app();
  static RouteTable* routes();
  static std::shared_ptr<UM> umldap();
  // Sessions and sign-in of the management API; made by startup.
  static webconsole::WebMgmtLogic* mgmtLogic();
  // The event stream's service (session sweep, log watches); made by startup.
  static webconsole::PeriodicNotificationService* notificationService();
  static std::shared_ptr<WebServiceEC> webServiceEC();
  static std::shared_ptr<WebService> webService();
  // Scheme and host of the API request this thread is answering (its Host
  // header when that is a plain host[:port]), for picture addresses; the
  // initial value outside a request.
  static std::string baseUrl();
};

}  // namespace asx
