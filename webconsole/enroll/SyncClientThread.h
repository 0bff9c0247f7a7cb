#pragma once
// One token-protocol exchange with the gateway service on a thread of its
// own, so that it can stay open across the HTTP requests of a second-factor
// dialogue. The exchange hands the HTTP side at most one event and then one
// final item through the results queue; for events 2 and 3 it waits on the
// answers queue for what the user gives, never longer than the event's own
// time-out plus a margin, and then answers the gateway service a failure.
// Every wait of the HTTP side has a deadline too.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/log/Log.h"
#include "common/token/SyncClient.h"
#include "webconsole/enroll/BlockingQueue.h"

namespace asx::webconsole {

class SyncClientThread {
 public:
  using Clock = std::chrono::steady_clock;

  // Return codes besides the client's own 0 and 1.
  static constexpr int32_t kNoFinalResult = -1;  // the item taken was no final result
  static constexpr int32_t kTimedOut = -2;       // nothing came by the deadline

  // The time-out an event announces (field 0 of its data, milliseconds) is
  // taken up to this bound; one that is no number counts as the bound.
  static constexpr int64_t kMaxEventTimeoutMs = 300000;

  struct Event {
    uint32_t type = 0;
    std::string data;
    // When the wait for this event's outcome ends: its arrival plus its
    // announced time-out plus the margin.
    Clock::time_point due;
  };

  // log must outlive the object. margin: added to every event's time-out.
  SyncClientThread(const LogDispatcher& log, std::chrono::milliseconds margin);
  // Cancels a pending answer and waits for the exchange's end, which comes
  // within the client's own connect and socket time-outs.
  ~SyncClientThread();
  SyncClientThread(const SyncClientThread&) = delete;
  SyncClientThread& operator=(const SyncClientThread&) = delete;

  // Starts the exchange and waits until deadline for its first item: a final
  // result gives response and the client's return code; an event gives event
  // and 0; a failure outside the client gives neither and 1; no item by the
  // deadline gives kTimedOut. Call once.
  int32_t run(const SyncClientRequestConfig& config, const SyncClientUserData& request,
              std::optional<SyncClientResponse>& response, std::optional<Event>& event, bool dumpTokens,
              const std::optional<IpEndpoint>& client, const std::string& messageId, Clock::time_point deadline);

  // Waits until deadline for the next item: a final result gives response
  // and the client's return code; anything else kNoFinalResult; nothing
  // kTimedOut.
  int32_t getResponse(std::optional<SyncClientResponse>& response, Clock::time_point deadline);

  // Gives the answer to a waiting event 2 (the assertion text) or 3 (the
  // code); false when no answer can be taken any more.
  bool putAnswer(std::string text);

  // A pending wait for an answer ends at once with a failure answer; later
  // events get one at once too.
  void cancel();

  // True once the exchange's thread has done its last step.
  bool finished() const { return finished_.load(); }

 private:
  struct Final {
    int32_t rc = 0;
    SyncClientResponse response;
  };
  struct Empty {};
  using Item = std::variant<Final, Event, Empty>;

  // Called by the client for the one event of a reply; the answer to send, or none.
  std::optional<std::string> SyncClientEventCallbackImpl(uint32_t type, const std::string& data);
  void syncThread(SyncClientRequestConfig config, SyncClientUserData request, bool dumpTokens,
                  std::optional<IpEndpoint> client, std::string messageId);

  const LogDispatcher& log_;
  const std::chrono::milliseconds margin_;
  BlockingQueue<Item> results_{2};
  BlockingQueue<std::string> answers_{1};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace asx::webconsole
