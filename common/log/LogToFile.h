#pragma once
// Log target that appends one line per record to a text file and rotates it by
// size into numbered files (01 the newest). The file stays open between
// records (one unbuffered append each, so other readers always see whole
// lines and nothing waits in memory); it is opened again when the path no
// longer names the open file: after a rotation, or when someone else moved
// or deleted it. A file never grows past maxLogFileSize by more than one
// record: when the new file cannot be opened (the process is out of
// descriptors, say), the target gives its old file's descriptor and a spare
// one it keeps for this for the new file; failing that, records that would
// go into a full file are counted and lost, and the next record written
// tells how many.
#include <mutex>
#include <optional>
#include <string>

#include "common/log/Log.h"

namespace asx {

class LogToFile : public Log {
 public:
  // An absent file name makes a target that writes nothing.
  LogToFile(std::optional<std::string> fileName, int32_t level, int32_t mask, int32_t maxLogFileSize,
            int32_t maxLogFileHistory);
  ~LogToFile() override;
  LogToFile(const LogToFile&) = delete;
  LogToFile& operator=(const LogToFile&) = delete;

  // Never throws: a record that cannot be written is reported on standard output and lost.
  void send(int32_t level, const std::string& message, int32_t code, std::string_view file,
            std::string_view member, int32_t line) override;

  // Name of rotated file n: "log/NaxAPX.log" -> "log/NaxAPX01.log".
  std::string GetRotateFilename(int n) const;

  const std::optional<std::string>& fileName() const { return fileName_; }

 private:
  void rotate();
  // Makes fd_ the file that the path names and returns its size (-1 when unknown); throws
  // when there is no file to write to.
  long long openCurrent();
  long long sizeOfOpenFile() const;
  // Whether a file of this size is past the limit (never when rotation is off).
  bool pastLimit(long long size) const;
  // Whether the open file is past its size limit.
  bool full() const;
  void writeText(const std::string& text);

  std::optional<std::string> fileName_;
  std::mutex fileLock_;
  int fd_ = -1;  // under fileLock_
  bool reopenFailed_ = false;
  int spare_ = -1;     // under fileLock_: given up when the new file needs a descriptor
  uint64_t lost_ = 0;  // under fileLock_: records not written since the last one written
  int32_t maxLogFileHistory_;
  int32_t maxLogFileSize_;
};

}  // namespace asx
