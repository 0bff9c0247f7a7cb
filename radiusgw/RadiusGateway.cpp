#include "radiusgw/RadiusGateway.h"

#include <thread>

#include <fmt/format.h>

#include "common/util/Error.h"
#include "radiusgw/RadiusWorker.h"
#include "radiusgw/RadiusWorkerAcct.h"
#include "radiusgw/RadiusWorkerAcctPTDirect.h"
#include "radiusgw/RadiusWorkerPT.h"
#include "radiusgw/RadiusWorkerPTDirect.h"
#include "radiusgw/TtlsServerEngine.h"

namespace asx {

RadiusGateway::RadiusGateway() : RadiusGateway(Timing{}) {}

RadiusGateway::RadiusGateway(Timing timing) : timing_(timing) {}

RadiusGateway::~RadiusGateway() {
  requestStop(auth_, acct_);
  auth_.reset();
  acct_.reset();
  // Request threads that wait on a socket hold their listener's state, and
  // with it the pool: left to the last of them, the pool's stop would run on
  // its own thread and leave the others still ending while the process ends
  // (and tears down the libraries their end hook calls). The sockets are
  // shut, so their waits end at once, and they are joined here; one still
  // finishing a request (its answer sent, not yet back at the socket) gets
  // the stop's wait to end too.
  workers_->stop(KeptThreads::Clock::now() + timing_.stopWait);
}

RadiusListener::WorkerFactory RadiusGateway::standardWorkers() {
  return [](RadiusRequest request) -> std::function<void()> {
    const uint32_t mode = request.config->mode;
    if (mode > 2) return nullptr;  // the configuration refuses other modes
    auto shared = std::make_shared<RadiusRequest>(std::move(request));
    if (!shared->auth) {
      if (mode == 0) return [shared] { RadiusWorkerAcct(std::move(*shared)).run(); };
      return [shared] { RadiusWorkerAcctPTDirect(std::move(*shared)).run(); };
    }
    if (mode == 0) return [shared] { RadiusWorker(std::move(*shared)).run(); };
    if (mode == 2) return [shared] { RadiusWorkerPTDirect(std::move(*shared)).run(); };
    return [shared] { RadiusWorkerPT(std::move(*shared)).run(); };
  };
}

void RadiusGateway::startup(DataNode& tree) {
  log_ = std::make_shared<LogDispatcher>();
  guardedStartup(*log_, "RADIUSGateway", ASX_LOG_SITE, [&] { run(tree); });
}

void RadiusGateway::run(DataNode& tree) {
  std::optional<NaxRadiusGateway::Config> cfg = NaxRadiusGateway::Config::readConfig(*log_, tree);
  if (!cfg) throw Error("Config read failed");
  config_ = std::make_shared<const NaxRadiusGateway::Config>(std::move(*cfg));
  // Without a secret every authenticator and hidden password is forgeable.
  if (config_->sharedSecret.empty()) throw Error("sharedSecret is empty");
  // No built-in certificate password: every installation would share it.
  if (config_->authEnabled & NaxRadiusGateway::Config::EAP_TTLS_PAP) checkTtlsCertificate();
  warnAboutWeakSettings();

  auth_ = startListener(true);
  if (!auth_) throw Error("RADIUS Listener startup failed");
  if (config_->portAcct != 0) {
    acct_ = startListener(false);
    if (!acct_) throw Error("RADIUS Acct Listener startup failed");
  }
  ASX_LOG(*log_, 7, "Startup succeeded");
  writeLastError("");
}

void RadiusGateway::warnAboutWeakSettings() {
  if (config_->authEnabled & NaxRadiusGateway::Config::EAP_MD5)
    ASX_LOG(*log_, 1,
            "EAP-MD5 is enabled: it checks the gateway-wide authEAPMD5Password only, never the user; every identity "
            "that knows that password is accepted, a locked, expired or unknown one too");
  if (config_->requireMessageAuthenticator == 0)
    ASX_LOG(*log_, 3,
            "requireMessageAuthenticator is 0: Access-Requests without a Message-Authenticator are taken, so a "
            "sender without the shared secret can have passwords tried (and accounts locked)");
}

void RadiusGateway::checkTtlsCertificate() {
  // No built-in certificate password: every installation would share it.
  if (!config_->ttlsConfigured()) {
    ASX_LOG(*log_, 3, "EAP-TTLS is refused: authEAPTTLSKeyP12 and authEAPTTLSKeyP12Password must both be set");
    return;
  }
  // Said at start rather than at the first conversation; each conversation loads it again when it fails here.
  try {
    NaxRadius::TtlsServerEngine::contextFor(config_->authEAPTTLSKeyP12, config_->authEAPTTLSKeyP12Password);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log_, e, "EAP-TTLS certificate");
  }
}

std::unique_ptr<RadiusListener> RadiusGateway::startListener(bool auth) {
  auto l = std::make_unique<RadiusListener>(log_, config_, auth, auth ? config_->port : config_->portAcct, workers_,
                                            timing_.bindRetryDelay);
  l->makeWorker = makeWorker ? makeWorker : standardWorkers();
  l->start();
  for (int i = 0; i < timing_.listenerPollSteps; ++i) {
    std::this_thread::sleep_for(timing_.listenerPollStep);
    if (l->started() || l->startError()) break;
  }
  if (l->started()) return l;
  std::string reason;
  if (std::exception_ptr e = l->startError()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      reason = x.what();
    } catch (...) {
    }
  }
  writeLastError(fmt::format("RADIUS Listener {} startup failed: {}", l->kindName(), reason));
  // One that binds after the polling gave up would answer unseen: stop it.
  l->requestStop();
  return nullptr;
}

void RadiusGateway::shutdown(const LogDispatcher& serviceLog) {
  const LogDispatcher& log = log_ ? *log_ : serviceLog;
  ASX_LOG(log, 7, "Service exiting...");
  requestStop(auth_, acct_);
  // Without a listener no request thread was ever started: nothing to wait for.
  if (auth_ || acct_) std::this_thread::sleep_for(timing_.stopWait);
  ASX_LOG(log, 5, fmt::format("activeThreads: {}", workers_->running()));
  ASX_LOG(log, 7, "RADIUSGateway exiting.");
}

void RadiusGateway::writeLastError(const std::string& text) { writeLastErrorFile(kLastErrorFile, text); }

}  // namespace asx
