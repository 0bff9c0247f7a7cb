#pragma once
// What the service's start-up and stop use of a gateway hosted in the same
// process (the LDAP and the RADIUS gateway), and the shell that both
// gateways' start-ups share. The program entry registers the gateways, so the
// service does not depend on their code.
#include <functional>
#include <memory>
#include <string>

namespace asx {

class DataNode;
class LogDispatcher;

// The source position a log line names in its header (file and member).
struct LogSite {
  const char* file;
  const char* member;
  int line;
};
#define ASX_LOG_SITE (::asx::LogSite{__FILE__, __func__, __LINE__})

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

 protected:
  // The start-up shell: runs body. Whatever it throws is caught: logged at
  // level 1 as "Startup failed: <full text>" under site (the gateway's own
  // startup, so log readers see its file and member), written to the
  // last-error file as "Startup failed: <message>" and notified with the
  // header "<name> Startup failed" and the text "<name> startup failed: <message>".
  void guardedStartup(const LogDispatcher& log, const std::string& name, LogSite site,
                      const std::function<void()>& body);
  // Replaces fileName in the working folder with text; failures are ignored
  // (the status file is informational).
  static void writeLastErrorFile(const char* fileName, const std::string& text);
  // Sets the stop flag of every listener that exists.
  template <class... Listener>
  static void requestStop(const std::unique_ptr<Listener>&... listeners) {
    ((listeners ? listeners->requestStop() : void()), ...);
  }
};

}  // namespace asx
