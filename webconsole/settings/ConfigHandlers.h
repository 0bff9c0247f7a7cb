#pragma once
// The operations of the configuration pages: the configuration with its help
// texts, the components' states and the wizard states (getConfig2), a
// wizard's state in "conf/sec.conf" (setWizardStatus), writing an edited
// configuration and restarting both services (applyConfig), templates of new
// list items (getConfigNewObject), and the empty template put in place
// (resetConfig). Knows nothing of HTTP: the routes hand in the typed request
// and send back the answer.
//
// applyConfig and resetConfig are serialised; each saves the sessions and
// restarts "quorin" and then the console, so that the console never runs on a
// configuration that the file no longer holds.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "webapi/ConfigMessages.h"

namespace asx {

class Config;
class DataNode;
class LogDispatcher;
class WebService;

namespace webconsole {

class UM;

class ConfigHandlers {
 public:
  using Answer = std::unique_ptr<webapi::GenericResponse>;
  static constexpr const char* kEmptyTemplate = "conf/asxprofiles.conf_empty";
  static constexpr size_t kMaxWizardName = 64;

  struct Context {
    const LogDispatcher* log = nullptr;
    std::function<const Config&()> config;
    // The error answer of a failed session check (result "SESSIONID"), or none.
    std::function<std::optional<webapi::GenericResponse>(const webapi::NullableText& sessionID)> checkSession;
    // Saves the management sessions before a restart; may be empty.
    std::function<void()> writeSessions;
    // The console's directory connection and cloud client; either may give null.
    std::function<std::shared_ptr<UM>()> directory;
    std::function<std::shared_ptr<WebService>()> webService;
    // The console's own build time in Unix seconds.
    int64_t buildTime = 0;
  };

  explicit ConfigHandlers(Context context);
  // Waits for a reset's restarts still running.
  ~ConfigHandlers();
  ConfigHandlers(const ConfigHandlers&) = delete;
  ConfigHandlers& operator=(const ConfigHandlers&) = delete;

  Answer getConfig2(const webapi::GetConfigRequest& request);
  Answer setWizardStatus(const webapi::SetWizardStatusRequest& request);
  Answer applyConfig(const webapi::ApplyConfigRequest& request);
  Answer getConfigNewObject(const webapi::ConfigNewObjectRequest& request);
  Answer resetConfig(const webapi::ResetConfigRequest& request);

  // Tests: waits until the restarts that resetConfig started have run.
  void waitForRestarts();

  // The console's instance, made on first use from Talvex's objects: the
  // management logic's session check and session cache.
  static ConfigHandlers& console();

 private:
  Answer internalError(const std::exception& e, const char* operation) const;
  webapi::ServiceStatus serviceStatus(const webapi::GetConfigRequest& request, bool ldapOn, bool radiusOn) const;
  void checkCloudService(webapi::ServiceStatusEntry& entry) const;
  static webapi::WizardStatus wizardStatus();
  std::optional<std::string> restartBoth();

  Context c_;
  std::mutex applyLock_;  // one apply or reset at a time
  std::mutex restartSerial_;  // one pair of restarts at a time
  std::mutex restartLock_;    // guards resetRestart_
  std::thread resetRestart_;
};

}  // namespace webconsole
}  // namespace asx
