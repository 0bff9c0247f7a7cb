#pragma once
// The thread of one sync domain in one request: picks an agent of the domain
// (rotating under the domain's lock, agents that failed lately last), connects
// to it over TLS with the service's certificate, sends the sync message built
// for this domain and reads the agent's answer.
//
// Every wait has a deadline: the connect waits at most connectTimeout and the
// thread's time; each read and write at most agentProcessTimeout and what is
// left of the thread's time, which starts as the request's remaining time less
// 200 ms. Cancel (called by the request when its own time is up) cuts the
// connection, so the thread ends at once whatever it waits for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/log/Log.h"
#include "common/token/DynToken.h"
#include "common/util/NaxThread.h"
#include "common/util/TTLTimer.h"
#include "proxy/config/APXConfigSections.h"

namespace asx {

class APXAGXComm : public NaxThread {
 public:
  static constexpr uint32_t kSyncDone = 0;              // the agent's own answer counts
  static constexpr uint32_t E_NO_SYNC_AGENT = 0x40000;  // no agent reached, or any failure
  static constexpr uint32_t E_SP_AGENT_TIMEOUT = 0x100000;
  static constexpr uint32_t E_SYNC_SUCCESS = 0x10000;   // in an agent's answer: the change was applied
  // How long an agent that could not be reached is tried after the others.
  static constexpr int32_t kAgentRetryMs = 60000;

  // message: the request as built for this domain (copied). core: the
  // profile's core section (copied). requestTimer: the request's clock.
  APXAGXComm(std::string domainName, const LogDispatcher& log, const DynToken& message, const APXConfigCore& core,
             std::shared_ptr<APXConfigSyncDomain> domain, int domainIndex, const TTLTimer& requestTimer,
             std::string logonServer, std::string user);
  ~APXAGXComm() override;

  // Under the domain's lock: the agent after the one chosen last (wrapping),
  // stored as the last; -1 without agents.
  static int32_t getNextAgentToUse(APXConfigSyncDomain& domain);

  // Results; read them once the thread has ended.
  uint32_t getSyncStatus() const { return syncStatus_.load(std::memory_order_acquire); }
  const std::optional<DynToken>& domainAnswer() const { return domainAnswer_; }
  const std::optional<DynToken>& agentUser() const { return agentUser_; }
  const std::string& domainName() const { return domainName_; }
  // Host of the agent that answered ("" when none).
  const std::string& agentHost() const { return agentHost_; }

  // Cuts the agent connection and stops further attempts. Any thread.
  void Cancel();
  // Dump the agent's answer to the log (the log mask's token-dump bit). Before Start.
  void setDumpTokens(bool on) { dumpTokens_ = on; }

 protected:
  void runImpl() override;

 private:
  enum class Connect { Ok, Refused, TimedOut, Cancelled };
  Connect connectTo(const APXConfigSyncAgent& agent, int& fd);
  void exchange(int fd, const APXConfigSyncAgent& agent, std::chrono::steady_clock::time_point t0);
  // Milliseconds an agent wait may take now: min(limitMs, thread time left), at least 1.
  int waitBudget(int64_t limitMs) const;
  std::string where(const APXConfigSyncAgent& agent) const;
  void releaseFd();

  std::string domainName_;
  const LogDispatcher& log_;
  DynToken message_;
  APXConfigCore core_;
  std::shared_ptr<APXConfigSyncDomain> domain_;
  int domainIndex_;
  TTLTimer timer_;
  std::string logonServer_;
  std::string user_;
  std::atomic<uint32_t> syncStatus_{E_NO_SYNC_AGENT};
  std::optional<DynToken> domainAnswer_;
  std::optional<DynToken> agentUser_;
  std::string agentHost_;
  bool dumpTokens_ = false;

  std::mutex linkLock_;
  int linkFd_ = -1;         // guarded by linkLock_: a duplicate of the link's socket, for Cancel
  bool cancelled_ = false;  // guarded by linkLock_
};

}  // namespace asx
