#pragma once
// Directory connections kept open between requests, per configured server
// (host, port, LDAPS, referral chasing) and kind:
//   System  connections the verification binds as the server's system user
//           for its searches;
//   Bind    connections for the users' binds (and, where the configuration
//           reads the directory as the user, that user's reads after its
//           own bind).
// A request leases a connection, has it alone until the lease ends, and the
// connection then goes back or is closed. Kept is only a connection that is
// open and whose last operation was answered; a System one only while bound
// as the system user. A kept connection starts every new request with that
// request's own bind (LDAPConnection::reuse enforces it), so no request
// reads or writes with an identity another request bound. One exception: a
// System connection may go on as the system user (LDAPConnection::carryOn)
// for kSystemBindAge after its last bind with the same password; a Bind
// connection is always bound again. A kept connection found closed by the
// server is dropped, and its request gets a new one.
//
// Bounds: at most kMaxIdle idle connections per server and kind (the rest
// are closed when given back); a connection idle for kIdleTimeout is closed.
// clear() closes every idle connection and makes the leases out at that
// moment close theirs when they end; the service calls it when its
// configuration goes (a new configuration starts with a new pool).
//
//   LDAPConnectionPool pool;
//   auto c = pool.lease(server, LDAPConnectionPool::Kind::Bind, options);
//   c->bind(dn, password);  // the connection is taken at the first use
//   c.reset();              // back into the pool, or closed
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ldap/LDAPConnection.h"

namespace asx {

struct APXConfigLDAP;

class LDAPConnectionPool {
 public:
  enum class Kind { System, Bind };
  using Clock = LDAPConnection::Clock;

  // Idle connections kept per server and kind: enough for every concurrent
  // request of a loaded gateway, few enough for a directory's connection limit.
  static constexpr size_t kMaxIdle = 64;
  // Shorter than the idle limits of directories and of the firewalls between.
  static constexpr std::chrono::milliseconds kIdleTimeout{60000};
  // How long a System connection's bind stands for the next requests' own:
  // a system account whose password was changed, or that was disabled, is
  // noticed within this time, and a loaded gateway binds each kept System
  // connection about once in this time instead of once a request.
  static constexpr std::chrono::milliseconds kSystemBindAge{30000};

  // One connection for one request. Without a pool it is a new connection
  // closed at the end, as each request made before.
  class Lease {
   public:
    Lease() = default;
    ~Lease() { reset(); }
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The connection, taken (kept or new) at the first call.
    LDAPConnection& operator*() { return get(); }
    LDAPConnection* operator->() { return &get(); }
    LDAPConnection& get();
    // Taken from the kept ones.
    bool reused() const { return reused_; }
    // Gives the connection back (see the class comment); the lease is empty after.
    void reset();

   private:
    friend class LDAPConnectionPool;
    LDAPConnectionPool* pool_ = nullptr;
    std::string key_;
    Kind kind_ = Kind::Bind;
    std::string systemUserDN_;
    std::string host_;
    uint32_t port_ = 0;
    bool ldaps_ = false;
    LDAPConnection::Options options_;
    uint64_t generation_ = 0;
    bool reused_ = false;
    std::unique_ptr<LDAPConnection> c_;
  };

  // idleTimeout, systemBindAge: tests shorten them.
  explicit LDAPConnectionPool(std::chrono::milliseconds idleTimeout = kIdleTimeout,
                              std::chrono::milliseconds systemBindAge = kSystemBindAge);
  ~LDAPConnectionPool();
  LDAPConnectionPool(const LDAPConnectionPool&) = delete;
  LDAPConnectionPool& operator=(const LDAPConnectionPool&) = delete;

  // A lease for server of kind with the request's options; pool may be null.
  static Lease lease(LDAPConnectionPool* pool, const APXConfigLDAP& server, Kind kind,
                     const LDAPConnection::Options& options);
  Lease lease(const APXConfigLDAP& server, Kind kind, const LDAPConnection::Options& options) {
    return lease(this, server, kind, options);
  }

  void clear();
  // Idle connections kept now, over every server and kind.
  size_t idleCount() const;
  // New connections made for leases since the pool began.
  uint64_t opened() const;

 private:
  struct Idle {
    std::unique_ptr<LDAPConnection> c;
    Clock::time_point since;
  };

  // A kept connection that still looks open, or null.
  std::unique_ptr<LDAPConnection> takeIdle(const std::string& key, uint64_t& generation);
  void giveBack(Lease& lease);
  // Removes the connections idle for longer than the time-out; called with mu_ held.
  void collectExpired(Clock::time_point now, std::vector<std::unique_ptr<LDAPConnection>>& out);
  void sweepLoop();

  const std::chrono::milliseconds idleTimeout_;
  const std::chrono::milliseconds systemBindAge_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, std::vector<Idle>> idle_;  // guarded by mu_; newest last
  uint64_t generation_ = 0;                        // guarded by mu_; moved on by clear()
  uint64_t opened_ = 0;                            // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  std::thread sweeper_;                            // closes expired connections
};

}  // namespace asx
