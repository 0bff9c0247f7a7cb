/*
 * Gives each user a lock made of a held flag and a condition variable, all under one mutex_.
 * lock() registers in the user's entry, waits for the flag and returns a Guard; the Guard's
 * release goes through unlock(), which wakes a waiter or removes the entry.
 */
#include "proxy/mfa/otp/OtpUserLocks.h"

namespace asx {

OtpUserLocks& OtpUserLocks::process() {
  static OtpUserLocks* const locks = new OtpUserLocks;
  return *locks;
}

std::optional<OtpUserLocks::Guard> OtpUserLocks::lock(const OtpUserKey& user,
                                                      std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto& slot = entries_[user.text()];
  if (!slot) slot = std::make_unique<Entry>();
  Entry& entry = *slot;  // stays put while users > 0
  // Counted before the wait, so that unlock() does not erase an entry whose condition variable a
  // waiter still uses.
  ++entry.users;
  // The condition is tested before waiting and again at the deadline, so a free lock is obtained
  // even when the deadline has passed.
  if (!entry.freed.wait_until(lock, deadline, [&] { return !entry.held; })) {
    if (--entry.users == 0) entries_.erase(user.text());
    return std::nullopt;
  }
  entry.held = true;
  return Guard(this, user.text());
}

size_t OtpUserLocks::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void OtpUserLocks::unlock(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& entry = *it->second;
  entry.held = false;
  if (--entry.users == 0) {
    entries_.erase(it);
    return;
  }
  entry.freed.notify_one();
}

OtpUserLocks::Guard::Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) {
  other.owner_ = nullptr;
}

OtpUserLocks::Guard& OtpUserLocks::Guard::operator=(Guard&& other) noexcept {
  // Without this test, a self-move would release the lock it should keep.
  if (this != &other) {
    release();
    owner_ = other.owner_;
    key_ = std::move(other.key_);
    other.owner_ = nullptr;
  }
  return *this;
}

OtpUserLocks::Guard::~Guard() { release(); }

void OtpUserLocks::Guard::release() {
  if (owner_) owner_->unlock(key_);
  owner_ = nullptr;
}

}  // namespace asx
