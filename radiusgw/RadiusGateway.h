#pragma once
// The RADIUS gateway as a module of the gateway service: start-up from the
// service's configuration tree, stop, and the last-error file that the web
// console shows with the service status. One object per process.
#include <chrono>
#include <memory>
#include <string>

#include "common/config/DataNode.h"
#include "common/log/Log.h"
#include "proxy/GatewayModule.h"
#include "radiusgw/NaxRadiusGatewayConfig.h"
#include "radiusgw/RadiusListener.h"

namespace asx {

class RadiusGateway : public GatewayModule {
 public:
  static constexpr const char* kLastErrorFile = "RadiusGWLastError.txt";

  // The waits of the start and the stop; the service uses the defaults.
  struct Timing {
    std::chrono::milliseconds listenerPollStep{500};  // start-up polls a new listener this often...
    int listenerPollSteps = 60;                       // ...at most this many times
    std::chrono::milliseconds bindRetryDelay{500};    // between two failed binds of a listener
    std::chrono::milliseconds stopWait{2000};         // the stop gives request threads this long
  };

  RadiusGateway();
  explicit RadiusGateway(Timing timing);
  // Stops the listeners and waits for their threads (not for request threads).
  ~RadiusGateway() override;

  // Creates the gateway's log, reads the configuration and starts the
  // authentication listener and, when portAcct is not 0, the accounting
  // listener; empties the last-error file. Never throws: a failure is logged
  // at level 1, written to the last-error file and notified; a listener
  // started before it keeps running.
  void startup(DataNode& tree) override;
  // Logs "Service exiting..." to the gateway's log, sets the listeners' stop
  // flags, gives the request threads the stop wait, logs how many still run
  // and "RADIUSGateway exiting.". Before any start-up it logs to serviceLog.
  void shutdown(const LogDispatcher& serviceLog) override;
  // Replaces "RadiusGWLastError.txt" in the working folder; failures are ignored.
  void writeLastError(const std::string& text) override;

  // Makes the worker of every datagram (see RadiusListener); set before
  // startup(). Empty: the standard workers by mode and port (mode 0:
  // RadiusWorker, RadiusWorkerAcct; mode 1: RadiusWorkerPT,
  // RadiusWorkerAcctPTDirect; mode 2: RadiusWorkerPTDirect, RadiusWorkerAcctPTDirect).
  RadiusListener::WorkerFactory makeWorker;
  static RadiusListener::WorkerFactory standardWorkers();

  // The state that startup() built; null before it got that far.
  const LogDispatcher* log() const { return log_.get(); }
  const NaxRadiusGateway::Config* config() const { return config_.get(); }
  RadiusListener* authListener() const { return auth_.get(); }
  RadiusListener* acctListener() const { return acct_.get(); }
  KeptThreads& workerThreads() { return *workers_; }

 private:
  void run(DataNode& tree);
  // Warns at start when EAP-TTLS is enabled and its certificate is not set or cannot be opened.
  // Level-1 and level-3 lines at start for settings that weaken the logon.
  void warnAboutWeakSettings();
  void checkTtlsCertificate();
  // A listener that reported itself bound, or null (its error then went to the last-error file).
  std::unique_ptr<RadiusListener> startListener(bool auth);

  const Timing timing_;
  std::shared_ptr<LogDispatcher> log_;
  std::shared_ptr<const NaxRadiusGateway::Config> config_;
  // Destroyed after the listeners: its end wakes the idle request threads and waits for them.
  std::shared_ptr<KeptThreads> workers_ = RadiusListener::makeRequestThreads();
  std::unique_ptr<RadiusListener> auth_;
  std::unique_ptr<RadiusListener> acct_;
};

}  // namespace asx
