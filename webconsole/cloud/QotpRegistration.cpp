#include "webconsole/cloud/QotpRegistration.h"

#include <fmt/format.h>

#include <fstream>

#include "common/cloud/WebService.h"
#include "common/cloud/WebServiceEC.h"
#include "common/config/ConfigHelper.h"
#include "common/config/LogonPolicy.h"
#include "common/util/Error.h"
#include "common/util/StringHelper.h"
#include "common/util/SystemInfo.h"
#include "webconsole/app/Config.h"
#include "webconsole/app/Talvex.h"
#include "webconsole/routes/WebHelper.h"
#include "webconsole/status/QueryServiceStatus.h"

namespace asx::webconsole {

using namespace webapi;
using S = ServiceStatusEntry::ServiceStatusEntryStatus;

namespace {

// The version the pairing client is configured with; the client made at start uses
// Config::kProductVersion instead.
constexpr const char* kPairVersion = "7.0.5.21";

// The text after the last ";" of a reply, the whole reply without one.
std::string afterLastSemicolon(const std::string& reply) {
  // "1;already" gives "already", "garbage" comes back whole, and an empty reply stays empty.
  const size_t at = reply.rfind(';');
  return at == std::string::npos ? reply : reply.substr(at + 1);
}

}  // namespace

QotpRegistration::QotpRegistration(Context context) : c_(std::move(context)) {}

// Takes the first line of the first file that gives 1 to 128 characters after trimming. A missing,
// blank or overlong entry moves on to the next file and finally to the host name.
std::string QotpRegistration::machineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id)) {
      id = StringHelper::trim(id);
      if (!id.empty() && id.size() <= 128) return id;
    }
  }
  return SystemInfo::hostName();
}

// storeWebServiceKey does not change the Config in memory, so a key stored since the start must
// take precedence over the configured one.
std::string QotpRegistration::currentKey() const {
  std::lock_guard<std::mutex> lock(keyLock_);
  return storedKey_ ? *storedKey_ : c_.config().MFAWebServiceKey;
}

std::string QotpRegistration::generateWebServiceKey(WebServiceEC& keys) {
  keys.GenerateKeys();
  return keys.ExportKeys();
}

void QotpRegistration::storeWebServiceKey(const std::string& keyText) {
  // Written before it is remembered: if the write throws, currentKey() goes on returning the
  // previous key.
  c_.storeSetting("MFAWebServiceKey", ConfigHelper::EncryptWithMarker(keyText));
  {
    std::lock_guard<std::mutex> lock(keyLock_);
    storedKey_ = keyText;
  }
  ASX_LOG(*c_.log, 7, "Web service key generated");
}

// The reply is cleared first, so text left by the caller cannot pass for an answer. client is set
// before the request is sent and may be non-null after a failure too; only Success makes it fit to
// install.
QOTPStatus QotpRegistration::tryPairAPX(const std::shared_ptr<WebServiceEC>& keys, std::string& reply,
                                        std::shared_ptr<WebService>& client) {
  const Config& cfg = c_.config();
  reply.clear();
  try {
    ASX_LOG(*c_.log, 7,
            fmt::format("Connecting to OTP web service '{}' for domain '{}' [UUID: {}]", cfg.MFAWebServiceAddress,
                        cfg.OTPWebServiceDomainName, cfg.OTPWebServiceDomainUUID));
    WebService::Config settings = cfg.toWebServiceConfig(kPairVersion);
    if (c_.timeoutMs > 0) settings.timeoutMs = c_.timeoutMs;
    client = std::make_shared<WebService>(*c_.log, keys, std::move(settings));
    const std::string publicKey = ConfigHelper::toBase64(keys->publicKeyDer());
    const bool paired = client->pairAPX(machineID(), publicKey, cfg.MFAWebServiceAddress,
                                        cfg.OTPWebServiceDomainName, cfg.OTPWebServiceDomainUUID, reply);
    if (paired) {
      ASX_LOG(*c_.log, 7, "Web service communication success.");
      return QOTPStatus::Success;
    }
    // "1;already" becomes RegisterNeededExistingKey, while "9;bad" and an empty reply both become
    // CommError.
    return reply.starts_with("1;") ? QOTPStatus::RegisterNeededExistingKey : QOTPStatus::CommError;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*c_.log, e, "Exception communicating to the web service");
    return QOTPStatus::Undefined;
  }
}

// An accepted pairing does not yet prove a working connection, so the new client is checked as
// well. The outcome is reported in the entry only; the key and client already in place are not
// taken back.
ServiceStatusEntry QotpRegistration::checkAfterPairing(WebService& client) const {
  ASX_LOG(*c_.log, 7, "Trying to reconnect to the web service...");
  client.connectCheck();
  if (client.connected()) {
    ASX_LOG(*c_.log, 7, "Web service communication success.");
    ServiceStatusEntry e(S::Running);
    e.qotpStatus = QOTPStatus::Success;
    return e;
  }
  const std::string why = client.lastError();
  ASX_LOG(*c_.log, 1, "Web service communication failed: " + why);
  ServiceStatusEntry e(S::Error, why);
  // The service's reason is recognised by its text, so these strings must match the client's error
  // message exactly. Any other failure is reported as CommError.
  if (why.find("No domain entry exists!") != std::string::npos ||
      why.find("Signature validation failed!") != std::string::npos) {
    ASX_LOG(*c_.log, 7, "Register web service needed");
    e.qotpStatus = currentKey().empty() ? QOTPStatus::RegisterNeeded : QOTPStatus::RegisterNeededExistingKey;
  } else {
    e.qotpStatus = QOTPStatus::CommError;
  }
  return e;
}

QotpRegistration::Answer QotpRegistration::registerQOTP(const RegisterQOTPRequest& request) {
  if (auto refused = c_.checkSession(request.sessionID)) return std::make_unique<GenericResponse>(*refused);
  const Config& cfg = c_.config();
  if (cfg.OTPWebServiceDomainName.empty() || cfg.OTPWebServiceDomainUUID.empty())
    return std::make_unique<GenericResponse>(GenericResponse::error("OTPWebServiceDomainName is not set"));
  const auto option = request.qotpReinit;
  // The option may hold a number outside the enum's names. It has to be refused here, because
  // registerChecked's default branch would treat it as a request for a new key.
  if (option != QOTPReinit::Reinit && option != QOTPReinit::ReinitKeyKeep && option != QOTPReinit::ReinitKeyOverwrite)
    return std::make_unique<GenericResponse>(GenericResponse::error("Unknown qotpReinit option"));
  // Held through the network exchange and the restart, so a second registration waits and then
  // sees the key and client the first one left behind.
  std::lock_guard<std::mutex> serial(registerLock_);
  try {
    return registerChecked(request);
  } catch (const std::exception& e) {
    // The details go to the log only; the caller gets the same general message for every
    // exception.
    ASX_LOG_EXC(*c_.log, e, "registerQOTP failed");
    return std::make_unique<GenericResponse>(GenericResponse::error("Internal error"));
  }
}

QotpRegistration::Answer QotpRegistration::registerChecked(const RegisterQOTPRequest& request) {
  // Without a client at start there is nothing to swap, so this ends before a key is generated or
  // a request sent.
  if (!c_.currentClient()) throw Error("The cloud authenticator client is not running (QOTP was off at start)");
  auto keys = std::make_shared<WebServiceEC>(*c_.log);
  std::string newKey;  // stored only once the service took it
  switch (request.qotpReinit) {
    case QOTPReinit::ReinitKeyKeep: {
      const std::string stored = currentKey();
      if (stored.empty()) throw Error("No web service key is stored");
      keys->ImportKeys(stored);
      ASX_LOG(*c_.log, 7, "Web service key imported.");
      break;
    }
    // Overwriting and the plain Reinit of the default branch both generate a new pair; they differ
    // only in the logged line.
    case QOTPReinit::ReinitKeyOverwrite:
      newKey = generateWebServiceKey(*keys);
      ASX_LOG(*c_.log, 7, "Web service key recreated.");
      break;
    default:
      newKey = generateWebServiceKey(*keys);
      ASX_LOG(*c_.log, 7, "Web service key created.");
      break;
  }

  std::string reply;
  std::shared_ptr<WebService> client;
  const QOTPStatus result = tryPairAPX(keys, reply, client);
  auto answer = std::make_unique<RegisterQOTPResponse>();
  // SUCCESS means that the operation ran. A refused pairing still carries it and is told by the
  // qotpWebService entry: the reply "9;bad" gives the status Error with the message "bad".
  answer->result = std::string(RESULT::SUCCESS);
  answer->errorMessage = std::string();
  if (result != QOTPStatus::Success) {
    // The service did not take the key: nothing is stored, swapped or restarted.
    ServiceStatusEntry e(S::Error, afterLastSemicolon(reply));
    e.qotpStatus = result;
    answer->qotpWebService = e;
    return answer;
  }
  // Empty when the stored key was kept, so nothing is written then. Storing precedes the install,
  // so an exception while storing leaves the console's client unchanged.
  if (!newKey.empty()) storeWebServiceKey(newKey);
  c_.install(keys, client);
  answer->qotpWebService = checkAfterPairing(*client);
  // The restart follows even when the check above failed. If the restart itself fails, this answer
  // replaces the check's result, while the new key and client remain in place.
  if (!c_.restartProxy())
    return std::make_unique<GenericResponse>(GenericResponse::error("Restarting the Ambrel Proxy service failed!"));
  return answer;
}

// Made at the first call; C++ guarantees that a static local is initialised once even with several
// threads calling. timeoutMs keeps its 0, so the client's own limit applies.
QotpRegistration& QotpRegistration::console() {
  static QotpRegistration* registration = [] {
    Context c;
    c.log = &Talvex::log();
    // std::cref keeps this a reference. A plain return would deduce a Config by value, and the
    // reference the function type returns would then point to a destroyed temporary.
    c.config = [] { return std::cref(Talvex::config()); };
    c.checkSession = consoleSessionCheck();
    c.currentClient = [] { return Talvex::webService(); };
    c.install = [](std::shared_ptr<WebServiceEC> k, std::shared_ptr<WebService> w) {
      Talvex::setCloudClient(std::move(k), std::move(w));
    };
    c.restartProxy = [] { return QueryServiceStatus::restartService(QueryServiceStatus::Product::APX, Talvex::log()); };
    c.storeSetting = [](const std::string& name, const std::string& value) { LogonPolicy::WriteWsReg(name, value); };
    return new QotpRegistration(std::move(c));  // lives to the process's end, as the routes do
  }();
  return *registration;
}

}  // namespace asx::webconsole
