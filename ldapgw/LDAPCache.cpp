/*
 * Keeps, per user DN, a keyed digest of the password and the answers to earlier searches, so that
 * binds and searches can be answered from memory until the entries are older than the configured
 * lifetime. The update methods store what was learned, and bind() and search() drop expired
 * entries before they look anything up. One mutex, lock_, guards both maps and the running byte
 * total; the private helpers that change them expect it to be held and must not call the public
 * methods, which lock it again. Limits on count and size push out the oldest entries first. A
 * separate lock guards the process-wide instance.
 */
#include "ldapgw/LDAPCache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/util/Error.h"
#include "common/util/SecretCompare.h"
#include "ldapgw/LDAPUtil.h"

namespace asx {

namespace {

std::mutex slotLock;
std::shared_ptr<LDAPCache> slot;

// Any value other than 0 and 1 reads as SUBTREE. The word is used for log lines only.
std::string scopeWord(int32_t scope) {
  if (scope == 0) return "BASE";
  if (scope == 1) return "ONE_LEVEL";
  return "SUBTREE";
}

// An estimate: each text counts its length plus a flat 32. An entry with a 10-character name and
// one attribute "cn" holding "ab" counts 42 + 34 + 34 = 110.
size_t sizeOf(const std::vector<LDAPSearchEntry>& entries) {
  size_t n = 0;
  for (const auto& e : entries) {
    n += e.objectName.size() + 32;
    for (const auto& a : e.attributes) {
      n += a.type.size() + 32;
      for (const auto& v : a.values) n += v.size() + 32;
    }
  }
  return n;
}

// The key a DN is stored under: its parts trimmed and in lower case, joined
// by ", " (as LDAPUtil::foldDN gives it), except that a comma or blank
// escaped with a backslash stays in its value: two DNs that the directory
// tells apart (cn=a\,b and cn=a\, b) must not share one password and one
// set of answers.
std::string keyOf(const std::string& dn) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  std::string key;
  bool first = true;
  // Each round takes one part up to an unescaped comma, which the ++i then steps over. "CN=A ,
  // DC=X" gives "cn=a" and "dc=x", hence the key "cn=a, dc=x".
  for (size_t i = 0;; ++i) {
    std::string part;
    size_t kept = 0;  // the part's length up to its last escaped character
    for (; i < dn.size() && dn[i] != ','; ++i) {
      part += LDAPUtil::lowerCase(dn[i]);
      if (dn[i] == '\\' && i + 1 < dn.size()) {
        part += LDAPUtil::lowerCase(dn[++i]);
        kept = part.size();
      }
    }
    const size_t last = part.find_last_not_of(ws);
    const size_t end = std::max(last == std::string::npos ? 0 : last + 1, kept);
    // In a part of blanks only, nothing is found and end is 0; the minimum makes begin 0 too, and
    // an empty part is appended.
    const size_t begin = std::min(part.find_first_not_of(ws), end);
    if (!first) key += ", ";
    first = false;
    key.append(part, begin, end - begin);
    if (i >= dn.size()) return key;
  }
}

// The stored request's texts: a client's filter and attribute list are held
// as long as its answer, however few entries came with it. The filter's
// nesting is bounded when it is parsed.
size_t sizeOf(const LDAPSearchRequestFilter& f) {
  size_t n = 32;
  for (const auto& t : f.terms) {
    n += t.attributeName.size() + t.value.size() + t.matchingRule.size() + 32;
    for (const auto& p : t.parts) n += p.size() + 32;
  }
  for (const auto& c : f.children) n += sizeOf(*c);
  return n;
}

size_t sizeOf(const LDAPSearchRequest& r) {
  size_t n = r.baseObject.size() + (r.filter ? sizeOf(*r.filter) : 0);
  for (const auto& a : r.attributes) n += a.size() + 32;
  return n;
}

std::string describe(const std::string& user, const LDAPSearchRequest& r) {
  return "Cache DN: " + user + " bo: " + r.baseObject + " " + scopeWord(r.scope) + " filters: " + r.filter->toString();
}

}  // namespace

// Without a time source the real clock is used. Entry ages are measured with now_, so a caller can
// pass its own source to control expiry.
LDAPCache::LDAPCache(const NaxLGW::Config& config, std::shared_ptr<const LogDispatcher> log, TimeSource now,
                     size_t maxSearchBytes)
    : cacheMode_(config.cacheMode),
      cachePath_(config.cachePath),
      ttl_(config.cacheOfflineTTL),
      maxSearchBytes_(maxSearchBytes),
      log_(std::move(log)),
      now_(now ? std::move(now) : TimeSource([] { return Clock::now(); })) {
  processKeyedDigest("");  // a process without random bytes fails here, not at the first bind
}

// Opening the file only proves that it exists and is readable. Nothing is read from it: the
// returned cache starts empty, and the caller still has to install() it.
std::shared_ptr<LDAPCache> LDAPCache::load(const NaxLGW::Config& config, std::shared_ptr<const LogDispatcher> log) {
  const int fd = ::open(config.cachePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("Cannot open " + config.cachePath + ": " + std::strerror(errno));
  ::close(fd);
  return std::make_shared<LDAPCache>(config, std::move(log));
}

// The caller gets its own reference, so a cache replaced by install() meanwhile lives on until its
// last user lets go.
std::shared_ptr<LDAPCache> LDAPCache::instance() {
  std::lock_guard<std::mutex> g(slotLock);
  return slot;
}

void LDAPCache::install(std::shared_ptr<LDAPCache> cache) {
  std::lock_guard<std::mutex> g(slotLock);
  slot = std::move(cache);
}

std::string LDAPCache::hashOf(const std::string& password) const {
  const std::string mac = processKeyedDigest(password);
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminating NUL that n
  // does not count. A 32-byte digest gives 44 characters; the buffer holds digests of up to 45
  // bytes, so a longer one needs a larger buffer.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(mac.data()), static_cast<int>(mac.size()));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// An entry exactly ttl_ old is still valid. Stored at 100 s with a lifetime of 60 s, it serves at
// 160 s and expires just after.
bool LDAPCache::expired(const LDAPCacheObject& o, Clock::time_point now) const { return o.storedTime + ttl_ < now; }

std::string LDAPCache::expiryText(const LDAPCacheObject& o, Clock::time_point now) const {
  // storedTime is on the clock of now_, which need not be the wall clock, so only the time left is
  // carried over: stored at 100 s, lifetime 60 s, now 130 s gives the wall time 30 s ahead.
  const auto wall = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(o.storedTime + ttl_ - now);
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// noSuchObject means that nothing usable is cached for the DN, because it was never stored, was
// pushed out or has expired. invalidCredentials means that an entry exists but does not accept
// this bind.
int32_t LDAPCache::bind(const std::string& dn, const std::string& password) {
  std::lock_guard<std::mutex> g(lock_);
  cleanup();
  const std::string h = hashOf(password);
  const auto it = bindObjects_.find(keyOf(dn));
  if (it == bindObjects_.end()) return LDAPResult::noSuchObject;
  if (it->second.secondFactor) {
    ASX_LOG(*log_, 3, "Offline bind of '" + dn + "' refused: the user's logon needs a second factor, which only an "
                      "online verification can check");
    return LDAPResult::invalidCredentials;
  }
  const std::string& stored = it->second.passwordHash;
  // An empty password never succeeds, whatever digest is stored.
  const bool same = !password.empty() && sameDigest(stored, h);
  return same ? LDAPResult::success : LDAPResult::invalidCredentials;
}

// Finds or creates the entry. When the map is full, expired entries go first, and only if that
// frees no place does the oldest one. The reference is good only while lock_ is held, and the
// caller must set storedTime, by which expiry and eviction judge the entry. cachedDN keeps the
// spelling that created the entry.
LDAPCacheObjectBind& LDAPCache::bindObjectOf(const std::string& dn) {
  const std::string key = keyOf(dn);
  auto it = bindObjects_.find(key);
  if (it != bindObjects_.end()) return it->second;
  if (bindObjects_.size() >= kMaxBindEntries) {
    cleanup();
    if (bindObjects_.size() >= kMaxBindEntries) {
      auto oldest = std::min_element(bindObjects_.begin(), bindObjects_.end(), [](const auto& a, const auto& b) {
        return a.second.storedTime < b.second.storedTime;
      });
      bindObjects_.erase(oldest);
    }
  }
  it = bindObjects_.emplace(key, LDAPCacheObjectBind{}).first;
  it->second.cachedDN = dn;
  return it->second;
}

void LDAPCache::updateBind(const std::string& dn, const std::string& password) {
  if (dn.empty() || password.empty()) return;
  std::lock_guard<std::mutex> g(lock_);
  LDAPCacheObjectBind& b = bindObjectOf(dn);
  b.passwordHash = hashOf(password);
  b.secondFactor = false;
  b.storedTime = now_();
  // write() can throw. The entry is already in memory by then and stays there.
  write();
}

void LDAPCache::updateBindSecondFactor(const std::string& dn) {
  if (dn.empty()) return;
  std::lock_guard<std::mutex> g(lock_);
  LDAPCacheObjectBind& b = bindObjectOf(dn);
  // Clears the digest of a password stored earlier, so bind() refuses this user until updateBind()
  // stores a password again.
  b.passwordHash.clear();
  b.secondFactor = true;
  b.storedTime = now_();
  write();
}

bool LDAPCache::attrMatch(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// The base object is compared exactly, unlike the user DN, which is folded. The attribute lists
// must agree in order too: "cn, mail" does not match "mail, cn". Both requests need a filter.
bool LDAPCache::matches(const LDAPSearchRequest& stored, const LDAPSearchRequest& request) {
  return stored.baseObject == request.baseObject && stored.scope == request.scope &&
         stored.filter->match(*request.filter) && attrMatch(stored.attributes, request.attributes);
}

// A miss is reported as noSuchObject. A stored answer without entries is still a hit, and an empty
// user never has one.
LDAPSearchResult LDAPCache::search(const std::string& user, const LDAPSearchRequest& request) {
  std::lock_guard<std::mutex> g(lock_);
  cleanup();
  const auto it = user.empty() ? searchObjects_.end() : searchObjects_.find(keyOf(user));
  if (it != searchObjects_.end()) {
    for (const auto& entry : it->second) {
      if (!matches(entry->searchRequest, request)) continue;
      LDAPSearchResult r;
      r.entries = entry->searchEntries;
      return r;
    }
  }
  return LDAPSearchResult(LDAPResult::noSuchObject, "No cache hit");
}

void LDAPCache::updateSearch(const std::string& user, std::shared_ptr<LDAPCacheObjectSearch> entry) {
  if (user.empty() || !entry) return;
  std::lock_guard<std::mutex> g(lock_);
  entry->storedTime = now_();
  // The size is fixed here, and the same number is subtracted at removal. Changing the entry's
  // contents later would leave searchBytes_ out of step with them.
  entry->sizeBytes = sizeOf(entry->searchEntries) + sizeOf(entry->searchRequest);
  auto& list = searchObjects_[keyOf(user)];
  const auto same = std::find_if(list.begin(), list.end(), [&](const auto& e) {
    return matches(e->searchRequest, entry->searchRequest);
  });
  // The older answer to the same request goes before the limit is checked, so refreshing a search
  // in a full list pushes out no other one.
  if (same != list.end()) {
    searchBytes_ -= (*same)->sizeBytes;
    list.erase(same);
  }
  if (list.size() >= kMaxSearchesPerUser) {
    searchBytes_ -= list.front()->sizeBytes;
    list.erase(list.begin());
  }
  searchBytes_ += entry->sizeBytes;
  // Appending keeps each list in the order of storing, so its front is its oldest entry. The limit
  // above and trimSearches() rely on that.
  list.push_back(std::move(entry));
  // The new entry is not exempt. With a limit of 1000, 700 held and 1200 added, the total of 1900
  // drops to 1200 and then to 0, leaving neither.
  trimSearches();
  write();
}

void LDAPCache::cleanup() {
  const Clock::time_point now = now_();
  // The keys are collected first because erasing from the map inside the loop over it would
  // invalidate the loop's iterator.
  std::vector<std::string> gone;
  for (const auto& [dn, b] : bindObjects_)
    if (expired(b, now)) gone.push_back(dn);
  for (const std::string& key : gone) {
    const auto it = bindObjects_.find(key);
    ASX_LOG(*log_, 7, "Cache DN: " + it->second.cachedDN + " expired.");
    bindObjects_.erase(it);
  }
  for (auto& [user, list] : searchObjects_) {
    for (auto it = list.begin(); it != list.end();) {
      if (!expired(**it, now)) {
        ++it;
        continue;
      }
      ASX_LOG(*log_, 7, describe(user, (*it)->searchRequest) + " expired.");
      searchBytes_ -= (*it)->sizeBytes;
      it = list.erase(it);
    }
  }
}

// Drops the oldest answer across all users until the total fits; a total equal to the limit stays.
// Comparing the fronts is enough, as each list is ordered by age.
void LDAPCache::trimSearches() {
  while (searchBytes_ > maxSearchBytes_) {
    std::vector<std::shared_ptr<const LDAPCacheObjectSearch>>* oldestList = nullptr;
    for (auto& [user, list] : searchObjects_)
      if (!list.empty() && (!oldestList || list.front()->storedTime < oldestList->front()->storedTime))
        oldestList = &list;
    if (!oldestList) break;
    searchBytes_ -= oldestList->front()->sizeBytes;
    oldestList->erase(oldestList->begin());
  }
}

// Logs after a cleanup, so expired entries are not listed. Password digests are left out.
void LDAPCache::dump() {
  std::lock_guard<std::mutex> g(lock_);
  cleanup();
  const Clock::time_point now = now_();
  ASX_LOG(*log_, 7, "----- DUMP START -----");
  ASX_LOG(*log_, 7, fmt::format("bindObjects: {}", bindObjects_.size()));
  for (const auto& [key, b] : bindObjects_)
    ASX_LOG(*log_, 7, "DN: " + b.cachedDN + " dateExpires: " + expiryText(b, now));
  size_t total = 0;
  for (const auto& [user, list] : searchObjects_) total += list.size();
  ASX_LOG(*log_, 7, fmt::format("searchObjects users: {} objects: {}", searchObjects_.size(), total));
  for (const auto& [user, list] : searchObjects_)
    for (const auto& e : list)
      ASX_LOG(*log_, 7,
              "DN: " + user + " bo: " + e->searchRequest.baseObject + " " + scopeWord(e->searchRequest.scope) +
                  " filters: " + e->searchRequest.filter->toString() + " dateExpires: " + expiryText(*e, now));
  ASX_LOG(*log_, 7, "----- DUMP END -----");
}

// Entries are never written out, so they do not survive the process. In a mode other than 2 the
// file is not touched.
void LDAPCache::write() {
  if (cacheMode_ != 2) return;
  // Always empty: it only tells that the cache is in use.
  const int fd = ::open(cachePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("Cannot create " + cachePath_ + ": " + std::strerror(errno));
  ::close(fd);
}

// The counts do not clean up first: expired entries are included until the next call that does.
size_t LDAPCache::bindCount() {
  std::lock_guard<std::mutex> g(lock_);
  return bindObjects_.size();
}

size_t LDAPCache::searchUserCount() {
  std::lock_guard<std::mutex> g(lock_);
  return searchObjects_.size();
}

size_t LDAPCache::searchCount(const std::string& user) {
  std::lock_guard<std::mutex> g(lock_);
  // find() instead of [] keeps a mere query from creating an empty list for an unknown user.
  const auto it = searchObjects_.find(keyOf(user));
  return it == searchObjects_.end() ? 0 : it->second.size();
}

}  // namespace asx
