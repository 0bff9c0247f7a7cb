#include "common/store/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/util/Error.h"

namespace asx {

std::function<void(const std::string&)> AtomicFile::beforeRenameHook;

namespace {

std::string sysError(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

AtomicFile::Lock::Lock(const std::string& path) {
  const std::string lockPath = path + ".lock";
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw Error(sysError("Cannot open the lock file", lockPath));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const std::string msg = sysError("Cannot lock", lockPath);
    ::close(fd_);
    throw Error(msg);
  }
}

AtomicFile::Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

void AtomicFile::replace(const std::string& path, std::string_view content) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw Error(sysError("Cannot create a temporary file for", path));
  auto fail = [&](const std::string& what) {
    const std::string msg = sysError(what, temp);
    ::close(fd);
    ::unlink(temp.c_str());
    throw Error(msg);
  };
  if (::fchmod(fd, 0600) != 0) fail("Cannot set the mode of");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Cannot write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("Cannot flush");
  if (::close(fd) != 0) {
    const std::string msg = sysError("Cannot close", temp);
    ::unlink(temp.c_str());
    throw Error(msg);
  }
  if (beforeRenameHook) beforeRenameHook(temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string msg = sysError("Cannot replace", path);
    ::unlink(temp.c_str());
    throw Error(msg);
  }
  // Makes the rename itself durable.
  const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace asx
