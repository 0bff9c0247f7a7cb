/*
 * Brings the LDAP and LDAPS listeners up from the configuration tree and stops them again.
 * startup() creates the log and calls run() under guardedStartup(); run() reads the configuration,
 * prepares the back end's data and settles the process-wide cache slot before a listener starts,
 * so the first client finds them ready. An exception leaves run() at that point, and the
 * last-error file is emptied only when the end is reached.
 */
#include "ldapgw/LDAPGateway.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/util/Error.h"
#include "ldapgw/LDAPCache.h"
#include "ldapgw/ServerLDIF.h"

namespace asx {

namespace {
// After the start-up's wait: the longest further wait for a listener that has neither started nor failed.
constexpr auto kListenerLateWait = std::chrono::seconds(30);
}  // namespace

// The default cache hooks use log_ and not their log argument, because the cache needs shared
// ownership. log_ is null until startup() creates it, so they must not be called earlier.
LDAPGateway::LDAPGateway(std::chrono::milliseconds listenerStartWait)
    : prepareLdif(&ServerLDIF::init), listenerStartWait_(listenerStartWait) {
  // The pass-through mode's cache, kept in its process-wide slot.
  loadCache = [this](const NaxLGW::Config& cfg, const LogDispatcher&) {
    auto cache = LDAPCache::load(cfg, log_);
    LDAPCache::install(cache);
    cache->dump();
    return true;
  };
  createCache = [this](const NaxLGW::Config& cfg, const LogDispatcher&) {
    LDAPCache::install(std::make_shared<LDAPCache>(cfg, log_));
  };
}

LDAPGateway::~LDAPGateway() {
  // Both listeners are told to stop before either is destroyed, so the second winds down while the
  // first is waited for.
  requestStop(ldap_, ldaps_);
  ldap_.reset();
  ldaps_.reset();
}

void LDAPGateway::startup(DataNode& tree) {
  log_ = std::make_shared<LogDispatcher>();
  guardedStartup(*log_, "LDAPGateway", ASX_LOG_SITE, [&] { run(tree); });
}

void LDAPGateway::run(DataNode& tree) {
  config_ = std::make_shared<const NaxLGW::Config>(NaxLGW::Config::readConfig(*log_, tree));
  const NaxLGW::Config& cfg = *config_;

  if (cfg.mode == 3 && prepareLdif) prepareLdif(cfg, *log_);
  if (cfg.mode == 1 && std::find(cfg.excludeDNs.begin(), cfg.excludeDNs.end(), "*") != cfg.excludeDNs.end())
    ASX_LOG(*log_, 1, "excludeDNs holds \"*\": every bind is relayed to the remote directory without verification "
                      "by the proxy service (no second factor).");
  if (cfg.mode == 2)
    ASX_LOG(*log_, 1, "mode 2 (direct pass-through): every bind is relayed to the remote directory without "
                      "verification by the proxy service (no second factor).");
  if (cfg.cacheMode == 0) LDAPCache::install(nullptr);
  // Warns when one leg is encrypted and the other is not. With listenerMode 3 and modeLDAPUseSSL 0
  // the LDAPS listener is the mismatch; with modeLDAPUseSSL 1 it is the plain one.
  if (cfg.mode == 2 && (((cfg.listenerMode & 2) && cfg.modeLDAPUseSSL == 0) ||
                        ((cfg.listenerMode & 1) && cfg.modeLDAPUseSSL != 0)))
    ASX_LOG(*log_, 3, cfg.modeLDAPUseSSL == 0
                          ? "The LDAPS listener relays to the remote directory without TLS: its clients' data "
                            "travels in the clear on the remote leg."
                          : "The plain LDAP listener relays to the remote directory over TLS: its clients' data "
                            "travels in the clear on the client leg.");

  bool cacheLoaded = false;
  struct stat st {};
  // A missing file is no error: the load is skipped and an empty cache is created below.
  if (cfg.cacheMode == 2 && ::stat(cfg.cachePath.c_str(), &st) == 0) {
    try {
      if (loadCache) cacheLoaded = loadCache(cfg, *log_);
    } catch (const std::exception& e) {
      // A failed load does not stop the start-up: cacheLoaded stays false, so createCache fills
      // the slot.
      ASX_LOG_EXC(*log_, e, "Cache load failed");
    }
  }
  if (cfg.cacheMode != 0) {
    if (!cacheLoaded && createCache) createCache(cfg, *log_);
    ASX_LOG(*log_, 7, "Cache initialized.");
  }

  // If the plain listener fails, the exception skips the TLS one. If the TLS one fails, the plain
  // one keeps running.
  if (cfg.listenerMode & 1) startListener(ldap_, false, "LDAP Listener startup failed");
  if (cfg.listenerMode & 2) startListener(ldaps_, true, "LDAPS Listener startup failed");

  ASX_LOG(*log_, 7, "Startup succeeded");
  writeLastError("");
}

void LDAPGateway::startListener(std::unique_ptr<LDAPListener>& slot, bool tls, const char* failure) {
  slot = std::make_unique<LDAPListener>(log_, config_, tls);
  // Must be set before start(), as the listener's thread may accept a client at once.
  slot->connectionFactory = connectionFactory;
  slot->start();
  std::this_thread::sleep_for(listenerStartWait_);
  // On a busy machine the thread may not have run yet: a listener still on
  // its way is waited for, not taken as failed.
  const auto until = std::chrono::steady_clock::now() + kListenerLateWait;
  while (!slot->started() && !slot->startError() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (slot->started()) return;
  // Late is failed: it must not go on accepting while the gateway reports failure.
  slot->requestStop();
  // The listener's own exception says more than the general text, which is left for a listener
  // that was merely too slow.
  if (std::exception_ptr e = slot->startError()) std::rethrow_exception(e);
  throw Error(failure);
}

void LDAPGateway::shutdown(const LogDispatcher& serviceLog) {
  requestStop(ldap_, ldaps_);
  ASX_LOG(serviceLog, 7, "LDAPGateway exiting.");
}

void LDAPGateway::writeLastError(const std::string& text) { writeLastErrorFile(kLastErrorFile, text); }

}  // namespace asx
