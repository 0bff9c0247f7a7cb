#include "ldapgw/PartialMessageBudget.h"

namespace asx {

PartialMessageBudget& PartialMessageBudget::process() {
  static PartialMessageBudget budget;
  return budget;
}

PartialMessageBudget::Holder::Holder(PartialMessageBudget& budget, std::function<void()> cut)
    : budget_(budget), cut_(std::move(cut)) {
  std::lock_guard<std::mutex> g(budget_.lock_);
  budget_.holders_.insert(this);
}

PartialMessageBudget::Holder::~Holder() {
  std::lock_guard<std::mutex> g(budget_.lock_);
  budget_.total_ -= held_;
  budget_.holders_.erase(this);
}

bool PartialMessageBudget::Holder::wasCut() const {
  std::lock_guard<std::mutex> g(budget_.lock_);
  return cutOff_;
}

bool PartialMessageBudget::Holder::hold(uint64_t bytes, uint64_t cap) {
  Holder* victim = nullptr;
  {
    std::lock_guard<std::mutex> g(budget_.lock_);
    if (cutOff_) bytes = 0;
    budget_.total_ = budget_.total_ - held_ + bytes;
    held_ = bytes;
    if (cap > 0 && budget_.total_ > cap) {
      for (Holder* h : budget_.holders_)
        if (!h->cutOff_ && (!victim || h->held_ > victim->held_)) victim = h;
      if (victim) {
        // Counted out at once: its thread frees the memory as it ends, and
        // the next one past the cap must not pick it again.
        victim->cutOff_ = true;
        budget_.total_ -= victim->held_;
        victim->held_ = 0;
        ++budget_.cuts_;
      }
    }
    if (victim == this) return false;
    if (victim) victim->cut_();  // under the lock: the victim cannot go meanwhile
    return !cutOff_;
  }
}

uint64_t PartialMessageBudget::total() const {
  std::lock_guard<std::mutex> g(lock_);
  return total_;
}

uint64_t PartialMessageBudget::cutCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return cuts_;
}

}  // namespace asx
