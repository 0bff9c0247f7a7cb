#pragma once
// Answers that leave later than they are made: the held-back Access-Reject.
// One thread per listener sends each answer when it is due, so that a
// rejected request holds no worker while it waits (a flood of bad requests
// would otherwise fill every worker with sleeping threads).
//
// Bounded: at most maxPending answers wait; one beyond is not taken and the
// caller drops it (the client retransmits). Thread-safe.
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/log/Log.h"
#include "common/tls/TcpSocket.h"

namespace asx {

class RadiusReplyTimer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPending = 65536;

  struct Reply {
    std::shared_ptr<const UniqueFd> socket;  // the listener's: kept open while the answer waits
    sockaddr_in client{};
    std::vector<uint8_t> octets;
    // Told once what becomes of the answer: its octets just before they are
    // sent, nothing when it is dropped.
    std::function<void(std::span<const uint8_t> sent)> done;
  };

  explicit RadiusReplyTimer(std::shared_ptr<const LogDispatcher> log, size_t maxPending = kMaxPending);
  // Ends the thread; answers still waiting are dropped (and told so).
  ~RadiusReplyTimer();
  RadiusReplyTimer(const RadiusReplyTimer&) = delete;
  RadiusReplyTimer& operator=(const RadiusReplyTimer&) = delete;

  // Sends reply at due (at once when due has passed). False, and reply.done
  // not called: the timer is full or stopping.
  bool schedule(Clock::time_point due, Reply reply);
  size_t pending() const;

 private:
  void run();
  void send(Reply& reply) const;

  const std::shared_ptr<const LogDispatcher> log_;
  const size_t maxPending_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, Reply> waiting_;  // by due time, then in order of arrival
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace asx
