#pragma once
// One TCP listening port of the LDAP gateway (plain LDAP or LDAP over TLS) on
// every IPv4 address. Accepts on a thread of its own and gives every accepted
// connection a connection object (made by connectionFactory) and a thread
// (KeptThreads: kept for later connections, at most
// listenerMaxConnections, lowered at start to what the descriptor limit
// allows). When every place is taken, or a client address holds
// listenerMaxConnectionsPerAddress connections, a new client takes the place
// of the connection silent the longest (of all, or of that address); the log
// tells once per 10 s how many were closed. Failing accepts (out of
// descriptors or memory) close the silentest connection and back off, with
// one log line per burst. The listener sleeps until a client comes, a stop
// is asked for or the next check of the connections' deadlines is due.
// A connection thread whose client has gone waits for the next client on the
// listening socket itself (a few threads at most, while the listener leaves
// the socket to them): a new client then wakes one thread instead of the
// listener and then a kept thread.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/log/Log.h"
#include "common/tls/ListenerLimits.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "common/token/ByteStream.h"
#include "common/util/KeptThreads.h"
#include "common/util/WakeEvent.h"
#include "ldapgw/LDAPBackEnd.h"
#include "ldapgw/NaxLGWConfig.h"
#include "ldapgw/ServerBase.h"

namespace asx {

class LDAPListener {
 public:
  // Makes the connection object of an accepted client (the descriptor then
  // belongs to it) for the configured back end. Null closes the connection.
  // A connection that has not ended a moment after the stop leaves its thread
  // running on its own, keeping the log and configuration alive.
  using ConnectionFactory = std::function<std::shared_ptr<ServerBase>(
      UniqueFd fd, const std::string& peer, bool tls, std::shared_ptr<const NaxLGW::Config> config,
      std::shared_ptr<const LogDispatcher> log)>;

  // tls selects the port: listenerPortLDAPS when set, listenerPortLDAP otherwise.
  LDAPListener(std::shared_ptr<const LogDispatcher> log, std::shared_ptr<const NaxLGW::Config> config, bool tls);
  // Stops the thread and waits for it (the gateway itself never waits).
  ~LDAPListener();
  LDAPListener(const LDAPListener&) = delete;
  LDAPListener& operator=(const LDAPListener&) = delete;

  // Runs run() on a new thread.
  void start();
  // The thread body: listens, then accepts until the stop flag is set. A
  // failure before listening is logged ("Listener Start") and recorded.
  void run();
  // Wakes the thread at once; any thread may call it.
  void requestStop();
  void join();

  bool started() const { return started_; }
  bool stopRequested() const { return stop_; }
  // The exception that ended the thread before it listened, or null.
  std::exception_ptr startError() const { return failed_ ? startError_ : nullptr; }
  bool tls() const { return tls_; }
  int port() const;
  // Connection objects still running (any thread).
  size_t activeConnections() const;
  // Connection threads waiting for a client on the listening socket (any thread).
  size_t followers() const;
  // The most connection threads that wait on the listening socket at once.
  static constexpr size_t kMaxFollowers = 2;
  // Clients served at a time, known once started.
  uint32_t connectionLimit() const { return connectionLimit_; }
  // Descriptors that serving one client may take: its socket, the copy of a
  // TLS handshake and the connection to the proxy service or directory.
  static constexpr uint32_t kFilesPerClient = 3;
  // Threads kept for connections, busy or idle (any thread).
  size_t connectionThreads() const;
  // The most threads kept for a limit of connections: a few more, for
  // connections closed to make room that are still ending.
  static size_t threadLimit(uint32_t connections);

  // Filled by the back ends; without one every connection gets an
  // LDAPServerConnection with the root-entry back end.
  ConnectionFactory connectionFactory;

  // With tls false returns a plain stream over fd; with tls true performs the
  // server side of a TLS handshake with the certificate of listenerPkcs12Name
  // (the context is made once and again only when the file or settings
  // change; no client certificate asked for) and returns
  // the TLS stream, or null after logging the failure at level 3. The stream
  // owns fd (also when the handshake fails). The handshake ends by deadline.
  static std::unique_ptr<ByteStream> performHandshake(
      const NaxLGW::Config& config, const LogDispatcher& log, int fd, bool tls,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // The server context of the TLS handshakes (cached, see performHandshake). Throws when the file cannot be used.
  static std::shared_ptr<TlsContext> serverContext(const NaxLGW::Config& config);
  // The client's stream of a relaying back end: plain over fd, or TLS over a
  // duplicate of fd (so that fd stays valid for a stop's shutdown) with the
  // handshake bounded by listenerHandshakeTimeout. Null when it fails.
  static std::unique_ptr<ByteStream> openClientStream(const NaxLGW::Config& config, const LogDispatcher& log, int fd,
                                                      bool tls);
  // True when the peer has closed the connection (or the test itself fails).
  static bool isSocketDisconnected(int fd);
  // Whether a connection thread ends after exception e: true (running then
  // cleared) when the peer closed or the connection left the established state.
  static bool exHandler(const std::exception& e, int fd, const LogDispatcher& log, std::atomic<bool>& running);

 private:
  static constexpr int kAcceptBurst = 64;
  // How often the connections' deadlines are looked at.
  static constexpr std::chrono::milliseconds kDeadlinePeriod{100};
  // A connection thread idle this long ends.
  static constexpr std::chrono::seconds kThreadIdleTime{60};
  // The steps of run(), in their order.
  // listenFd_: a socket bound to the configured interface and port p, listening. Throws with the reason.
  void openSocket(int p);
  // connectionLimit_: listenerMaxConnections, lowered (and logged) to what the descriptors allow.
  void limitConnections();
  // The pool of connection threads, which may then take clients themselves.
  void startThreads();
  // Accepts the clients waiting, up to kAcceptBurst.
  void acceptBurst();
  // Stops taking clients, asks every connection to stop and gives them a moment to end.
  void stopConnections();
  // Sleeps until a client is waiting (true), a stop is asked for or the next deadline check is due.
  bool waitForClients();
  // Accepts one pending client; false when none is waiting.
  bool accept();
  // Runs the connection on a kept thread; false when none is free.
  bool startConnection(const std::shared_ptr<ServerBase>& connection);
  // The records of an accepted client and its connection object; null when
  // it was refused (no room, or no object made). Under follow_->lock.
  std::shared_ptr<ServerBase> registerClient(UniqueFd fd, const sockaddr_in& from);
  // What the connection threads share with the listener; see LDAPListener.cpp.
  struct Follow;
  // A kept thread's job: serves connection, then waits for and serves the
  // next clients itself while there is room among the followers.
  static void serveAndFollow(const std::shared_ptr<Follow>& follow, std::shared_ptr<ServerBase> connection);
  // The back end of a new connection: the configured mode's own, or the root-entry one.
  std::unique_ptr<LDAPBackEnd> backEndFor(const std::string& peer) const;
  // The connection object of the configured mode for an accepted client.
  std::shared_ptr<ServerBase> makeConnection(UniqueFd fd, const std::string& peer) const;
  // The accepted connections' time-outs (listenerTimeout) and TCP_NODELAY, on the listening socket.
  void setAcceptedSocketOptions();
  // Room for a client of address: true when there is a place or one was
  // freed by closing a silent connection; false when it must be refused.
  bool makeRoom(const std::string& address);
  // Closes the uncut connection silent the longest (of address only, when
  // given); false when there is none.
  bool cutSilentest(const std::string* address);
  // A failed accept: backs off, and frees a place when descriptors ran out.
  void acceptFailed(int err);
  void warnRefused();
  // A client whose connection was made but found no thread (running cleared):
  // forgotten, and counted with the refused ones. Under follow_->lock.
  void refuseUnstarted();
  void removeEnded();
  void checkDeadlines();
  void checkCertificateFile() const;

  struct Entry {
    std::shared_ptr<ServerBase> connection;
    std::string address;  // the client's IP address
    bool cut = false;     // closed to make room; its thread is ending
  };
  std::shared_ptr<const LogDispatcher> log_;
  std::shared_ptr<const NaxLGW::Config> config_;
  const bool tls_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr startError_;
  // connections_ to refusedSinceWarning_ below: under follow_->lock, since
  // connection threads accept clients too.
  std::list<Entry> connections_;
  // Connections of connections_ per client address, cut ones included.
  std::unordered_map<std::string, uint32_t> perAddress_;
  uint32_t connectionLimit_ = 0;
  AcceptBackoff backoff_;
  uint64_t cutSinceWarning_ = 0;
  std::thread thread_;
  std::shared_ptr<const UniqueFd> listenFd_;  // shared with the threads waiting on it
  // Readable once a stop is asked for: wakes the listener's wait.
  WakeEvent wake_;
  std::shared_ptr<KeptThreads> threads_;
  std::shared_ptr<Follow> follow_;
  mutable std::mutex threadsLock_;  // guards threads_ (the pointer) for connectionThreads()
  std::chrono::steady_clock::time_point nextDeadlineCheck_{};
  std::chrono::steady_clock::time_point lastRefusalWarning_{};
  uint64_t refusedSinceWarning_ = 0;
};

}  // namespace asx
