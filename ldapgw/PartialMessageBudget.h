#pragma once
// The memory that the gateway's connections hold in messages not yet whole,
// counted together against one cap: past it, the connection holding the most
// is cut off (possibly the one asking). One per process, shared by both
// listeners; any thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace asx {

class PartialMessageBudget {
 public:
  // One connection's share. Registered on creation, removed when it goes.
  class Holder {
   public:
    // cut ends the connection soon (any thread; it must not call back into the budget).
    Holder(PartialMessageBudget& budget, std::function<void()> cut);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    // The connection holds bytes now; false when it must end (it was cut off,
    // now or before: the total passed cap and it held the most).
    bool hold(uint64_t bytes, uint64_t cap);
    bool wasCut() const;

   private:
    friend class PartialMessageBudget;
    PartialMessageBudget& budget_;
    std::function<void()> cut_;
    uint64_t held_ = 0;  // guarded by the budget's lock
    bool cutOff_ = false;  // guarded by the budget's lock
  };

  static PartialMessageBudget& process();

  uint64_t total() const;
  // Connections cut off so far.
  uint64_t cutCount() const;

 private:
  mutable std::mutex lock_;
  std::unordered_set<Holder*> holders_;  // guarded by lock_
  uint64_t total_ = 0;                   // guarded by lock_
  uint64_t cuts_ = 0;                    // guarded by lock_
};

}  // namespace asx
