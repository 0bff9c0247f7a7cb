#include "proxy/directory/LDAPConnectionPool.h"

#include <algorithm>
#include <utility>

#include "proxy/config/APXConfigLDAP.h"

namespace asx {

using namespace std::chrono_literals;

LDAPConnectionPool::Lease::Lease(Lease&& other) noexcept { *this = std::move(other); }

LDAPConnectionPool::Lease& LDAPConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this == &other) return *this;
  reset();
  pool_ = std::exchange(other.pool_, nullptr);
  key_ = std::move(other.key_);
  kind_ = other.kind_;
  systemUserDN_ = std::move(other.systemUserDN_);
  host_ = std::move(other.host_);
  port_ = other.port_;
  ldaps_ = other.ldaps_;
  options_ = other.options_;
  generation_ = other.generation_;
  reused_ = std::exchange(other.reused_, false);
  c_ = std::move(other.c_);
  return *this;
}

LDAPConnection& LDAPConnectionPool::Lease::get() {
  if (c_) return *c_;
  if (pool_ != nullptr) {
    c_ = pool_->takeIdle(key_, generation_);
    if (c_) {
      reused_ = true;
      c_->reuse(options_);
      return *c_;
    }
  }
  c_ = std::make_unique<LDAPConnection>(host_, port_, ldaps_, options_);
  // Only the system user's identity goes on from one request to the next.
  if (pool_ != nullptr && kind_ == Kind::System) c_->carryIdentity(systemUserDN_, pool_->systemBindAge_);
  return *c_;
}

void LDAPConnectionPool::Lease::reset() {
  if (pool_ != nullptr) pool_->giveBack(*this);
  c_.reset();
  reused_ = false;
}

LDAPConnectionPool::LDAPConnectionPool(std::chrono::milliseconds idleTimeout, std::chrono::milliseconds systemBindAge)
    : idleTimeout_(idleTimeout), systemBindAge_(systemBindAge) {
  // Started here, with the service, not by a request: a request leaves no thread behind.
  sweeper_ = std::thread([this] { sweepLoop(); });
}

LDAPConnectionPool::~LDAPConnectionPool() {
  std::map<std::string, std::vector<Idle>> closing;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    ++generation_;
    closing.swap(idle_);
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

LDAPConnectionPool::Lease LDAPConnectionPool::lease(LDAPConnectionPool* pool, const APXConfigLDAP& server, Kind kind,
                                                    const LDAPConnection::Options& options) {
  Lease l;
  l.pool_ = pool;
  l.kind_ = kind;
  l.host_ = server.hostname;
  l.port_ = server.port;
  l.ldaps_ = server.sslMode != 0;
  l.options_ = options;
  if (kind == Kind::System) l.systemUserDN_ = server.systemUserDN;
  // Everything that makes two connections different, one field a line.
  std::string& key = l.key_;
  key.reserve(server.hostname.size() + server.systemUserDN.size() + 20);
  key += kind == Kind::System ? "S\n" : "B\n";
  key += server.hostname;
  key += '\n';
  key += std::to_string(server.port);
  key += l.ldaps_ ? "\ns" : "\np";
  key += options.followReferrals ? "\nr" : "\nn";
  if (kind == Kind::System) {
    key += '\n';
    key += server.systemUserDN;
  }
  return l;
}

std::unique_ptr<LDAPConnection> LDAPConnectionPool::takeIdle(const std::string& key, uint64_t& generation) {
  for (;;) {
    std::vector<std::unique_ptr<LDAPConnection>> expired;
    std::unique_ptr<LDAPConnection> c;
    {
      std::lock_guard<std::mutex> g(mu_);
      generation = generation_;
      collectExpired(Clock::now(), expired);
      auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        // An emptied list stays for the connection that comes back: no map
        // node and key made again per request.
        c = std::move(it->second.back().c);
        it->second.pop_back();
      } else {
        ++opened_;
        return nullptr;
      }
    }
    // The server may have ended it while idle: such a one is closed here,
    // outside the lock, and the next one tried.
    if (c->idleAndOpen()) return c;
  }
}

void LDAPConnectionPool::giveBack(Lease& lease) {
  // Declared before the lock, so that a connection not kept closes after the unlock.
  std::unique_ptr<LDAPConnection> c = std::move(lease.c_);
  if (!c || !c->reusable()) return;
  if (lease.kind_ == Kind::System && (!c->bound() || c->boundDN() != lease.systemUserDN_)) return;
  std::lock_guard<std::mutex> g(mu_);
  if (stopping_ || lease.generation_ != generation_) return;
  std::vector<Idle>& list = idle_[lease.key_];
  if (list.size() >= kMaxIdle) return;
  list.push_back(Idle{std::move(c), Clock::now()});
}

void LDAPConnectionPool::collectExpired(Clock::time_point now, std::vector<std::unique_ptr<LDAPConnection>>& out) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::vector<Idle>& list = it->second;
    // Oldest first: connections go in at the back and are taken from there.
    size_t n = 0;
    while (n < list.size() && now - list[n].since >= idleTimeout_) out.push_back(std::move(list[n++].c));
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    // A list emptied by leases stays (see takeIdle); one emptied by expiry goes.
    it = n > 0 && list.empty() ? idle_.erase(it) : std::next(it);
  }
}

void LDAPConnectionPool::sweepLoop() {
  const auto period = std::clamp<std::chrono::milliseconds>(idleTimeout_ / 4, 10ms, 5000ms);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, period);
    if (stopping_) break;
    std::vector<std::unique_ptr<LDAPConnection>> expired;
    collectExpired(Clock::now(), expired);
    lock.unlock();
    expired.clear();  // closes them outside the lock
    lock.lock();
  }
}

void LDAPConnectionPool::clear() {
  std::map<std::string, std::vector<Idle>> closing;
  std::lock_guard<std::mutex> g(mu_);
  ++generation_;
  closing.swap(idle_);
  // closing is destroyed after the unlock (declared first).
}

size_t LDAPConnectionPool::idleCount() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

uint64_t LDAPConnectionPool::opened() const {
  std::lock_guard<std::mutex> g(mu_);
  return opened_;
}

}  // namespace asx
