/*
 * Builds the console's process-wide objects into one State and hands them out through static
 * accessors. startup fills the State in dependency order (configuration, cloud client, management
 * logic, default hooks, host with routes, event service), then starts two detached threads, one
 * running the host and one making the directory connection. The pointers that can change after
 * that, the cloud client pair and the directory connection, are set and copied under the State's
 * lock. shutdown stops the event service and then the host, but leaves the State itself in place.
 */
#include "webconsole/app/Talvex.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "common/cloud/WebService.h"
#include "common/cloud/WebServiceEC.h"
#include "common/config/DataNode.h"
#include "webconsole/app/WebMgmtService.h"
#include "common/store/NotificationQueue.h"
#include "webconsole/directory/UMLDAP.h"
#include "webconsole/events/PeriodicNotificationService.h"
#include "webconsole/host/WebHost.h"
#include "webconsole/routes/ApiRoutes.h"
#include "webconsole/routes/HandlerFrame.h"
#include "webconsole/routes/RouteTable.h"
#include "webconsole/logs/LogView.h"
#include "webconsole/mgmt/WebMgmtLogic.h"
#include "webconsole/routes/WebHelper.h"

namespace asx {

namespace {

struct State {
  LogDispatcher log;
  std::unique_ptr<Config> config;
  std::unique_ptr<RouteTable> routes;
  std::unique_ptr<WebHost> app;
  std::shared_ptr<WebServiceEC> webServiceEC;
  std::shared_ptr<WebService> webService;
  Talvex::DirectoryFactory directoryFactory;
  Talvex::SessionCheck sessionCheck;
  std::unique_ptr<webconsole::WebMgmtLogic> mgmtLogic;
  std::unique_ptr<webconsole::PeriodicNotificationService> events;
  std::mutex lock;  // guards the connection, made after the threads start, and the cloud client, swapped by a pairing
  std::shared_ptr<UM> umldap;
};

State& state() {
  static State* s = new State();  // lives to the process's end: threads use it until _exit
  return *s;
}

// Directory connections of the sign-in's user lookups besides the shared
// one: enough that sign-ins at once seldom wait for one (each holds it for
// one search), few enough to cost the directory and the idle console nothing
// (made only when sign-ins overlap).
constexpr size_t kSignInLookups = 4;

// What the directory access reads of the configuration.
webconsole::DirectorySettings directorySettings(const Config& c) {
  webconsole::DirectorySettings d;
  d.ldapServer = c.ldapServer;
  d.port = c.port;
  d.baseDN = c.baseDN;
  d.systemUserDN = c.systemUserDN;
  d.systemUserPassword = c.systemUserPassword;
  d.userDNPrefix = c.userDNPrefix;
  d.userObjectClass = c.userObjectClass;
  d.groupTypes = c.groupTypes;
  d.sslMode = c.sslMode;
  d.serverType = c.serverType;
  d.followReferrals = c.followReferrals;
  d.enableProxyLogon = c.enableProxyLogon;
  d.accountMgmtSource = c.accountMgmtSource;
  d.accountMgmtAttribute = c.accountMgmtAttribute;
  d.accountMgmtConfigAttribute = c.accountMgmtConfigAttribute;
  d.accountMgmtPrefix = c.accountMgmtPrefix;
  d.authUserNameCasePolicy = c.authUserNameCasePolicy;
  // A borrowed pointer: the Config keeps ownership, so it must outlive every directory object made
  // from these settings. The State keeps its Config to the process's end.
  d.amdb = c.amdb.get();
  return d;
}

// What the sessions and the sign-in read of the configuration.
webconsole::MgmtSettings mgmtSettings(const Config& c) {
  const ConfigWebMgmt& w = c.webMgmt;
  webconsole::MgmtSettings m;
  m.sessionValidityMgmt = w.sessionValidityMgmt;
  m.enableDefaultUser = w.enableDefaultUser;
  m.defaultUser = w.defaultUser;
  m.defaultPassword = w.defaultPassword;
  m.defaultAdminAuthType = w.defaultAdminAuthType;
  m.adminGroup = w.adminGroup;
  m.systemAdminGroup = w.systemAdminGroup;
  m.syncClientPkcs12Name = w.syncClientPkcs12Name;
  m.syncClientPkcs12Password = w.syncClientPkcs12Password;
  m.enabledSslProtocolsSyncClient = w.enabledSslProtocolsSyncClient;
  // Quorin on this machine, at the port its listener is configured with.
  m.proxyPort = static_cast<int32_t>(c.proxyListenerPort);
  return m;
}

// Called from startup before the host and directory threads exist, which is why it sets both
// pointers without taking the lock. Later changes must go through setCloudClient.
void startCloudClient(State& s) {
  const Config& c = *s.config;
  s.webServiceEC = std::make_shared<WebServiceEC>(s.log);
  // Generated before the check for a configured key, so the pair holds a key even when the
  // configuration has none.
  s.webServiceEC->GenerateKeys();
  if (!c.MFAWebServiceKey.empty()) {
    s.webServiceEC->ImportKeys(c.MFAWebServiceKey);
    ASX_LOG(s.log, 7, "Web service key imported.");
  } else {
    ASX_LOG(s.log, 7, "No web service key available!");
  }
  ASX_LOG(s.log, 7,
          fmt::format("Connecting to OTP web service '{}' for domain '{}' [UUID: {}]", c.MFAWebServiceAddress,
                      c.OTPWebServiceDomainName, c.OTPWebServiceDomainUUID));
  s.webService = std::make_shared<WebService>(s.log, s.webServiceEC, c.toWebServiceConfig(Config::kProductVersion));
  s.webService->connectCheck();
  // A failed check does not stop the start: the client stays in the State, and webService() hands
  // it out although the service was out of reach.
  if (s.webService->connected()) {
    ASX_LOG(s.log, 7, "Web service communication success.");
  } else {
    ASX_LOG(s.log, 1, "Web service communication failed, will retry on next request.");
  }
}

// Needs the configuration, the management logic and the session check to be set already, since it
// reads all three. The route table comes before the host, which looks routes up in it, and the
// routes are registered after the host, because they need its event stream.
void buildHost(State& s) {
  RouteTable::Context ctx;
  ctx.log = &s.log;
  ctx.errorHandler = [](const std::exception& e, const std::string& context) {
    return Talvex::errorHandler(e, context);
  };
  s.routes = std::make_unique<RouteTable>(std::move(ctx));
  // The host's lookup captures this raw pointer, so the table must not be replaced or freed while
  // the host can still answer requests.
  RouteTable* routes = s.routes.get();
  s.app = std::make_unique<WebHost>(s.log, WebHost::settingsFrom(*s.config),
                                    [routes](const std::string& method, const std::string& path) {
                                      return routes->find(method, path);
                                    });
  ApiRoutes::registerAll(*s.routes, s.app->sse(), s.sessionCheck);
  ASX_LOG(s.log, 4, s.app->urlsLine());
  webconsole::PeriodicNotificationService::Settings es;
  es.notificationFile = NotificationQueue::getNotificationFilename();
  es.logFileName = [](const std::string& name) { return webconsole::LogView::getLogFileName(name); };
  // Only built here; startup calls its start() once buildHost has returned.
  s.events = std::make_unique<webconsole::PeriodicNotificationService>(s.log, s.app->sse(),
                                                                       s.mgmtLogic->sessions(), std::move(es));
}

}  // namespace

// Install before startup: it fills in the default only where no factory is set, and the directory
// thread later reads the factory without the lock.
void Talvex::setDirectoryFactory(DirectoryFactory factory) { state().directoryFactory = std::move(factory); }
// Also to be installed before startup, because buildHost passes the check to the routes when it
// registers them; a later change would not go through that step again.
void Talvex::setSessionCheck(SessionCheck check) { state().sessionCheck = std::move(check); }

LogDispatcher& Talvex::log() { return state().log; }
// Dereferences the pointer unchecked, so it may be called only after startup has created the
// Config.
const Config& Talvex::config() { return *state().config; }
WebHost* Talvex::app() { return state().app.get(); }
RouteTable* Talvex::routes() { return state().routes.get(); }
std::shared_ptr<WebServiceEC> Talvex::webServiceEC() {
  std::lock_guard<std::mutex> lock(state().lock);
  return state().webServiceEC;
}
// Returns a shared_ptr copied under the lock, so a caller in the middle of a request keeps its
// client alive while a pairing installs another one.
std::shared_ptr<WebService> Talvex::webService() {
  std::lock_guard<std::mutex> lock(state().lock);
  return state().webService;
}
// Both pointers change under one lock. The two getters lock separately, however, so a caller that
// fetches keys and client one after the other can get them from either side of a swap.
void Talvex::setCloudClient(std::shared_ptr<WebServiceEC> keys, std::shared_ptr<WebService> client) {
  std::lock_guard<std::mutex> lock(state().lock);
  state().webServiceEC = std::move(keys);
  state().webService = std::move(client);
}

// Null until the directory thread has made the object, and it stays null when the factory returns
// none, so callers have to check it.
std::shared_ptr<UM> Talvex::umldap() {
  std::lock_guard<std::mutex> lock(state().lock);
  return state().umldap;
}

webconsole::WebMgmtLogic* Talvex::mgmtLogic() { return state().mgmtLogic.get(); }
webconsole::PeriodicNotificationService* Talvex::notificationService() { return state().events.get(); }

std::string Talvex::baseUrl() { return HandlerFrame::currentBaseUrl().value_or(kInitialBaseUrl); }

// The order matters: each step uses what the steps before it have put into the State. An exception
// leaves through WebMgmt::startup, which logs it, writes the last-error file and ends the process.
void Talvex::startup() {
  State& s = state();
  s.config = std::make_unique<Config>(s.log);
  std::shared_ptr<DataNode> tree;
  std::string error;
  if (!s.config->readConfig(tree, error)) throw Error("Config error: " + error);
  ASX_LOG(s.log, 7, "Config read done.");
  WebMgmt::useLog(s.log);

  // enableMFA is a set of bits, and only the kQOTP bit counts here. Without it both cloud pointers
  // stay null, which a later registration takes as QOTP being off.
  if (s.config->enableMFA & Config::kQOTP) startCloudClient(s);

  // The enrolment and management logic are created here, before the host
  // that routes to them (the management logic loads the persisted sessions).
  s.mgmtLogic = std::make_unique<webconsole::WebMgmtLogic>(s.log, mgmtSettings(*s.config));
  if (!s.sessionCheck) {
    // Fetches the management logic at each call instead of capturing it; the reason for a refusal
    // is dropped, as the hook answers only yes or no.
    s.sessionCheck = [](const std::string& id) {
      webapi::GenericResponse error;
      return mgmtLogic()->getMgmtSession(id, error).has_value();
    };
  }
  if (!s.directoryFactory) {
    s.directoryFactory = [](const Config& c, const LogDispatcher& log) -> std::shared_ptr<UM> {
      return std::make_shared<webconsole::UMLDAP>(directorySettings(c), log);
    };
  }

  buildHost(s);
  s.events->start();
  // From here on two more threads use the State. They are detached and never joined, which works
  // because the State is never freed.
  std::thread(&Talvex::run).detach();
  std::thread(&Talvex::connectLDAP).detach();
}

void Talvex::run() {
  ASX_LOG(log(), 7, "Startup successful");
  try {
    // An exception leaving a thread's function would end the process through std::terminate, so it
    // is caught here and turned into a logged exit with code 1.
    state().app->run();
  } catch (const std::exception& e) {
    WebMgmt::failAfterStart(e);
  }
}

void Talvex::connectLDAP() {
  State& s = state();
  ASX_LOG(s.log, 7, "Connecting to LDAP...");
  std::shared_ptr<UM> um = s.directoryFactory ? s.directoryFactory(*s.config, s.log) : nullptr;
  {
    // Published before connect() is tried, so that the status display can already read the
    // object's state and last error while the attempt is still running.
    std::lock_guard<std::mutex> lock(s.lock);
    s.umldap = um;
  }
  if (s.mgmtLogic) s.mgmtLogic->setDirectory(um);
  // A value of 3 in enableProxyLogon counts as configured even when no LDAP server is named.
  const bool configured = !s.config->ldapServer.empty() || s.config->enableProxyLogon == 3;
  if (s.mgmtLogic && um && configured) {
    // Each made by the same factory, connecting at its first lookup.
    s.mgmtLogic->setLookups(std::make_shared<webconsole::DirectoryLookups>(
        [&s] { return s.directoryFactory(*s.config, s.log); }, kSignInLookups));
  }
  if (!configured) {
    if (um) um->setLastError("No LDAP server configured!");
    ASX_LOG(s.log, 3, "No LDAP server configured!");
    return;
  }
  try {
    // Thrown inside the try so that a missing factory result is logged in the same way as a failed
    // connection; the handler therefore has to test um again.
    if (!um) throw Error("No directory access is built into this program");
    um->connect();
    ASX_LOG(s.log, 7, "Connected to LDAP.");
  } catch (const std::exception& e) {
    ASX_LOG_EXC(s.log, e, "LDAP connection failed");
    if (um) um->setLastError(std::string("LDAP connection failed: ") + e.what());
  }
}

bool Talvex::shutdown() {
  State& s = state();
  std::string suffix;
  bool finished = true;
  // The event service is stopped first, as it was built on the host's event stream.
  if (s.events) s.events->StopAsync();
  if (s.app) {
    ASX_LOG(s.log, 7, "Preparing shutdown...");
    s.app->stop();
    // Waits one second at most. A host still running then gives the log line "Shutdown succeeded,
    // wait finished: False" and the return value false; without a host the suffix stays empty and
    // the result is true.
    finished = s.app->waitStopped(std::chrono::seconds(1));
    suffix = std::string(", wait finished: ") + (finished ? "True" : "False");
  }
  ASX_LOG(s.log, 7, "Shutdown succeeded" + suffix);
  return finished;
}

webapi::GenericResponse Talvex::errorHandler(const std::exception& failure, const std::string& context) {
  // The temporary shared_ptr from umldap() lives until the full expression ends, so the raw
  // pointer stays valid throughout the call. It may be null.
  return WebHelper::errorHandler(state().log, failure, context, umldap().get());
}

}  // namespace asx
