#pragma once
// One lock per user, for the read - check - write of an HOTP counter: two
// requests with the same code must not both read the old counter. Use:
//
//   auto guard = OtpUserLocks::process().lock(OtpUserKey(userDn), deadline);
//   if (!guard) { /* refuse the logon: the user's other request took too long */ }
//   // read the user's value from its store (not a copy read before the lock),
//   // AccountMgmt::validateOTP2, write the value back, then let guard go.
//
// The lock covers the requests of this process only; a store shared by
// several processes also needs a write that fails when the stored value
// changed since it was read. Entries exist only while a guard is held or
// awaited, so memory follows the requests in progress.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "proxy/mfa/otp/OtpUserKey.h"

namespace asx {

class OtpUserLocks {
 public:
  // The locks of this process (never destroyed, so late threads may use it).
  static OtpUserLocks& process();

  OtpUserLocks() = default;
  OtpUserLocks(const OtpUserLocks&) = delete;
  OtpUserLocks& operator=(const OtpUserLocks&) = delete;

  // Holds the lock of one user until it is destroyed or moved from; may be
  // released on any thread. The OtpUserLocks must outlive it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class OtpUserLocks;
    Guard(OtpUserLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    void release();
    OtpUserLocks* owner_;
    std::string key_;
  };

  // Waits until no other guard holds the user's lock; none when that has not
  // happened by the deadline.
  std::optional<Guard> lock(const OtpUserKey& user, std::chrono::steady_clock::time_point deadline);

  // Users whose lock is held or awaited at the moment.
  size_t size() const;

 private:
  struct Entry {
    bool held = false;
    size_t users = 0;  // the holder and the waiters
    std::condition_variable freed;
  };
  void unlock(const std::string& key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace asx
