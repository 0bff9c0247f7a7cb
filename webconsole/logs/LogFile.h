#pragma once
// A log file opened for reading while other processes write it: its state
// when opened and reads of byte ranges. Failures throw asx::Error.
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace asx::webconsole {

class LogFile {
 public:
  // A file that does not exist is missing(); one that cannot be opened or
  // is no regular file throws.
  explicit LogFile(const std::string& path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // True when the file was not there to open (nothing else is valid then).
  bool missing() const { return fd_ < 0; }
  // The file's state at opening.
  const struct stat& state() const { return st_; }
  // n bytes from offset; fewer only at the file's end.
  std::string readAt(int64_t offset, size_t n) const;

 private:
  std::string path_;
  int fd_ = -1;
  struct stat st_ {};
};

}  // namespace asx::webconsole
