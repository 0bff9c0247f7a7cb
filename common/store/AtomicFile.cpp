#include "common/store/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

constexpr const char* kTempInfix = ".tmp.";
constexpr size_t kTempRandom = 6;  // the XXXXXX of mkostemp

// Under the caller's lock no other writer has a temporary file open, so every
// one found belongs to a writer that died.
void removeStaleCopies(const std::string& path) {
  const std::string folder = folderOf(path);
  const size_t slash = path.rfind('/');
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempInfix;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; }))
      continue;
    ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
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
  removeStaleCopies(path);
  std::string temp = path + kTempInfix + std::string(kTempRandom, 'X');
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
