/*
 * Keeps the management sessions in one map, keyed by session ID and guarded by lock_, and carries
 * them over a restart in a JSON file. Methods that take entries out copy them under the lock and
 * call notifyRemoved only after releasing it, because that locks the non-recursive lock_ again and
 * then runs the listener. Methods ending in Locked expect the caller to hold lock_. load replaces
 * the whole map, so sessions added before it are lost unless the file holds them.
 */
#include "webconsole/mgmt/MgmtSessionTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json/JsonMapping.h"
#include "common/store/AtomicFile.h"
#include "common/token/SyncClient.h"
#include "common/util/Error.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

namespace {

using webapi::RESULT;

json::Value textOrNull(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// A text member of a session object: absent keeps fallback, null gives none.
std::optional<std::string> optionalText(const json::Value& object, const char* name,
                                        std::optional<std::string> fallback) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (it->is_null()) return std::nullopt;
  // The message names the member but not its value, since load logs it and a session ID must not
  // get there.
  if (!it->is_string()) throw FormatError(std::string(name) + ": expected a string");
  return it->get<std::string>();
}

// Unlike in optionalText, null is refused here: it is not a string, so a null time fails the whole
// load.
TimePoint timeMember(const json::Value& object, const char* name, TimePoint fallback) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_string()) throw FormatError(std::string(name) + ": expected a string");
  return MgmtSession::parseTime(it->get<std::string>());
}

// The whole file, refused when another user owns it or may write it: its
// sessions would be let in as signed-in administrators.
std::string readOwnFile(const std::string& path, size_t limit) {
  // O_NOFOLLOW makes open fail if the path ends in a symbolic link. The checks below ask the open
  // descriptor and not the path, so they hold for the very file that is read, even if the path is
  // replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Error("cannot open '" + path + "': " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw Error("cannot read '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Error("'" + path + "' is not a file");
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    throw Error("'" + path + "' is not owned by this user alone");
  }
  if (static_cast<uint64_t>(st.st_size) > limit) throw Error("'" + path + "' is too large");
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot read '" + path + "': " + std::strerror(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Counted again because the file can grow after fstat; text exceeds limit by at most one
    // buffer before this throws.
    if (text.size() > limit) throw Error("'" + path + "' is too large");
  }
  return text;
}

}  // namespace

MgmtSessionTable::MgmtSessionTable(const LogDispatcher& log, Clock clock, uint32_t validitySeconds)
    : log_(log), clock_(std::move(clock)), validity_(validitySeconds) {}

void MgmtSessionTable::setRemovalListener(RemovalListener listener) {
  std::lock_guard<std::mutex> g(lock_);
  removed_ = std::move(listener);
}

// Copies the listener under the lock and calls it without, so a listener may use the table without
// a deadlock. The entries are already erased by then, and an exception from the listener reaches
// the caller of the removing method.
void MgmtSessionTable::notifyRemoved(const std::vector<std::pair<std::string, MgmtSession>>& gone,
                                     bool expired) const {
  if (gone.empty()) return;
  RemovalListener listener;
  {
    std::lock_guard<std::mutex> g(lock_);
    listener = removed_;
  }
  if (!listener) return;
  for (const auto& [id, s] : gone) listener(id, s, expired);
}

bool MgmtSessionTable::expired(const MgmtSession& s, TimePoint now) const {
  // Exactly the validity is still valid; any tick more is not.
  return now - s.lastUsed > validity_;
}

void MgmtSessionTable::dumpLocked() const {
  // Asked first so that the walk and its time formatting are skipped when level 7 is off.
  if (!log_.admits(7)) return;
  ASX_LOG(log_, 7, "mgmtSessions entries: " + std::to_string(sessions_.size()));
  for (const auto& [id, s] : sessions_) {
    ASX_LOG(log_, 7,
            "user: '" + s.user.value_or("") + "', created: " + MgmtSession::formatTime(s.created) +
                ", lastUsed: " + MgmtSession::formatTime(s.lastUsed));
  }
}

// Lookup, expiry test and the new lastUsed happen under one lock, so a sweep cannot take the entry
// in between. The result is a copy that outlives the entry, and error is written only on refusal.
std::optional<MgmtSession> MgmtSessionTable::check(const webapi::NullableText& id, webapi::GenericResponse& error) {
  if (!id || id->empty()) {
    error = WebHelper::setAndLogError(log_, RESULT::SESSIONID, "Invalid sessionID!");
    return std::nullopt;
  }
  std::lock_guard<std::mutex> g(lock_);
  dumpLocked();
  const auto it = sessions_.find(*id);
  if (it == sessions_.end()) {
    error = WebHelper::setAndLogError(log_, RESULT::SESSIONID, "Invalid sessionID!");
    return std::nullopt;
  }
  const TimePoint now = clock_();
  // A refusal leaves lastUsed alone, so asking again cannot revive an expired session.
  if (expired(it->second, now)) {
    error = WebHelper::setAndLogError(log_, RESULT::SESSIONID, "Session expired!");
    return std::nullopt;
  }
  it->second.lastUsed = now;
  return it->second;
}

std::optional<MgmtSession> MgmtSessionTable::add(const std::string& user) {
  MgmtSession s(clock_());
  s.sessionID = SyncClient::newGuid();
  s.user = user;
  std::vector<std::pair<std::string, MgmtSession>> dropped;
  bool added = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Only a full table pays for the walk over its entries. If 3 of 10000 have expired, 9997 stay
    // and the new one makes 9998; if none has, the sign-in is refused below.
    if (sessions_.size() >= kMaxSessions) {
      std::erase_if(sessions_, [&](const auto& e) {
        if (!expired(e.second, s.created)) return false;
        dropped.emplace_back(e.first, e.second);
        return true;
      });
    }
    // emplace leaves an existing entry untouched, so an ID already in use gives none instead of
    // taking over that session.
    if (sessions_.size() < kMaxSessions) added = sessions_.emplace(*s.sessionID, s).second;
  }
  notifyRemoved(dropped, true);
  if (!added) return std::nullopt;
  return s;
}

// Of two calls with one ID at the same time only one finds the entry, so the listener hears of it
// once. It is told expired = false even if the session had been idle too long.
bool MgmtSessionTable::remove(const std::string& id) {
  std::vector<std::pair<std::string, MgmtSession>> gone;
  {
    std::lock_guard<std::mutex> g(lock_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    gone.emplace_back(it->first, it->second);
    sessions_.erase(it);
  }
  notifyRemoved(gone, false);
  return true;
}

std::vector<std::string> MgmtSessionTable::removeExpired() {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, MgmtSession>> gone;
  {
    std::lock_guard<std::mutex> g(lock_);
    const TimePoint now = clock_();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (expired(it->second, now)) {
        ids.push_back(it->first);
        gone.emplace_back(it->first, it->second);
        // erase invalidates the iterator and returns the next one, hence no increment in this
        // branch.
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  notifyRemoved(gone, true);
  return ids;
}

bool MgmtSessionTable::contains(const std::string& id) const {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_.count(id) > 0;
}

size_t MgmtSessionTable::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_.size();
}

// Bytes in a user name that are not valid UTF-8 come out as the replacement character instead of
// an exception, so one odd name does not stop the whole file from being written.
std::string MgmtSessionTable::cacheTextLocked() const {
  json::Value doc = json::Value::object();
  for (const auto& [id, s] : sessions_) {
    json::Value o = json::Value::object();
    o["sessionID"] = textOrNull(s.sessionID);
    o["created"] = MgmtSession::formatTime(s.created);
    o["lastUsed"] = MgmtSession::formatTime(s.lastUsed);
    o["user"] = textOrNull(s.user);
    doc[id] = std::move(o);
  }
  // Standard escaping, every character outside ASCII as \u escapes of its
  // UTF-16 units.
  return doc.dump(-1, ' ', true, json::Value::error_handler_t::replace);
}

std::string MgmtSessionTable::cacheText() const {
  std::lock_guard<std::mutex> g(lock_);
  return cacheTextLocked();
}

// Throws at the first bad entry, so a caller gets all sessions or none. A document or an entry
// that is null is no error and adds nothing. Each session is filed under its object key, which is
// what check looks up; the sessionID member may differ or be missing.
std::map<std::string, MgmtSession> MgmtSessionTable::fromCacheText(const std::string& text, TimePoint now) {
  const json::Value doc = json::parse(text);
  std::map<std::string, MgmtSession> sessions;
  if (doc.is_null()) return sessions;
  if (!doc.is_object()) throw FormatError("the session cache is not a JSON object");
  for (const auto& [id, value] : doc.items()) {
    if (value.is_null()) continue;
    if (!value.is_object()) throw FormatError("a session is not an object");
    MgmtSession s(now);
    s.sessionID = optionalText(value, "sessionID", std::nullopt);
    s.user = optionalText(value, "user", std::nullopt);
    s.created = timeMember(value, "created", now);
    s.lastUsed = timeMember(value, "lastUsed", now);
    sessions.insert_or_assign(id, std::move(s));
  }
  return sessions;
}

void MgmtSessionTable::write(const std::string& path) const {
  try {
    // Held through the file write, so the text shows one state of the table; checks and sign-ins
    // wait meanwhile.
    std::lock_guard<std::mutex> g(lock_);
    dumpLocked();
    AtomicFile::replace(path, cacheTextLocked());
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "writeSessions failed");
  }
}

void MgmtSessionTable::load(const std::string& path) {
  try {
    std::lock_guard<std::mutex> g(lock_);
    struct stat st{};
    // Only a missing file ends quietly; any other lstat failure goes on to readOwnFile, which
    // tries the path itself.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
    ASX_LOG(log_, 7, "SessionCacheFile found.");
    auto sessions = fromCacheText(readOwnFile(path, kMaxCacheFileBytes), clock_());
    // Deleted before sessions_ changes: if that fails, the throw leaves the table as it was, and
    // no session is taken from a file that would bring it back at the next start.
    if (::unlink(path.c_str()) != 0) throw Error("cannot delete '" + path + "': " + std::strerror(errno));
    sessions_ = std::move(sessions);
    dumpLocked();
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "loadSessions failed");
  }
}

}  // namespace asx::webconsole
