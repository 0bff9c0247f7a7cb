#pragma once
// The console's background service behind the event stream: it pushes the
// expiry of a management session, the new lines of watched logs and changes
// of the notification file to the open streams, and removes idle management
// sessions every sweep period.
//
// An event goes only to the streams it belongs to: a log update and a
// session's expiry to the streams of that one session, a notification change
// to every stream. A session's log watches and streams end with the session
// (logoff, expiry); its watches also end with its last stream. Session IDs
// are bearer credentials: no log line holds one (the user is logged).
//
// Lock order: the session table's lock is never held while this service
// runs; the watch-map lock before the stream hub's; the log targets' last.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/Log.h"
#include "webapi/MonitorMessages.h"
#include "webconsole/events/FileWatch.h"
#include "webconsole/events/LogWatcher.h"
#include "webconsole/mgmt/MgmtSessionTable.h"

namespace asx {
class SseHub;
}

namespace asx::webconsole {

class PeriodicNotificationService {
 public:
  static constexpr std::chrono::milliseconds kSweepPeriod{5000};
  static constexpr std::chrono::milliseconds kSettle{100};
  // Log watches of all sessions together (five logs per session at most).
  static constexpr size_t kMaxLogWatches = 256;

  // The log file of a log name, "" for none.
  using LogFileName = std::function<std::string(const std::string& logName)>;

  struct Settings {
    std::string notificationFile;  // watched for changes
    LogFileName logFileName;
    std::chrono::milliseconds sweepPeriod = kSweepPeriod;
    std::chrono::milliseconds settle = kSettle;
  };

  // Listens to the table's removals and the hub's closed streams from now on.
  PeriodicNotificationService(const LogDispatcher& log, SseHub& hub, MgmtSessionTable& sessions, Settings settings);
  ~PeriodicNotificationService();
  PeriodicNotificationService(const PeriodicNotificationService&) = delete;
  PeriodicNotificationService& operator=(const PeriodicNotificationService&) = delete;

  // Starts the run (ExecuteAsync) on a thread of its own.
  void start();
  // Ends every stream and log watch and the run; once.
  void StopAsync();

  // Starts the watch of logName for sessionID (once per pair). False only
  // when the bound of watches is reached; a log without a file is logged and
  // watched not.
  // user: for the log line.
  bool StartWatchingLog(const std::string& logName, const std::string& sessionID, const std::string& user = "");
  void StopWatchingLog(const std::string& logName, const std::string& sessionID, const std::string& user = "");
  // Pushes lines of logName to sessionID's streams as a LogUpdateMessage.
  void OnLogUpdate(const std::string& logName, const std::string& sessionID, std::vector<std::string> lines);
  // Pushes "Notification <kind> at <local date and time>" to every stream.
  void OnFileChanged(const std::string& kind);
  // One pass of the sweep: removes the idle sessions, and ends the streams
  // and watches of sessions that are gone.
  void sweep();

  size_t logWatches() const;

  // The routes "/mgmt/startLogWatch" and "/mgmt/stopLogWatch": the session
  // check, then the watch; "SUCCESS" also for a log without a file.
  webapi::GenericResponse startLogWatch(const webapi::StartLogWatchRequest& request);
  webapi::GenericResponse stopLogWatch(const webapi::StopLogWatchRequest& request);

 private:
  void ExecuteAsync();
  void onSessionRemoved(const std::string& id, const MgmtSession& session, bool expired);
  void onStreamClosed(const std::string& owner, size_t stillOpen);
  void stopWatchesOf(const std::string& sessionID);
  void watchNotificationFile();
  template <class Req>
  webapi::GenericResponse logWatchRoute(const Req& request, bool start);

  const LogDispatcher& log_;
  SseHub& hub_;
  MgmtSessionTable& sessions_;
  const Settings settings_;
  FileWatch files_;
  uint64_t notificationWatch_ = 0;

  mutable std::mutex watchLock_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<LogWatcher>> watchers_;  // (session ID, log name)

  std::mutex runLock_;
  std::condition_variable runWake_;
  bool stopped_ = false;
  std::thread run_;
};

}  // namespace asx::webconsole
