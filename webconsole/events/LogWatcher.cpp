/*
 * Follows the growth of one log file by remembering a byte position and an inode. Start registers
 * OnFileChanged with a FileWatch, whose thread then calls it; each call reads on from the
 * position, splits the text into lines and passes them to the callback. lock_ is held through that
 * callback, which therefore must not call Start, Stop or Dispose on the same watcher.
 */
#include "webconsole/events/LogWatcher.h"

#include <sys/stat.h>

#include "webconsole/events/FileWatch.h"
#include "webconsole/logs/LogFile.h"
#include "webconsole/logs/TextLines.h"

namespace asx::webconsole {

LogWatcher::LogWatcher(std::string path, std::string logName, std::string sessionID, const LogDispatcher& log,
                       Callback callback)
    : path_(std::move(path)),
      logName_(std::move(logName)),
      sessionID_(std::move(sessionID)),
      log_(log),
      callback_(std::move(callback)) {
  struct stat st{};
  // When the file does not exist yet, position and inode stay 0, so one created later is read from
  // its start.
  if (::stat(path_.c_str(), &st) == 0) {
    lastPosition_ = st.st_size;
    inode_ = st.st_ino;
  }
}

LogWatcher::~LogWatcher() { Dispose(); }

bool LogWatcher::Start(FileWatch& watch) {
  std::lock_guard<std::mutex> g(lock_);
  if (disposed_ || watchId_ != 0) return false;
  const size_t slash = path_.rfind('/');
  // "/a.log" gives the folder "/", and "a.log" gives "."; a path ending in a slash has no name and
  // is refused below.
  const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (path_.empty() || name.empty()) {
    ASX_LOG(log_, 1, "Invalid file path for log watching: " + path_);
    return false;
  }
  watchId_ = watch.add(folder, name, [this] { OnFileChanged(); });
  if (watchId_ == 0) return false;
  watch_ = &watch;
  ASX_LOG(log_, 7, "LogWatcher started for " + path_);
  return true;
}

void LogWatcher::Stop() {
  FileWatch* watch = nullptr;
  uint64_t id = 0;
  {
    // Waits for a read in progress; the next change finds the watch gone.
    std::lock_guard<std::mutex> g(lock_);
    watch = watch_;
    id = watchId_;
    watch_ = nullptr;
    watchId_ = 0;
  }
  // Called without lock_: remove waits for a running callback, and that callback may itself be
  // waiting for lock_ in OnFileChanged.
  if (watch) watch->remove(id);
}

void LogWatcher::Dispose() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (disposed_) return;
    disposed_ = true;
  }
  Stop();
}

std::vector<std::string> LogWatcher::readAppended() {
  std::vector<std::string> lines;
  const LogFile file(path_);
  if (file.missing()) return lines;  // gone for now: rotation in progress
  const struct stat& st = file.state();
  if (st.st_ino != inode_ || st.st_size < lastPosition_) {
    // Rotated or cut: the file's content is all new.
    lastPosition_ = 0;
    inode_ = st.st_ino;
    endedWithCr_ = false;
  }
  if (st.st_size <= lastPosition_) return lines;
  int64_t from = lastPosition_;
  bool partialFirst = false;
  if (st.st_size - from > static_cast<int64_t>(kMaxReadBytes)) {
    // With position 1000 and size 1000000, from becomes 737856 and the byte at 737855 is looked
    // at: a line end there means that the window starts on a whole line.
    from = st.st_size - static_cast<int64_t>(kMaxReadBytes);
    const std::string before = file.readAt(from - 1, 1);
    partialFirst = before != "\n" && before != "\r";
    endedWithCr_ = before == "\r";
  }
  const std::string text = file.readAt(from, static_cast<size_t>(st.st_size - from));
  // Counts the bytes really read, so after a short read the next change continues from there.
  lastPosition_ = from + static_cast<int64_t>(text.size());
  std::string_view part(text);
  if (partialFirst) {
    const size_t end = part.find_first_of("\r\n");
    // A window of "il\r\nnext\n" leaves "next\n"; one without any line end leaves nothing.
    part = end == std::string_view::npos ? std::string_view() : part.substr(end);
    // What is left starts with the end of the dropped line.
    if (!part.empty() && part[0] == '\r') part.remove_prefix(part.size() > 1 && part[1] == '\n' ? 2 : 1);
    else if (!part.empty()) part.remove_prefix(1);
  }
  const bool skipLf = endedWithCr_ && !partialFirst;
  endedWithCr_ = TextLines::split(part, lines, skipLf);
  return lines;
}

void LogWatcher::OnFileChanged() {
  std::lock_guard<std::mutex> g(lock_);
  if (disposed_) return;
  try {
    std::vector<std::string> lines = readAppended();
    if (!lines.empty() && callback_) callback_(logName_, sessionID_, std::move(lines));
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "Error reading log updates from " + path_);
  }
}

}  // namespace asx::webconsole
