#pragma once
// The LDAP gateway as a module of the gateway service: start-up from the
// service's configuration tree, stop, and the last-error file that the web
// console shows with the service status. One object per process.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/config/DataNode.h"
#include "common/log/Log.h"
#include "ldapgw/LDAPListener.h"
#include "ldapgw/NaxLGWConfig.h"
#include "proxy/GatewayModule.h"

namespace asx {

class LDAPGateway : public GatewayModule {
 public:
  static constexpr const char* kLastErrorFile = "LDAPGWLastError.txt";

  // listenerStartWait: how long the start-up waits before it reads each
  // listener's started flag (one second in the service; shorter in tests).
  // A listener that has by then neither started nor failed is waited for.
  explicit LDAPGateway(std::chrono::milliseconds listenerStartWait = std::chrono::milliseconds(1000));
  // Stops the listeners and waits for their threads (not for connections).
  ~LDAPGateway() override;

  // Creates the gateway's log, reads the configuration, prepares the back
  // end's data, starts the enabled listeners (bit 0 of listenerMode plain,
  // bit 1 TLS) and empties the last-error file. Never throws: a failure is
  // logged at level 1, written to the last-error file and notified; listeners
  // started before it keep running.
  void startup(DataNode& tree) override;
  // Sets the stop flag of every listener; logs "LDAPGateway exiting." to
  // serviceLog. Waits for nothing.
  void shutdown(const LogDispatcher& serviceLog) override;
  // Replaces "LDAPGWLastError.txt" in the working folder; failures are ignored.
  void writeLastError(const std::string& text) override;

  // Hooks of the back ends, set before startup():
  // makes the connection object of every accepted client (see LDAPListener);
  LDAPListener::ConnectionFactory connectionFactory;
  // mode 3: loads the LDIF directory once (ServerLDIF::init unless replaced);
  std::function<void(const NaxLGW::Config&, const LogDispatcher&)> prepareLdif;
  // cacheMode 2 with an existing cachePath: loads the bind and search cache
  // into its slot; true when the slot is then filled (by default LDAPCache's);
  std::function<bool(const NaxLGW::Config&, const LogDispatcher&)> loadCache;
  // cacheMode not 0 and no cache loaded: stores a new empty cache in its slot
  // (by default LDAPCache's; the slot is emptied when cacheMode is 0).
  std::function<void(const NaxLGW::Config&, const LogDispatcher&)> createCache;

  // The state that startup() built; null before it got that far.
  const LogDispatcher* log() const { return log_.get(); }
  const NaxLGW::Config* config() const { return config_.get(); }
  LDAPListener* ldapListener() const { return ldap_.get(); }
  LDAPListener* ldapsListener() const { return ldaps_.get(); }

 private:
  void run(DataNode& tree);
  void startListener(std::unique_ptr<LDAPListener>& slot, bool tls, const char* failure);

  const std::chrono::milliseconds listenerStartWait_;
  std::shared_ptr<LogDispatcher> log_;
  std::shared_ptr<const NaxLGW::Config> config_;
  std::unique_ptr<LDAPListener> ldap_;
  std::unique_ptr<LDAPListener> ldaps_;
};

}  // namespace asx
