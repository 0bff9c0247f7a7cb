#pragma once
// Log target that appends one line per record to a text file and rotates it by
// size into numbered files (01 the newest).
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

  // Never throws: a record that cannot be written is reported on standard output and lost.
  void send(int32_t level, const std::string& message, int32_t code, std::string_view file,
            std::string_view member, int32_t line) override;

  // Name of rotated file n: "log/NaxAPX.log" -> "log/NaxAPX01.log".
  std::string GetRotateFilename(int n) const;

  const std::optional<std::string>& fileName() const { return fileName_; }

 private:
  void rotate();

  std::optional<std::string> fileName_;
  std::mutex fileLock_;
  int32_t maxLogFileHistory_;
  int32_t maxLogFileSize_;
};

}  // namespace asx
