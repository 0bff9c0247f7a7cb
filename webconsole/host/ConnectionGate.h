#pragma once
// The web host's front door: one thread accepts on every listener and holds
// each connection, without a pool thread, until a whole request head has
// arrived (after the TLS handshake on the HTTPS listener). Only then is the
// connection handed on to be served. A connection that has no whole head by
// its deadline, or sends a head larger than kMaxHeadBytes, is closed; so
// clients that drip bytes cost a buffer each, never a thread. Kept-alive
// connections come back here to wait for their next request.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "webconsole/host/HostConnection.h"

namespace asx {

class ConnectionGate {
 public:
  static constexpr size_t kMaxHeadBytes = 16384;

  struct Limits {
    int maxConnections = 4096;
    std::chrono::milliseconds headTimeout{10000};  // connect (or wake) to the end of the head
    std::chrono::milliseconds keepAliveTimeout{5000};
  };
  using Dispatch = std::function<void(std::unique_ptr<HostConnection>)>;

  ConnectionGate(Limits limits, Dispatch dispatch);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // A bound, listening socket; the gate closes it. tls null: plain HTTP.
  void addListener(int fd, SSL_CTX* tls);
  // Runs the accept and head loop until stop(); on the calling thread.
  void run();
  // Ends run() and closes what the gate holds; from any thread.
  void stop();
  // A served connection that stays open for its next request.
  void giveBack(std::unique_ptr<HostConnection> conn);

  int openConnections() const { return open_.load(); }

 private:
  struct Listener {
    int fd;
    SSL_CTX* tls;
  };
  void acceptAll(const Listener& l);
  void admit(std::unique_ptr<HostConnection> conn);
  // Advances a held connection; hands it on or closes it when done.
  void progress(HostConnection* conn);
  bool handshake(HostConnection& conn);
  // Reads what there is; false when the connection is to be closed.
  bool readHead(HostConnection& conn);
  void watch(HostConnection& conn, uint32_t events);
  void drop(HostConnection* conn);
  void handOn(HostConnection* conn);
  void expire();

  Limits limits_;
  Dispatch dispatch_;
  int epoll_ = -1;
  int wake_ = -1;
  std::vector<Listener> listeners_;
  std::unordered_map<HostConnection*, std::unique_ptr<HostConnection>> held_;  // gate thread only
  std::mutex returnedLock_;
  std::vector<std::unique_ptr<HostConnection>> returned_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
};

}  // namespace asx
