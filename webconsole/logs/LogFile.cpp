/*
 * Opens a log once and keeps that descriptor, so the size and time from fstat and the bytes from
 * readAt belong to the same file even if the path is renamed meanwhile.
 */
#include "webconsole/logs/LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/util/Error.h"

namespace asx::webconsole {

LogFile::LogFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ENOENT) return;
    throw Error("cannot open '" + path + "': " + std::strerror(errno));
  }
  const bool stated = ::fstat(fd_, &st_) == 0;
  if (!stated || !S_ISREG(st_.st_mode)) {
    // The reason is built before close, which may change errno; the descriptor is closed here
    // because the destructor does not run when a constructor throws.
    const std::string why = stated ? "not a file" : std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw Error("cannot read '" + path + "': " + why);
  }
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LogFile::readAt(int64_t offset, size_t n) const {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("cannot read '" + path_ + "': " + std::strerror(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace asx::webconsole
