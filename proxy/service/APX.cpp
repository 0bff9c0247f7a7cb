#include "proxy/service/APX.h"

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/store/AMDB.h"
#include "common/util/Error.h"
#include "common/store/NotificationQueue.h"
#include "common/util/WorkingFolder.h"
#include "common/config/ConfigHelper.h"
#include "common/config/KeySettings.h"
#include "common/config/LogonPolicy.h"
#include "common/cloud/WebService.h"
#include "common/cloud/WebServiceEC.h"
#include "common/util/ProcessStop.h"
#include "proxy/analytics/AGWAnalytics.h"
#include "proxy/request/APXWorker.h"
#include "proxy/directory/LDAPConnectionPool.h"
#include "proxy/mfa/sessiontoken/AesEncryptionService.h"
#include "proxy/mfa/sessiontoken/SessionTokenEngine.h"
#include "common/log/LogOrigin.h"

namespace asx {

namespace {

// After the start-up's wait: the longest further wait for a listener that has neither started nor failed.
constexpr auto kListenerLateWait = std::chrono::seconds(30);

std::atomic<APX*> currentService{nullptr};

// glibc gives threads malloc arenas of their own, up to eight per core, and
// each arena keeps what its threads freed: with a worker thread per client
// the service's memory grew by 0.2-0.4 MB per client at a time. Two arenas
// per core (at most 32) keep it bounded by the machine, not by the clients;
// fewer made the threads that run at once wait for each other's arena lock
// (OpenSSL allocates hundreds of blocks per handshake, more than a thread's
// own cache of small blocks holds): with four, a full logon made 85 futex
// calls at 32 clients, with two per core 7. What the user set in the
// environment wins.
int mallocArenas() { return static_cast<int>(std::clamp(2 * std::thread::hardware_concurrency(), 8u, 32u)); }

void limitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES")) return;
  ::mallopt(M_ARENA_MAX, mallocArenas());
}

}  // namespace

APX::APX(Options options) : options_(std::move(options)) {}

APX::~APX() {
  APX* self = this;
  currentService.compare_exchange_strong(self, nullptr);
}

APX* APX::current() { return currentService.load(); }

const APXConfig& APX::DEFAULTCONFIG() const {
  auto it = profiles_.find(APXConfig::kDefaultProfile);
  if (it == profiles_.end()) throw Error("The given key 'ASXProfile 501' was not present in the dictionary.");
  return *it->second;
}

void APX::blockStopSignals() { ProcessStop::blockStopSignals(); }

void APX::writeLastError(const std::string& text) { ProcessStop::writeLastError(kLastErrorFile, text); }

bool APX::startup() {
  currentService = this;
  try {
    run();
    return true;
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "Startup failed");
    // Before the configuration gave the log a file, this is the only trace besides the last-error file.
    if (log_.targets().empty()) std::cerr << "Startup failed: " << describeException(e) << std::endl;
    writeLastError(std::string("Startup failed: ") + e.what());
    NotificationQueue::addMessageError(log_, "Service Startup failed",
                                       std::string("Ambrel Proxy startup failed: ") + e.what());
    return false;
  }
}

void APX::run() {
  limitMallocArenas();
  WorkingFolder::change();
  readConfiguration();
  const APXConfig& cfg = DEFAULTCONFIG();
  const APXConfigCore& core = cfg.configCore();
  const APXConfigLogonPolicy& policy = cfg.configLogonPolicy();

  const AGWConfigAnalytics& analytics = cfg.configAnalytics();
  if (analytics.enable != 0) analytics_ = std::make_unique<AGWAnalytics>(analytics.fileName, analytics.anonymous != 0);

  if (core.enableProxyLogon == 3) throw Error("Active Directory authentication mode can only be enabled on Windows!");

  const uint32_t mask = policy.enableMFA;
  if (mask == 0) {
    ASX_LOG(log_, 7, "MFA disabled.");
  } else {
    ASX_LOG(log_, 7, fmt::format("Active MFA types: {} (0x{:X})", APXConfigLogonPolicy::mfaMaskToString(mask), mask));
  }
  if (mask & APXConfigLogonPolicy::EnableMFA::QOTP) startCloudClient(policy);
  if (mask & APXConfigLogonPolicy::EnableMFA::TRUSTED_SESSION_TOKEN) startTokenEngine(policy);
  if (policy.accountMgmtSource == 1) openAccountStore(policy);
  if (core.enableAmbrelProxyListener != 0) startListener(core);

  if (options_.handleSignals) installSignalHandlers();
  ASX_LOG(log_, 7, "Linux signal handler installed.");
  ASX_LOG(log_, 7, "Startup succeeded");
  writeLastError("");
  startGateways(core);
}

// The start-up's steps log as run(), the one function they were.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "run"

void APX::readConfiguration() {
  const auto t0 = std::chrono::steady_clock::now();
  profiles_ = APXConfig::readConfigs(log_, tree_, defaults_, options_.buildTime);
  // A pool of its own for each configuration read: no connection outlives its settings.
  ldapPool_ = std::make_shared<LDAPConnectionPool>();
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASX_LOG(log_, 4, fmt::format("Read config done: {:.0f} ms", ms));
  if (const auto warning = KeySettings::permissionWarning()) ASX_LOG(log_, 1, *warning);
}

void APX::startCloudClient(const APXConfigLogonPolicy& policy) {
  cloudKeys_ = std::make_shared<WebServiceEC>(log_);
  cloudKeys_->GenerateKeys();
  if (policy.MFAWebServiceKey.empty()) {
    ASX_LOG(log_, 3, "Web service is not registered yet. QOTP will not work.");
    return;
  }
  cloudKeys_->ImportKeys(ConfigHelper::DecryptAuto(policy.MFAWebServiceKey));
  ASX_LOG(log_, 7, "Web service key imported.");
  ASX_LOG(log_, 7, fmt::format("Connecting to OTP web service '{}' for domain '{}' [UUID: {}]",
                               policy.MFAWebServiceAddress, policy.OTPWebServiceDomainName,
                               policy.OTPWebServiceDomainUUID));
  WebService::Config c;
  c.domainName = policy.OTPWebServiceDomainName;
  c.domainUUID = policy.OTPWebServiceDomainUUID;
  c.address = policy.MFAWebServiceAddress;
  c.version = APXConfig::kVersion;
  c.requestCode = ConfigHelper::DecryptAuto(policy.MFAWebServiceRequestCode);
  c.queryCode = ConfigHelper::DecryptAuto(policy.MFAWebServiceQueryCode);
  c.caFile = policy.MFAWebServiceCAFile;
  cloudClient_ = std::make_shared<WebService>(log_, cloudKeys_, c);
  cloudClient_->connectCheck();
  if (cloudClient_->connected()) {
    ASX_LOG(log_, 7, "Web service communication success.");
  } else {
    ASX_LOG(log_, 1, "Web service communication failed, will retry on next sync request (" +
                         cloudClient_->lastError() + ").");
  }
}

void APX::startTokenEngine(const APXConfigLogonPolicy& policy) {
  if (!policy.trustedSessionTokenKey.empty()) {
    tokenKey_ = std::make_shared<AesEncryptionService>(ConfigHelper::DecryptAuto(policy.trustedSessionTokenKey));
    ASX_LOG(log_, 7, "Trusted session token key imported.");
  } else {
    tokenKey_ = std::make_shared<AesEncryptionService>();
    LogonPolicy::WriteWsReg("trustedSessionTokenKey", ConfigHelper::EncryptWithMarker(tokenKey_->ExportKey()));
    ASX_LOG(log_, 7, "Trusted session token key generated and exported.");
  }
  tokenEngine_ = std::make_shared<SessionTokenEngine>(tokenKey_, policy.trustedSessionTokenTTL);
}

void APX::openAccountStore(const APXConfigLogonPolicy& policy) {
  accountStore_ = std::make_unique<AMDB>(policy.accountMgmtDBPath);
  int64_t users = 0, groups = 0;
  accountStore_->getStats(users, groups);
  ASX_LOG(log_, 7, fmt::format("Account Mgmt database opened, total users: {}, total groups: {}", users, groups));
}

void APX::startListener(const APXConfigCore& core) {
  listener_ = std::make_unique<APXListener>(
      log_, core.listenerSettings(), [this](int fd, const std::string& peer) -> std::shared_ptr<ListenerWorker> {
        if (options_.workerFactory) return options_.workerFactory(*this, fd, peer);
        return std::make_shared<APXWorker>(*this, fd, peer);
      });
  listener_->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(options_.listenerWaitMs));
  // On a busy machine the thread may not have run yet: a listener still on
  // its way is waited for, not taken as failed.
  const auto until = std::chrono::steady_clock::now() + kListenerLateWait;
  while (!listener_->started() && !listener_->startError() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!listener_->started()) {
    if (auto err = listener_->startError()) std::rethrow_exception(err);
    throw Error("Listener startup failed");
  }
}

void APX::startGateways(const APXConfigCore& core) {
  if (core.enableLDAPGatewayListener != 0 && options_.ldapGateway) {
    options_.ldapGateway->startup(*tree_);
  } else if (options_.ldapGateway) {
    options_.ldapGateway->writeLastError("");
  }
  if (core.enableRADIUSGatewayListener != 0 && options_.radiusGateway) {
    options_.radiusGateway->startup(*tree_);
  } else if (options_.radiusGateway) {
    options_.radiusGateway->writeLastError("");
  }
}

#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC __func__

void APX::installSignalHandlers() {
  // sigwait on a thread of our own: no logging inside an async signal handler.
  signalThread_ = std::thread([this] {
    sigset_t set = ProcessStop::stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Each signal is handled on its own thread, so handlers may overlap as
      // the once-only stop expects.
      std::thread([this, sig] { onSignal(sig); }).detach();
    }
  });
  signalThread_.detach();
}

void APX::onSignal(int sig) {
  ASX_LOG(log_, 7, std::string("Received ") + ProcessStop::signalName(sig));
  // A second signal (Ctrl-C reaches the whole process group, a wrapper may
  // send SIGTERM on top) must not end the process in the middle of the stop:
  // the first one ends it once the stop is done.
  if (!runStop() && !stopDone_) {
    ASX_LOG(log_, 4, std::string(ProcessStop::signalName(sig)) + " ignored: the shutdown is in progress");
    return;
  }
  // The signal is not cancelled: its default action ends the process.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // Directed at this thread, where it is no longer blocked, so that the
  // signal thread cannot take it again.
  ::raise(sig);
}

void APX::shutdown() { runStop(); }

bool APX::runStop() {
  ASX_LOG(log_, 7, "Shutdown 1");
  bool expected = false;
  if (!stopped_.compare_exchange_strong(expected, true)) return false;
  ASX_LOG(log_, 7, "Shutdown 2");
  const APXConfigCore* core = nullptr;
  try {
    core = &DEFAULTCONFIG().configCore();
  } catch (const std::exception&) {
  }
  if (core && core->enableAmbrelProxyListener != 0 && listener_) listener_->requestStop();
  ASX_LOG(log_, 7, "Shutdown 3");
  if (core && core->enableLDAPGatewayListener != 0 && options_.ldapGateway) {
    ASX_LOG(log_, 7, "Shutdown 3a");
    try {
      options_.ldapGateway->shutdown(log_);
    } catch (const std::exception& e) {
      ASX_LOG(log_, 7, "Shutdown 3ex: " + describeException(e));
    }
    ASX_LOG(log_, 7, "Shutdown 3b");
  }
  if (core && core->enableRADIUSGatewayListener != 0 && options_.radiusGateway) options_.radiusGateway->shutdown(log_);
  if (ldapPool_) ldapPool_->clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(options_.shutdownWaitMs));
  ASX_LOG(log_, 7, "Service exiting.");
  stopDone_ = true;
  return true;
}

}  // namespace asx
