/*
 * Turns inotify events on folders into delayed callbacks for single file names. The thread sleeps
 * in poll until an event, a wake signal or the earliest due time; readEvents then stamps matching
 * entries with a due time and fireDue calls those whose time has come. Callers of add and remove
 * share the entry table with that thread under lock_, which is released while a callback runs, so
 * a callback may itself add or remove watches.
 */
#include "webconsole/events/FileWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace asx::webconsole {

namespace {

// IN_MOVED_TO catches a file renamed onto the watched name; IN_ONLYDIR makes the watch fail when
// the path is not a folder.
constexpr uint32_t kEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

FileWatch::FileWatch(const LogDispatcher& log, std::chrono::milliseconds settle) : log_(log), settle_(settle) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    ASX_LOG(log_, 1, std::string("Cannot watch files: ") + std::strerror(errno));
    return;
  }
  thread_ = std::thread(&FileWatch::run, this);
}

FileWatch::~FileWatch() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  // Comes after stopping_ is set, because poll may be sleeping without a timeout. The descriptor
  // is closed only after the join, since the thread still reads it.
  wake_.signal();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

uint64_t FileWatch::add(const std::string& folder, const std::string& name, Callback callback) {
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ < 0 || stopping_) return 0;
  if (entries_.size() >= kMaxWatches) {
    ASX_LOG(log_, 1, "Cannot watch '" + folder + "/" + name + "': too many watches");
    return 0;
  }
  // The same folder gives the same descriptor, however it is written.
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), kEvents);
  if (wd < 0) {
    ASX_LOG(log_, 1, "Cannot watch '" + folder + "/" + name + "': " + std::strerror(errno));
    return 0;
  }
  ++folderUsers_[wd];
  const uint64_t id = nextId_++;
  entries_.emplace(id, Entry{wd, name, std::move(callback), std::nullopt});
  return id;
}

void FileWatch::remove(uint64_t id) {
  std::unique_lock<std::mutex> g(lock_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const int wd = it->second.wd;
  entries_.erase(it);
  // Several entries may share one folder descriptor, so the kernel watch goes only with the last
  // of them.
  if (--folderUsers_[wd] == 0) {
    folderUsers_.erase(wd);
    ::inotify_rm_watch(fd_, wd);
  }
  // A callback that removes a watch runs on the watch thread; waiting here for its own end would
  // never finish.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  idle_.wait(g, [&] { return running_ != id; });
}

size_t FileWatch::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.size();
}

void FileWatch::markLocked(int wd, const std::string& name, std::chrono::steady_clock::time_point now) {
  for (auto& [id, e] : entries_) {
    // A due time already set is kept. With a settle time of 300 ms, changes at 0 and 200 ms give
    // one call at 300 ms, and steady writing cannot put it off.
    if ((wd < 0 || (e.wd == wd && e.name == name)) && !e.due) e.due = now + settle_;
  }
}

void FileWatch::readEvents() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN: all read
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(lock_);
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        markLocked(-1, "", now);  // events were lost: every file may have changed
      } else if (ev->len > 0) {
        // The name is padded with zero bytes up to len, hence strnlen. An event with len 0 carries
        // no file name and marks nothing.
        markLocked(ev->wd, std::string(ev->name, ::strnlen(ev->name, ev->len)), now);
      }
    }
  }
}

int FileWatch::pollTimeoutMs() const {
  std::lock_guard<std::mutex> g(lock_);
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& [id, e] : entries_) {
    if (e.due && (!first || *e.due < *first)) first = e.due;
  }
  if (!first) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would return at once, over
  // and over, until the time came.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

void FileWatch::fireDue() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<uint64_t> due;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [id, e] : entries_) {
      if (e.due && *e.due <= now) due.push_back(id);
    }
  }
  for (const uint64_t id : due) {
    Callback callback;
    {
      std::lock_guard<std::mutex> g(lock_);
      // Looked up again, since an earlier callback of this round may have removed the entry.
      const auto it = entries_.find(id);
      if (it == entries_.end() || stopping_) continue;
      // Cleared before the call, so a change during the callback sets a new due time and leads to
      // another call.
      it->second.due.reset();
      callback = it->second.callback;
      running_ = id;
    }
    try {
      callback();
    } catch (const std::exception& e) {
      ASX_LOG_EXC(log_, e, "A file watch failed");
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      running_ = 0;
    }
    idle_.notify_all();
  }
}

void FileWatch::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stopping_) return;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    int timeout = pollTimeoutMs();
    // Without a wake descriptor a stop is noticed by polling.
    if (!wake_.valid()) timeout = timeout < 0 ? 200 : std::min(timeout, 200);
    const int ready = ::poll(p, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      ASX_LOG(log_, 1, std::string("File watch ended: ") + std::strerror(errno));
      return;
    }
    if (p[1].revents & POLLIN) wake_.drain();
    if (p[0].revents & POLLIN) readEvents();
    fireDue();
  }
}

}  // namespace asx::webconsole
