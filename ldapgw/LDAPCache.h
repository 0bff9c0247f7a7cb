#pragma once
// The bind and search cache of the pass-through back end: per bind DN a keyed
// hash of the last password that the remote directory accepted, and the
// successful search answers that connections bound as that DN received. It
// answers while the remote directory cannot be reached; entries expire
// cacheOfflineTTL seconds after they were stored. Memory only: with cacheMode
// 2 an empty marker file is kept at cachePath. One cache serves the process;
// every operation is serialised by one lock. DNs are looked up normalised
// (as LDAPUtil::foldDN: without regard to case and blanks around the commas,
// but a comma or blank escaped with a backslash belongs to its value).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "ldapgw/LDAPSearchRequest.h"
#include "ldapgw/LDAPSearchResult.h"
#include "ldapgw/NaxLGWConfig.h"

namespace asx {

struct LDAPCacheObject {
  std::chrono::steady_clock::time_point storedTime{};
};

struct LDAPCacheObjectBind : LDAPCacheObject {
  std::string cachedDN;
  std::string passwordHash;  // Base64 of HMAC-SHA-256 of the password under the process's key
  // The DN's last logon checked a second factor: no offline bind can repeat that check.
  bool secondFactor = false;
};

struct LDAPCacheObjectSearch : LDAPCacheObject {
  LDAPSearchRequest searchRequest;
  std::vector<LDAPSearchEntry> searchEntries;  // in the order the remote directory sent them
  size_t sizeBytes = 0;                        // of the entries' and the request's texts, set when stored
};

class LDAPCache {
 public:
  using Clock = std::chrono::steady_clock;
  using TimeSource = std::function<Clock::time_point()>;
  // Search answers kept per bind DN; storing one more drops the oldest.
  static constexpr size_t kMaxSearchesPerUser = 64;
  // Bind DNs kept; storing one more first drops expired entries, then the oldest.
  static constexpr size_t kMaxBindEntries = 100000;
  // Bytes of stored search answers (entries and requests) of all users; beyond it the oldest answers go.
  static constexpr size_t kMaxSearchBytes = 64u << 20;

  // now defaults to the steady clock; tests pass their own.
  LDAPCache(const NaxLGW::Config& config, std::shared_ptr<const LogDispatcher> log, TimeSource now = {},
            size_t maxSearchBytes = kMaxSearchBytes);

  // Opens cachePath for reading and closes it (throws asx::Error when it
  // cannot be opened); returns a new empty cache. Nothing is read from the file.
  static std::shared_ptr<LDAPCache> load(const NaxLGW::Config& config, std::shared_ptr<const LogDispatcher> log);

  // The process's cache, or null when there is none (cacheMode 0).
  static std::shared_ptr<LDAPCache> instance();
  static void install(std::shared_ptr<LDAPCache> cache);

  // Expired entries first; then 0 when the DN's stored hash matches the
  // password, 49 when it does not or when the DN's logon needs a second
  // factor (logged at level 3), 32 when the DN is not stored.
  int32_t bind(const std::string& dn, const std::string& password);
  // Stores (or refreshes) the DN with the password's hash; an empty DN or
  // password stores nothing. Throws when the marker file cannot be made (the
  // entry stays stored).
  void updateBind(const std::string& dn, const std::string& password);
  // Records that the DN's logon checked a second factor: its password is
  // forgotten and offline binds of the DN are refused. Throws as updateBind.
  void updateBindSecondFactor(const std::string& dn);
  // Expired entries first; then the entries of the first stored answer of
  // user whose request has the same base, scope, filter and attribute list,
  // with code 0; otherwise code 32 "No cache hit" (also for an empty user).
  LDAPSearchResult search(const std::string& user, const LDAPSearchRequest& request);
  // Replaces the user's stored answer of the same request, or appends it,
  // stamped with the current time; the caller no longer changes it. An empty
  // user stores nothing. Throws as updateBind for the marker file.
  void updateSearch(const std::string& user, std::shared_ptr<LDAPCacheObjectSearch> entry);
  // Same length and exactly the same names at every position.
  static bool attrMatch(const std::vector<std::string>& a, const std::vector<std::string>& b);
  // Writes the counts and every entry with its expiry to the log (level 7).
  void dump();

  size_t bindCount();
  size_t searchUserCount();
  size_t searchCount(const std::string& user);

 private:
  std::string hashOf(const std::string& password) const;
  bool expired(const LDAPCacheObject& o, Clock::time_point now) const;
  static bool matches(const LDAPSearchRequest& stored, const LDAPSearchRequest& request);
  std::string expiryText(const LDAPCacheObject& o, Clock::time_point now) const;
  // The stored bind of dn, made when missing (the oldest one dropped beyond the bound).
  LDAPCacheObjectBind& bindObjectOf(const std::string& dn);
  // The lock is held by the caller in these two.
  void cleanup();
  void write();
  // Drops the oldest stored answers until the entries fit the budget.
  void trimSearches();

  const uint32_t cacheMode_;
  const std::string cachePath_;
  const std::chrono::seconds ttl_;
  const size_t maxSearchBytes_;
  size_t searchBytes_ = 0;
  std::shared_ptr<const LogDispatcher> log_;
  TimeSource now_;
  std::mutex lock_;
  std::map<std::string, LDAPCacheObjectBind> bindObjects_;
  std::map<std::string, std::vector<std::shared_ptr<const LDAPCacheObjectSearch>>> searchObjects_;
};

}  // namespace asx
