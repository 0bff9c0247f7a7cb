#pragma once
// What the service's start-up and stop use of a gateway hosted in the same
// process (the LDAP and the RADIUS gateway). The program entry registers the
// gateways, so the service does not depend on their code.
#include <string>

namespace asx {

class DataNode;
class LogDispatcher;

class GatewayModule {
 public:
  virtual ~GatewayModule() = default;
  // Starts the gateway from the configuration tree the service read. Never
  // throws: a failure is logged, written to the gateway's last-error file and
  // added as an error notification, and the service keeps running.
  virtual void startup(DataNode& tree) = 0;
  // Asks the gateway's listeners to stop; logs to the given (the service's) log.
  // Does not wait for request threads longer than the gateway's own stop needs.
  virtual void shutdown(const LogDispatcher& serviceLog) = 0;
  // Replaces the gateway's last-error file (UTF-8, no byte-order mark); "" empties it.
  virtual void writeLastError(const std::string& text) = 0;
};

}  // namespace asx
