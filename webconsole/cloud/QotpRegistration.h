#pragma once
// Pairing of the installation with the cloud authenticator service
// (registerQOTP): a key pair, new or the stored one, is announced to the
// service in a signed request; the connection is checked, and the gateway
// service is restarted so that it imports the key.
//
// A new key is stored (MFAWebServiceKey, enciphered) only once the service
// has accepted it, and only then do the console's key pair and cloud client
// change and is the gateway service restarted: a failed pairing leaves the
// stored key, the console's client and the running gateway service as they
// were. Registrations are serialised.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/log/Log.h"
#include "webapi/ConfigMessages.h"
#include "webconsole/routes/ConsoleSessionCheck.h"

namespace asx {

class Config;
class WebService;
class WebServiceEC;

namespace webconsole {

class QotpRegistration {
 public:
  using Answer = std::unique_ptr<webapi::GenericResponse>;

  struct Context {
    const LogDispatcher* log = nullptr;
    std::function<const Config&()> config;
    SessionCheckFn checkSession;
    // The console's current cloud client (null when QOTP was off at start).
    std::function<std::shared_ptr<WebService>()> currentClient;
    // Makes a new pair and client the console's, together.
    std::function<void(std::shared_ptr<WebServiceEC>, std::shared_ptr<WebService>)> install;
    // Restarts the gateway service; false when that failed.
    std::function<bool()> restartProxy;
    // Stores name=value in the logon policy of the main configuration file.
    std::function<void(const std::string& name, const std::string& value)> storeSetting;
    // Limit of each exchange with the service; 0 the client's own (30 s).
    int32_t timeoutMs = 0;
  };

  explicit QotpRegistration(Context context);

  Answer registerQOTP(const webapi::RegisterQOTPRequest& request);

  // New keys in the pair; their stored form (Base64 of the 121-byte key).
  static std::string generateWebServiceKey(WebServiceEC& keys);
  // Stores the key text enciphered as MFAWebServiceKey and remembers it as
  // the console's key.
  void storeWebServiceKey(const std::string& keyText);
  // Pairs the pair's public key through a new client, which is handed back
  // in client. The result as a QOTPStatus: Success, RegisterNeededExistingKey
  // ("1;..."), CommError (any other reply or none), Undefined (a failure
  // before the request).
  webapi::QOTPStatus tryPairAPX(const std::shared_ptr<WebServiceEC>& keys, std::string& reply,
                                std::shared_ptr<WebService>& client);

  // The key the console holds: the last one stored, else the one read at start.
  std::string currentKey() const;
  // A stable identifier of this machine: /etc/machine-id, else the host name.
  static std::string machineID();

  // The console's instance, on Talvex's objects.
  static QotpRegistration& console();

 private:
  Answer registerChecked(const webapi::RegisterQOTPRequest& request);
  webapi::ServiceStatusEntry checkAfterPairing(WebService& client) const;

  Context c_;
  std::mutex registerLock_;  // one registration at a time
  mutable std::mutex keyLock_;
  std::optional<std::string> storedKey_;
};

}  // namespace webconsole
}  // namespace asx
