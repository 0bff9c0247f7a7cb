#include "radiusgw/RadiusGateway.h"

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/util/Error.h"
#include "common/store/NotificationQueue.h"
#include "common/util/WorkingFolder.h"

namespace asx {

RadiusGateway::RadiusGateway() : RadiusGateway(Timing{}) {}

RadiusGateway::RadiusGateway(Timing timing) : timing_(timing) {}

RadiusGateway::~RadiusGateway() {
  if (auth_) auth_->requestStop();
  if (acct_) acct_->requestStop();
  auth_.reset();
  acct_.reset();
}

void RadiusGateway::startup(DataNode& tree) {
  std::string message;
  try {
    run(tree);
    return;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(*log_, e, "Startup failed");
    message = e.what();
  } catch (...) {
    message = "unknown error";
    ASX_LOG(*log_, 1, "Startup failed: " + message);
  }
  writeLastError("Startup failed: " + message);
  NotificationQueue::addMessageError(*log_, "RADIUSGateway Startup failed", "RADIUSGateway startup failed: " + message);
}

void RadiusGateway::run(DataNode& tree) {
  log_ = std::make_shared<LogDispatcher>();
  std::optional<NaxRadiusGateway::Config> cfg = NaxRadiusGateway::Config::readConfig(*log_, tree);
  if (!cfg) throw Error("Config read failed");
  config_ = std::make_shared<const NaxRadiusGateway::Config>(std::move(*cfg));

  auth_ = startListener(true);
  if (!auth_) throw Error("RADIUS Listener startup failed");
  if (config_->portAcct != 0) {
    acct_ = startListener(false);
    if (!acct_) throw Error("RADIUS Acct Listener startup failed");
  }
  ASX_LOG(*log_, 7, "Startup succeeded");
  writeLastError("");
}

std::unique_ptr<RadiusListener> RadiusGateway::startListener(bool auth) {
  auto l = std::make_unique<RadiusListener>(log_, config_, auth, auth ? config_->port : config_->portAcct, workers_,
                                            timing_.bindRetryDelay);
  l->makeWorker = makeWorker;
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
  if (auth_) auth_->requestStop();
  if (acct_) acct_->requestStop();
  // Without a listener no request thread was ever started: nothing to wait for.
  if (auth_ || acct_) std::this_thread::sleep_for(timing_.stopWait);
  ASX_LOG(log, 5, fmt::format("activeThreads: {}", workers_->prune()));
  ASX_LOG(log, 7, "RADIUSGateway exiting.");
}

void RadiusGateway::writeLastError(const std::string& text) {
  try {
    std::ofstream out(WorkingFolder::path(kLastErrorFile), std::ios::binary | std::ios::trunc);
    out << text;
  } catch (...) {
    // The status file is informational; the gateway never fails on it.
  }
}

}  // namespace asx
