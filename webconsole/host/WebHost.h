#pragma once
// The console's web host: the HTTP and HTTPS listeners, the connection gate,
// the pool of request threads, and every request's road through the host:
// body limits, the 18 rewrites, the no-cache headers, routing (by the route
// table the host is given), CORS, default documents and static files from
// the web root, then the chosen endpoint or 404.
//
// The host only accepts, frames, limits and rewrites; what a path does is the
// route table's business (an Endpoints lookup).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/log/Log.h"
#include "webconsole/app/Config.h"
#include "webconsole/host/SseHub.h"

namespace asx {

class ConnectionGate;
class CorsPolicy;
class HostLog;
class HostThreads;
class StaticFiles;
struct HostConnection;

class WebHost {
 public:
  using Endpoint = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The endpoint of a method and (rewritten) path, or null.
  using Endpoints = std::function<const Endpoint*(const std::string& method, const std::string& path)>;

  struct Settings {
    uint32_t portHTTP = 0;   // 0: no HTTP listener
    uint32_t portHTTPS = 0;  // 0: no HTTPS listener
    std::string pkcs12File;
    std::string pkcs12Password;
    std::string interfaceHTTP;   // logged address only
    std::string interfaceHTTPS;  // logged address only
    std::string webRoot;         // folder of the static files
    std::string hostLogFolder;   // empty: no host log
    ConfigWebHostLimits limits;
  };
  static Settings settingsFrom(const Config& config);

  WebHost(const LogDispatcher& log, Settings settings, Endpoints endpoints);
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // "Web server URLs: <http> <https>".
  std::string urlsLine() const;
  // Opens the listeners and serves until stop(). Throws asx::Error when a
  // listener cannot be opened (port taken, unreadable PKCS#12 file); a
  // missing PKCS#12 file only leaves HTTPS closed (logged at level 1).
  void run();
  // Asks run() to end; from any thread, at most once in effect.
  void stop();
  // Waits for run() to have returned; false after the time-out.
  bool waitStopped(std::chrono::milliseconds timeout);

  // Sets a header, replacing every earlier value of it (the library's set_header adds one).
  static void replaceHeader(httplib::Response& res, const std::string& name, const std::string& value);

  SseHub& sse() { return *sse_; }
  // The ports actually bound (after run() has opened them), 0 when none.
  int boundPortHTTP() const { return boundHTTP_.load(); }
  int boundPortHTTPS() const { return boundHTTPS_.load(); }
  bool listening() const { return listening_.load(); }
  int openConnections() const;

  // The httplib server that parses requests and writes answers; public for the benchmark's bare reference.
  class Engine;

 private:
  int openListener(uint32_t port, std::atomic<int>& bound);
  void serve(std::unique_ptr<HostConnection> conn);
  // The host's own handling of a request that the parser has read.
  void handle(const httplib::Request& req, httplib::Response& res);
  void refuse(HostConnection& conn, int status, const std::string& method);
  bool requestReady(const HostConnection& conn) const;
  void logRequest(const httplib::Request& req, const httplib::Response& res);

  const LogDispatcher& log_;
  Settings settings_;
  Endpoints endpoints_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<CorsPolicy> cors_;
  std::unique_ptr<StaticFiles> files_;
  std::unique_ptr<HostLog> hostLog_;
  std::unique_ptr<SseHub> sse_;
  std::unique_ptr<ConnectionGate> gate_;
  std::unique_ptr<HostThreads> pool_;
  SSL_CTX* tls_ = nullptr;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> listening_{false};
  std::atomic<int> boundHTTP_{0};
  std::atomic<int> boundHTTPS_{0};
  std::mutex stateLock_;
  std::condition_variable stateChanged_;
  bool running_ = false;
  bool finished_ = false;
};

}  // namespace asx
