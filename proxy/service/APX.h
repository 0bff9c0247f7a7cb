#pragma once
// The gateway service: every service-wide object, the ordered start-up, the
// once-only stop driven by SIGTERM, SIGINT and SIGQUIT, and the service's
// last-error file. One object per process (APX::current()); its members are
// written during start-up and only read afterwards, apart from the parts
// that carry their own lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/Log.h"
#include "proxy/config/APXConfig.h"
#include "proxy/service/APXListener.h"
#include "proxy/GatewayModule.h"

namespace asx {

class AGWAnalytics;
class AMDB;
class AesEncryptionService;
class SessionTokenEngine;
class Verifier;
class WebService;
class WebServiceEC;
class DataNode;
class LDAPConnectionPool;

class APX {
 public:
  static constexpr const char* kLastErrorFile = "APXLastError.txt";

  // Makes the worker of an accepted token-protocol connection.
  using WorkerFactory =
      std::function<std::shared_ptr<ListenerWorker>(APX& service, int fd, const std::string& peer)>;

  struct Options {
    GatewayModule* ldapGateway = nullptr;  // hosted gateways; none: treated as disabled
    GatewayModule* radiusGateway = nullptr;
    WorkerFactory workerFactory;           // none: an APXWorker per connection
    int64_t buildTime = 0;
    int listenerWaitMs = 1000;             // wait before the listener's started flag is read (then,
                                           // when it has neither started nor failed, for its outcome)
    int shutdownWaitMs = 500;
    bool handleSignals = true;             // off in tests that run the service in process
    std::shared_ptr<Verifier> ldapVerifier;  // the directory verification of requests
  };

  explicit APX(Options options);
  ~APX();
  APX(const APX&) = delete;
  APX& operator=(const APX&) = delete;

  // The service of this process (set by startup), or null.
  static APX* current();

  // Runs the start-up in order. On failure: level-1 line, "APXLastError.txt",
  // an error notification, and false (the program then ends with code 1).
  bool startup();
  // Runs once, whoever calls first; safe from any thread.
  void shutdown();
  // Replaces "APXLastError.txt" in the working folder; failures are ignored.
  static void writeLastError(const std::string& text);

  // Blocks SIGTERM, SIGINT and SIGQUIT in the calling thread; call first in
  // main so that every thread inherits the block and the signal thread alone
  // takes them.
  static void blockStopSignals();

  const LogDispatcher& log() const { return log_; }
  const APXConfigMap& profiles() const { return profiles_; }
  // The profile "ASXProfile 501"; throws when it is missing.
  const APXConfig& DEFAULTCONFIG() const;
  DataNode* configTree() const { return tree_.get(); }
  AMDB* accountStore() const { return accountStore_.get(); }
  AGWAnalytics* analytics() const { return analytics_.get(); }
  // The cloud authenticator key pair and client: both set only when QOTP is
  // enabled and the installation is paired.
  std::shared_ptr<WebServiceEC> cloudKeys() const { return cloudKeys_; }
  std::shared_ptr<WebService> cloudClient() const { return cloudClient_; }
  // Set when trusted session tokens are enabled.
  std::shared_ptr<SessionTokenEngine> tokenEngine() const { return tokenEngine_; }
  Verifier* ldapVerifier() const { return options_.ldapVerifier.get(); }
  // Directory connections kept between requests; made with the configuration
  // read at start-up and emptied at the stop.
  std::shared_ptr<LDAPConnectionPool> ldapPool() const { return ldapPool_; }
  APXListener* listener() const { return listener_.get(); }
  bool stopped() const { return stopped_; }

 private:
  // The start-up's steps, in the order run() takes them.
  void run();
  void readConfiguration();
  // The cloud authenticator's keys and client (QOTP).
  void startCloudClient(const APXConfigLogonPolicy& policy);
  // The key of the trusted session tokens, generated and stored at the first start.
  void startTokenEngine(const APXConfigLogonPolicy& policy);
  void openAccountStore(const APXConfigLogonPolicy& policy);
  // Starts the token protocol's listener and waits until it listens or failed.
  void startListener(const APXConfigCore& core);
  void startGateways(const APXConfigCore& core);
  void installSignalHandlers();
  // Handles one stop signal: the first runs the stop and then lets the
  // signal end the process; one that comes while the stop runs is logged and
  // ignored.
  void onSignal(int sig);
  // The stop; true when this call ran it (false: it had begun before).
  bool runStop();

  Options options_;
  LogDispatcher log_;
  APXConfigMap profiles_;
  std::shared_ptr<DataNode> tree_;
  std::shared_ptr<DataNode> defaults_;
  std::unique_ptr<AMDB> accountStore_;
  std::unique_ptr<AGWAnalytics> analytics_;
  std::shared_ptr<WebServiceEC> cloudKeys_;
  std::shared_ptr<WebService> cloudClient_;
  std::shared_ptr<AesEncryptionService> tokenKey_;
  std::shared_ptr<SessionTokenEngine> tokenEngine_;
  std::shared_ptr<LDAPConnectionPool> ldapPool_;
  std::unique_ptr<APXListener> listener_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stopDone_{false};  // the stop has run to its end
  std::thread signalThread_;
};

}  // namespace asx
