#pragma once
// Log target that appends one line per record to a text file and rotates it by
// size into numbered files (01 the newest). The file stays open between
// records (one unbuffered append each, so other readers always see whole
// lines and nothing waits in memory); it is opened again when the path no
// longer names the open file: after a rotation, or when someone else moved
// or deleted it. Until that succeeds, records go on to the file still open,
// so a lack of descriptors costs no line.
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
  // Makes fd_ the file that the path names; throws when there is no file to write to.
  void openCurrent();

  std::optional<std::string> fileName_;
  std::mutex fileLock_;
  int fd_ = -1;  // under fileLock_
  bool reopenFailed_ = false;
  int32_t maxLogFileHistory_;
  int32_t maxLogFileSize_;
};

}  // namespace asx
