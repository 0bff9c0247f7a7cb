/*
 * Turns three sources into events on the hub's streams: session removals told by the session
 * table, new lines from log watchers and changes of one watched file. A thread of its own sweeps
 * at a fixed period; the removals a sweep causes come back through the removal listener, which
 * announces the expiry and then ends the session's streams and watches. The watches of all
 * sessions share one map guarded by watchLock_; entries are taken out under the lock and disposed
 * after it is released. Both listeners capture this, so they are cleared in the destructor once
 * the run has stopped.
 */
#include "webconsole/events/PeriodicNotificationService.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "common/util/DateTime.h"
#include "webapi/TalvexJsonSerializerContext.h"
#include "webconsole/host/SseHub.h"
#include "webconsole/routes/WebHelper.h"

namespace asx::webconsole {

namespace {

// The local date and time in the general form ("MM/dd/yyyy HH:mm:ss").
std::string localNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 0 become 2024 and 1. A
  // leap second can give tm_sec 60, which is held to 59.
  return DateTime::fromParts(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                             std::min(tm.tm_sec, 59), 0, DateTime::Kind::Unspecified)
      .toGeneralString();
}

bool isFile(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// files_ reads settings_.settle, not the parameter, which has been moved from by then. This needs
// settings_ declared before files_, since members are initialised in the order of their
// declaration.
PeriodicNotificationService::PeriodicNotificationService(const LogDispatcher& log, SseHub& hub,
                                                         MgmtSessionTable& sessions, Settings settings)
    : log_(log), hub_(hub), sessions_(sessions), settings_(std::move(settings)), files_(log, settings_.settle) {
  sessions_.setRemovalListener(
      [this](const std::string& id, const MgmtSession& s, bool expired) { onSessionRemoved(id, s, expired); });
  hub_.setClosedListener([this](const std::string& owner, size_t stillOpen) { onStreamClosed(owner, stillOpen); });
}

PeriodicNotificationService::~PeriodicNotificationService() {
  StopAsync();
  // Cleared only after the run is joined, so that a last sweep still reaches its listeners;
  // afterwards the table and the hub hold no pointer to this object.
  sessions_.setRemovalListener(nullptr);
  hub_.setClosedListener(nullptr);
}

// Does nothing while a run exists or after StopAsync: a stopped service cannot be started again.
void PeriodicNotificationService::start() {
  std::lock_guard<std::mutex> g(runLock_);
  if (stopped_ || run_.joinable()) return;
  run_ = std::thread(&PeriodicNotificationService::ExecuteAsync, this);
}

void PeriodicNotificationService::StopAsync() {
  {
    std::lock_guard<std::mutex> g(runLock_);
    // Set under runLock_, so the run cannot test the flag, miss the notify and then sleep a whole
    // period.
    stopped_ = true;
  }
  runWake_.notify_all();
  // A thread cannot join itself, so a call from the run's own thread skips the join. A second
  // StopAsync finds the thread no longer joinable.
  if (run_.joinable() && run_.get_id() != std::this_thread::get_id()) run_.join();
  hub_.stop();
  std::map<std::pair<std::string, std::string>, std::shared_ptr<LogWatcher>> all;
  {
    std::lock_guard<std::mutex> g(watchLock_);
    all.swap(watchers_);
  }
  for (auto& [key, w] : all) w->Dispose();
}

void PeriodicNotificationService::watchNotificationFile() {
  // Watches the folder for the file's name, so the file need not exist yet. "db/Notifications.db"
  // gives folder "db" and name "Notifications.db"; a bare name is looked for in ".". A failure to
  // make the folder is left in ec and does not throw.
  const std::string& file = settings_.notificationFile;
  if (file.empty()) return;
  const std::filesystem::path p(file);
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  notificationWatch_ = files_.add(folder, p.filename().string(), [this] { OnFileChanged("Changed"); });
}

void PeriodicNotificationService::ExecuteAsync() {
  watchNotificationFile();
  for (;;) {
    {
      std::unique_lock<std::mutex> g(runLock_);
      // True means stopped, false that the period has passed, so the first sweep comes one period
      // after the start. The lock is released before sweep() runs, and StopAsync can set its flag
      // meanwhile.
      if (runWake_.wait_for(g, settings_.sweepPeriod, [this] { return stopped_; })) break;
    }
    // An exception that left the thread function would end the process; a failed sweep is logged
    // and the next period tries again.
    try {
      sweep();
    } catch (const std::exception& e) {
      ASX_LOG_EXC(log_, e, "Session sweep failed");
    }
  }
  if (notificationWatch_ != 0) files_.remove(notificationWatch_);
  notificationWatch_ = 0;
}

void PeriodicNotificationService::sweep() {
  sessions_.removeExpired();  // each expired session is told through onSessionRemoved
  // A stream or watch that was opened while its session was being removed.
  for (const auto& owner : hub_.owners()) {
    if (!sessions_.contains(owner)) hub_.endOwner(owner);
  }
  // Collected first, because stopWatchesOf takes watchLock_ itself and erases from the map walked
  // here. A session with two watches is listed twice; the second call finds nothing left.
  std::vector<std::string> orphans;
  {
    std::lock_guard<std::mutex> g(watchLock_);
    for (const auto& [key, w] : watchers_) {
      if (!sessions_.contains(key.first)) orphans.push_back(key.first);
    }
  }
  for (const auto& id : orphans) stopWatchesOf(id);
}

void PeriodicNotificationService::onSessionRemoved(const std::string& id, const MgmtSession& session, bool expired) {
  if (expired) {
    ASX_LOG(log_, 7, ">>>>Session of user '" + session.user.value_or("") + "' expired.");
    const size_t streams = hub_.openStreams(id);
    for (size_t i = 0; i < streams; ++i) ASX_LOG(log_, 7, "Sending expire to SseSubscriber");
    // Pushed before endOwner, so the expiry is the last event of streams that are still open. A
    // logoff skips this branch and its streams end without an event.
    hub_.push(id, "SESSION_EXPIRED " + id);
  }
  hub_.endOwner(id);
  stopWatchesOf(id);
}

void PeriodicNotificationService::onStreamClosed(const std::string& owner, size_t stillOpen) {
  // With two streams open, closing the first reports 1 and the watches stay; closing the second
  // reports 0 and they end.
  if (stillOpen == 0) stopWatchesOf(owner);
  ASX_LOG(log_, 7, "Client unsubscribed from the SSE endpoint.");
}

void PeriodicNotificationService::stopWatchesOf(const std::string& sessionID) {
  std::vector<std::shared_ptr<LogWatcher>> gone;
  {
    std::lock_guard<std::mutex> g(watchLock_);
    // Keys sort by session ID first, so one session's watches lie side by side and the walk ends
    // at the next session. erase returns the following entry, which keeps the iterator valid.
    for (auto it = watchers_.lower_bound({sessionID, ""}); it != watchers_.end() && it->first.first == sessionID;) {
      gone.push_back(it->second);
      it = watchers_.erase(it);
    }
  }
  for (auto& w : gone) w->Dispose();
}

bool PeriodicNotificationService::StartWatchingLog(const std::string& logName, const std::string& sessionID,
                                                   const std::string& user) {
  const std::string path = settings_.logFileName ? settings_.logFileName(logName) : "";
  if (!isFile(path)) {
    ASX_LOG(log_, 3, "Log file for " + logName + " not found: " + path);
    return true;
  }
  const auto key = std::make_pair(sessionID, logName);
  // Made before the lock is taken but started only once it is in the map, so a duplicate or
  // refused watcher goes away without having started.
  auto watcher = std::make_shared<LogWatcher>(
      path, logName, sessionID, log_,
      [this](const std::string& name, const std::string& id, std::vector<std::string> lines) {
        OnLogUpdate(name, id, std::move(lines));
      });
  {
    std::lock_guard<std::mutex> g(watchLock_);
    // The duplicate is looked for before the bound, so a pair already watched succeeds even with
    // 256 watches in use. Check and insertion share one lock; otherwise two requests could both
    // see 255 and both insert.
    if (watchers_.count(key)) return true;
    if (watchers_.size() >= kMaxLogWatches) {
      ASX_LOG(log_, 3, "Log watch for " + logName + " refused: " + std::to_string(kMaxLogWatches) + " watches in use");
      return false;
    }
    watchers_.emplace(key, watcher);
  }
  // The session may have gone while the watch was made: its removal has
  // then either found the watch or happened before this look.
  if (!sessions_.contains(sessionID) || !watcher->Start(files_)) {
    {
      std::lock_guard<std::mutex> g(watchLock_);
      const auto it = watchers_.find(key);
      // Only this very watcher is erased: a removal may have taken it out already, and a newer
      // request may have put another under the same key.
      if (it != watchers_.end() && it->second == watcher) watchers_.erase(it);
    }
    watcher->Dispose();
    return true;
  }
  ASX_LOG(log_, 7, "Started watching log for " + logName + ", user '" + user + "'");
  return true;
}

void PeriodicNotificationService::StopWatchingLog(const std::string& logName, const std::string& sessionID,
                                                  const std::string& user) {
  std::shared_ptr<LogWatcher> w;
  {
    std::lock_guard<std::mutex> g(watchLock_);
    const auto it = watchers_.find({sessionID, logName});
    if (it == watchers_.end()) return;
    w = it->second;
    watchers_.erase(it);
  }
  w->Dispose();
  ASX_LOG(log_, 7, "Stopped watching log for " + logName + ", user '" + user + "'");
}

void PeriodicNotificationService::OnLogUpdate(const std::string& logName, const std::string& sessionID,
                                              std::vector<std::string> lines) {
  webapi::LogUpdateMessage m;
  m.type = "LOG_UPDATE";
  m.product = logName;
  m.sessionID = sessionID;
  m.newLines.emplace();
  m.newLines->reserve(lines.size());
  for (auto& l : lines) m.newLines->emplace_back(std::move(l));
  hub_.push(sessionID, webapi::TalvexJsonSerializerContext::get_LogUpdateMessage().write(m));
}

void PeriodicNotificationService::OnFileChanged(const std::string& kind) {
  hub_.pushAll("Notification " + kind + " at " + localNow());
}

size_t PeriodicNotificationService::logWatches() const {
  std::lock_guard<std::mutex> g(watchLock_);
  return watchers_.size();
}


template <class Req>
webapi::GenericResponse PeriodicNotificationService::logWatchRoute(const Req& request, bool start) {
  try {
    webapi::GenericResponse error;
    const auto session = sessions_.check(request.sessionID, error);
    if (!session) return error;
    const std::string product = request.product.value_or("");
    const std::string user = session->user.value_or("");
    if (!start) {
      StopWatchingLog(product, *request.sessionID, user);
    } else if (!StartWatchingLog(product, *request.sessionID, user)) {
      return WebHelper::setAndLogError(log_, webapi::RESULT::ERROR, "Too many log watches!");
    }
    return webapi::GenericResponse::success();
  } catch (const std::exception& e) {
    return WebHelper::errorHandler(log_, e, start ? "startLogWatch failed" : "stopLogWatch failed", nullptr);
  }
}

webapi::GenericResponse PeriodicNotificationService::startLogWatch(const webapi::StartLogWatchRequest& request) {
  return logWatchRoute(request, true);
}

webapi::GenericResponse PeriodicNotificationService::stopLogWatch(const webapi::StopLogWatchRequest& request) {
  return logWatchRoute(request, false);
}

}  // namespace asx::webconsole
