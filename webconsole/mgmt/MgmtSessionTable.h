#pragma once
// The management sessions of the process under one lock: the check every
// management operation makes first, insertion by sign-in, removal by logoff
// and by the idle sweep, and the cache file through which the sessions
// survive the console's own restart.
//
// Session IDs are bearer credentials: they are never logged (the user is),
// and the cache file is written owner-only and deleted once read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "webapi/GenericResponse.h"
#include "webconsole/mgmt/MgmtSession.h"

namespace asx::webconsole {

class MgmtSessionTable {
 public:
  // Sessions beyond this many are refused at sign-in, so that repeated
  // sign-ins without logoff cannot grow the table without end.
  static constexpr size_t kMaxSessions = 10000;
  // A cache file larger than this is not read.
  static constexpr size_t kMaxCacheFileBytes = 64u << 20;

  // Told of every session that leaves the table (logoff, expiry, or dropped
  // as expired to make room), with its key, after the table's lock is released.
  using RemovalListener = std::function<void(const std::string& id, const MgmtSession& session, bool expired)>;

  // validitySeconds: the idle time after which a session is refused.
  MgmtSessionTable(const LogDispatcher& log, Clock clock, uint32_t validitySeconds);

  void setRemovalListener(RemovalListener listener);

  // The session of id, its idle time restarted; or none, with error set to
  // "SESSIONID" and "Invalid sessionID!" (missing, empty or unknown ID) or
  // "Session expired!" (idle longer than the validity; the entry stays).
  std::optional<MgmtSession> check(const webapi::NullableText& id, webapi::GenericResponse& error);
  // A new session of user with a new random ID; none when the table is full
  // even after dropping expired sessions.
  std::optional<MgmtSession> add(const std::string& user);
  // True when there was an entry of id.
  bool remove(const std::string& id);
  // Removes the sessions idle longer than the validity (the sweep); their IDs.
  std::vector<std::string> removeExpired();
  size_t size() const;
  // Whether id is in the table, expired or not; no use of the session.
  bool contains(const std::string& id) const;

  // Writes every session to path (owner-only, replacing the file). Failures
  // are logged ("writeSessions failed") and not passed on.
  void write(const std::string& path) const;
  // Makes the sessions of the file at path the table's content and deletes
  // the file. A missing file changes nothing; a file that cannot be read or
  // parsed, or that another user owns or may write, is logged ("loadSessions
  // failed"), kept, and leaves the table as it was.
  void load(const std::string& path);

  // The text of the cache file; the inverse of fromCacheText.
  std::string cacheText() const;

  TimePoint now() const { return clock_(); }

 private:
  bool expired(const MgmtSession& s, TimePoint now) const;
  void notifyRemoved(const std::vector<std::pair<std::string, MgmtSession>>& gone, bool expired) const;
  // The level-7 lines of the table (the caller holds lock_).
  void dumpLocked() const;
  static std::map<std::string, MgmtSession> fromCacheText(const std::string& text, TimePoint now);
  std::string cacheTextLocked() const;

  const LogDispatcher& log_;
  Clock clock_;
  std::chrono::seconds validity_;
  mutable std::mutex lock_;
  std::map<std::string, MgmtSession> sessions_;
  RemovalListener removed_;  // under lock_
};

}  // namespace asx::webconsole
