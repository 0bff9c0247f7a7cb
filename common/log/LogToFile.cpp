#include "common/log/LogToFile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/util/Error.h"

namespace asx {

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

LogToFile::LogToFile(std::optional<std::string> fileName, int32_t lvl, int32_t msk, int32_t maxLogFileSize,
                     int32_t maxLogFileHistory)
    : fileName_(std::move(fileName)), maxLogFileHistory_(maxLogFileHistory), maxLogFileSize_(maxLogFileSize) {
  level = lvl;
  mask = msk;
  headerFlags = 255;
  headerWidthAdjust = -30;
  spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

LogToFile::~LogToFile() {
  if (fd_ >= 0) ::close(fd_);
  if (spare_ >= 0) ::close(spare_);
}

std::string LogToFile::GetRotateFilename(int n) const {
  const std::string& f = *fileName_;
  const size_t slash = f.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : f.substr(0, slash);
  const std::string base = slash == std::string::npos ? f : f.substr(slash + 1);
  const size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  // A bare file name stays in the working folder rather than landing in "/".
  const std::string prefix = slash == std::string::npos ? "" : folder + "/";
  return fmt::format("{}{}{:02}{}", prefix, stem, n, ext);
}

long long LogToFile::sizeOfOpenFile() const {
  struct stat st {};
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

long long LogToFile::openCurrent() {
  if (fd_ >= 0) {
    struct stat open {}, named {};
    if (::stat(fileName_->c_str(), &named) == 0 && ::fstat(fd_, &open) == 0 && named.st_dev == open.st_dev &&
        named.st_ino == open.st_ino)
      return static_cast<long long>(open.st_size);
  }
  auto openNamed = [&] { return ::open(fileName_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); };
  int fd = openNamed();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // Out of descriptors: the old file's and the spare one make room for the new file.
    if (fd_ >= 0 && full()) {
      ::close(fd_);
      fd_ = -1;
      fd = openNamed();
    }
    if (fd < 0 && spare_ >= 0) {
      ::close(spare_);
      spare_ = -1;
      fd = openNamed();
    }
  }
  if (fd < 0) {
    const std::string why = fmt::format("Cannot open log file '{}': {}", *fileName_, std::strerror(errno));
    if (fd_ < 0) throw Error(why);
    // Rotated or moved away: the record goes on to the file still open, unless it is full.
    if (!reopenFailed_) std::cout << why << std::endl;
    reopenFailed_ = true;
    return sizeOfOpenFile();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  reopenFailed_ = false;
  if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return sizeOfOpenFile();
}

bool LogToFile::pastLimit(long long size) const {
  return maxLogFileHistory_ > 0 && maxLogFileSize_ > 0 && size > maxLogFileSize_;
}

bool LogToFile::full() const { return fd_ >= 0 && pastLimit(sizeOfOpenFile()); }

void LogToFile::writeText(const std::string& text) {
  // One write per record, so concurrent readers never see half a line.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("Cannot write log file '{}': {}", *fileName_, std::strerror(errno)));
    }
    done += static_cast<size_t>(w);
  }
}

void LogToFile::send(int32_t lvl, const std::string& message, int32_t code, std::string_view file,
                     std::string_view member, int32_t line) {
  if (!fileName_) return;
  // Made before the lock: threads logging at once wait for each other's write only.
  std::string text = buildLogHeader(lvl, code, file, member, line);
  text += ' ';
  text += message;
  text += '\n';
  std::lock_guard<std::mutex> guard(fileLock_);
  try {
    if (fileName_->empty()) throw Error("The log file name is empty");
    // The size comes from the check that the path still names the open file, and is then
    // counted on: one status call per record instead of one per decision.
    long long size = openCurrent();
    // A rotation that could not open its new file is tried again first.
    if (pastLimit(size)) {
      if (!reopenFailed_) rotate();
      size = openCurrent();
    }
    if (fd_ < 0 || pastLimit(size)) {
      ++lost_;
      return;
    }
    if (lost_ > 0) {
      const std::string notice = fmt::format("{} {} log record(s) lost: the log file could not be opened or rotated\n",
                                             buildLogHeader(3, 0, file, member, line), lost_);
      writeText(notice);
      size += static_cast<long long>(notice.size());
      lost_ = 0;
    }
    writeText(text);
    size += static_cast<long long>(text.size());
    // Only the file that the path still names is rotated; the next record opens the new one.
    if (pastLimit(size) && !reopenFailed_) rotate();
  } catch (const std::exception& e) {
    ++lost_;
    std::cout << describeException(e) << std::endl;
  }
}

void LogToFile::rotate() {
  for (int n = maxLogFileHistory_; n >= 1; --n) {
    const std::string cur = GetRotateFilename(n);
    if (n == maxLogFileHistory_) {
      if (exists(cur)) ::unlink(cur.c_str());
    } else {
      const std::string next = GetRotateFilename(n + 1);
      if (!exists(next) && exists(cur)) ::rename(cur.c_str(), next.c_str());
    }
  }
  const std::string first = GetRotateFilename(1);
  if (!exists(first)) ::rename(fileName_->c_str(), first.c_str());
}

}  // namespace asx
