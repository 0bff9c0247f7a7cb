#pragma once
// The live watch of one log file for one management session: each change of
// the file hands the lines appended since the last change to the callback.
// Only what is written after the watch was made is handed on. A file that
// got shorter or was replaced (rotation) is read again from its start. At
// most kMaxReadBytes are read per change: when more was appended, only the
// last whole lines of it are handed on.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/Log.h"

namespace asx::webconsole {

class FileWatch;

class LogWatcher {
 public:
  static constexpr size_t kMaxReadBytes = 256u << 10;
  using Callback =
      std::function<void(const std::string& logName, const std::string& sessionID, std::vector<std::string> lines)>;

  LogWatcher(std::string path, std::string logName, std::string sessionID, const LogDispatcher& log,
             Callback callback);
  ~LogWatcher();
  LogWatcher(const LogWatcher&) = delete;
  LogWatcher& operator=(const LogWatcher&) = delete;

  // Watches the file through watch (nothing once disposed). False when the
  // path has no folder or file name or the file cannot be watched (logged).
  bool Start(FileWatch& watch);
  // Ends the file watch; no callback starts after it returns.
  void Stop();
  // Reads what was appended and hands it on; nothing once disposed. A read
  // failure is logged and the watch goes on.
  void OnFileChanged();
  // Stops once; the watcher neither starts nor reads afterwards.
  void Dispose();

  const std::string& path() const { return path_; }

 private:
  // The new lines, under lock_.
  std::vector<std::string> readAppended();

  const std::string path_;
  const std::string logName_;
  const std::string sessionID_;
  const LogDispatcher& log_;
  const Callback callback_;
  // Held over a read and its callback, so that no push begins after Stop.
  std::mutex lock_;
  int64_t lastPosition_ = 0;
  ino_t inode_ = 0;
  bool endedWithCr_ = false;  // the last part read ended with "\r"
  bool disposed_ = false;
  FileWatch* watch_ = nullptr;
  uint64_t watchId_ = 0;
};

}  // namespace asx::webconsole
