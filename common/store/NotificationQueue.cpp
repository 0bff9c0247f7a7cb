#include "common/store/NotificationQueue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/util/Error.h"
#include "common/util/Utf8.h"

namespace asx {

namespace {

// Depth of modify() calls on this process; only the outermost takes the file
// lock, since a second flock from the same process would wait for itself.
// Guarded by NotificationQueue::lock().
int fileLockDepth = 0;

class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    if (fileLockDepth++ > 0) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Without the lock file (no "db" folder) the write fails and is logged anyway.
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    --fileLockDepth;
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (uint32_t(a) << 8) | b : (uint32_t(b) << 8) | a;
  };
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size() && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(i) - 0xDC00);
      i += 2;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    appendUtf8(out, u);
  }
  if (i < bytes.size()) appendUtf8(out, 0xFFFD);  // odd trailing byte
  return out;
}

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("write failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

NotificationQueue::NotificationQueue(const LogDispatcher& log) : log_(log), fileName_(getNotificationFilename()) {}

std::string NotificationQueue::getNotificationFilename() { return "db/Notifications.db"; }

std::recursive_mutex& NotificationQueue::lock() {
  static std::recursive_mutex m;
  return m;
}

std::string NotificationQueue::readStreamAsUtf8(std::istream& stream) {
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) throw Error("read failed");
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return bytes.substr(3);
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0) return utf16ToUtf8(std::string_view(bytes).substr(2), false);
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFE\xFF") == 0) return utf16ToUtf8(std::string_view(bytes).substr(2), true);
  return bytes;
}

void NotificationQueue::JSONStreamSerialize(const NotificationMessages& messages, std::ostream& stream) {
  stream << json::write(messages, json::Naming::Declared);
  stream.flush();
}

void NotificationQueue::load() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  std::ifstream in(fileName_, std::ios::binary);
  if (!in) {
    struct stat st {};
    if (::stat(fileName_.c_str(), &st) != 0 && errno == ENOENT) {
      messages_ = NotificationMessages();
      ASX_LOG(log_, 7, "Notification file not found.");
      return;
    }
    throw Error("cannot open '" + fileName_ + "': " + std::strerror(errno));
  }
  ASX_LOG(log_, 7, "Notification file found.");
  NotificationMessages read = JSONStreamDeserialize<NotificationMessages>(in);
  messages_ = std::move(read);
  ASX_LOG(log_, 7,
          "Read " + std::to_string(messages_.msgs.size()) +
              " notification messages, lastRead: " + messages_.lastRead.toGeneralString());
}

void NotificationQueue::updateFromFile() {
  try {
    load();
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "load notification messages failed");
  }
}

void NotificationQueue::save() {
  std::lock_guard<std::recursive_mutex> guard(lock());
  std::string tmp = fileName_ + ".XXXXXX";
  int fd = -1;
  try {
    const std::string text = json::write(messages_, json::Naming::Declared);
    fd = ::mkstemp(tmp.data());
    if (fd < 0) throw Error("cannot create '" + tmp + "': " + std::strerror(errno));
    ::fchmod(fd, 0644);
    writeAll(fd, text);
    if (::fsync(fd) != 0) throw Error(std::string("fsync failed: ") + std::strerror(errno));
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw Error(std::string("close failed: ") + std::strerror(errno));
    if (::rename(tmp.c_str(), fileName_.c_str()) != 0) {
      throw Error("cannot replace '" + fileName_ + "': " + std::strerror(errno));
    }
    tmp.clear();
    // Make the rename itself durable.
    const int dir = ::open(folderOf(fileName_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    if (!tmp.empty() && tmp.find("XXXXXX") == std::string::npos) ::unlink(tmp.c_str());
    throw;
  }
}

void NotificationQueue::writeToFile() {
  try {
    save();
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log_, e, "write notification messages failed");
  }
}

void NotificationQueue::modify(const LogDispatcher& log, const std::function<bool(NotificationMessages&)>& change) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  FileLock fileLock(getNotificationFilename() + ".lock");
  NotificationQueue q(log);
  q.updateFromFile();
  if (change(q.messages_)) q.writeToFile();
}

void NotificationQueue::modifyChecked(const LogDispatcher& log,
                                      const std::function<bool(NotificationMessages&)>& change) {
  std::lock_guard<std::recursive_mutex> guard(lock());
  FileLock fileLock(getNotificationFilename() + ".lock");
  NotificationQueue q(log);
  q.load();
  if (change(q.messages_)) q.save();
}

NotificationMessages NotificationQueue::getMessages(const LogDispatcher& log) {
  NotificationMessages out;
  modifyChecked(log, [&](NotificationMessages& m) {
    out = std::move(m);
    return false;
  });
  return out;
}

void NotificationQueue::setLastRead(const LogDispatcher& log, const DateTime& time) {
  modifyChecked(log, [&](NotificationMessages& m) {
    m.lastRead = time;
    return true;
  });
}

void NotificationQueue::dropOlderNotifications(const LogDispatcher& log, const DateTime& time) {
  const DateTime limit = time.toUniversalTime();
  modifyChecked(log, [&](NotificationMessages& m) {
    std::erase_if(m.msgs, [&](const NotificationMessage& x) { return x.Timestamp.toUniversalTime() <= limit; });
    return true;
  });
}

void NotificationQueue::addMessage(const LogDispatcher& log, const NotificationMessage& message) {
  modify(log, [&](NotificationMessages& m) {
    if (m.msgs.size() >= kMaxMessages) {
      std::stable_sort(m.msgs.begin(), m.msgs.end(),
                       [](const NotificationMessage& a, const NotificationMessage& b) { return a.Timestamp < b.Timestamp; });
      m.msgs.erase(m.msgs.begin(), m.msgs.begin() + static_cast<std::ptrdiff_t>(m.msgs.size() - (kMaxMessages - 1)));
    }
    m.msgs.push_back(message);
    return true;
  });
}

namespace {

NotificationMessage newMessage(const std::string& header, const std::string& text, int32_t severity) {
  NotificationMessage m;
  m.Header = header;
  m.Text = text;
  m.severity = severity;
  m.Timestamp = DateTime::utcNow();
  return m;
}

}  // namespace

void NotificationQueue::addMessageError(const LogDispatcher& log, const std::string& header, const std::string& text) {
  addMessage(log, newMessage(header, text, NotificationMessage::kError));
}

void NotificationQueue::addMessageInfo(const LogDispatcher& log, const std::string& header, const std::string& text) {
  addMessage(log, newMessage(header, text, NotificationMessage::kInformation));
}

}  // namespace asx
