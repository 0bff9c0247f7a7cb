#pragma once
// Changes of single files, watched by folder and file name through one
// inotify instance and one thread of its own. Writing, creating, renaming
// onto and closing after a write all count as a change. A burst of changes
// to one file within the settle time becomes one call, made that long after
// the first change of the burst, so that a writer's few lines are read
// together. Callbacks run on the watch thread, one at a time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/log/Log.h"
#include "common/util/WakeEvent.h"

namespace asx::webconsole {

class FileWatch {
 public:
  using Callback = std::function<void()>;
  static constexpr size_t kMaxWatches = 1024;

  FileWatch(const LogDispatcher& log, std::chrono::milliseconds settle);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Watches name in folder (which must exist). An ID above 0, or 0 when the
  // folder cannot be watched or kMaxWatches are in use (logged at level 1).
  uint64_t add(const std::string& folder, const std::string& name, Callback callback);
  // Ends a watch. Once it returns, the watch's callback is not running (unless
  // remove was called from it) and is not called again.
  void remove(uint64_t id);
  size_t size() const;

 private:
  struct Entry {
    int wd;
    std::string name;
    Callback callback;
    std::optional<std::chrono::steady_clock::time_point> due;
  };
  void run();
  // Marks the entries that an event concerns as due (under lock_).
  void markLocked(int wd, const std::string& name, std::chrono::steady_clock::time_point now);
  void readEvents();
  void fireDue();
  int pollTimeoutMs() const;

  const LogDispatcher& log_;
  const std::chrono::milliseconds settle_;
  int fd_ = -1;
  WakeEvent wake_;
  mutable std::mutex lock_;
  std::condition_variable idle_;
  std::map<uint64_t, Entry> entries_;
  std::map<int, int> folderUsers_;  // watch descriptor -> entries on it
  uint64_t nextId_ = 1;
  uint64_t running_ = 0;  // the entry whose callback runs now
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace asx::webconsole
