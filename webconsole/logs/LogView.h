#pragma once
// The log view of the console: which file each log name stands for, and the
// tail of one log file with its name, size and last write time. The files are
// written by other processes while they are read; what was written up to the
// read is read. At most kMaxTailBytes from the file's end are read, however
// many lines are asked for.
#include <memory>
#include <optional>
#include <string>

#include "common/log/Log.h"
#include "webapi/MonitorMessages.h"
#include "webconsole/mgmt/MgmtSessionTable.h"

namespace asx::webconsole {

class LogView {
 public:
  static constexpr size_t kMaxTailBytes = 16u << 20;

  // root: the folder that the log files' paths are relative to ("": the
  // working directory).
  LogView(const LogDispatcher& log, MgmtSessionTable& sessions, std::string root = "");

  // The file of a log name, relative to the working folder ("log/NaxAPX.log"),
  // matched exactly; "" for any other name and for none.
  static std::string getLogFileName(const std::optional<std::string>& logName);

  // A GetLogResponse with the last nrOfLines lines; a bare success when the
  // log has no file; the session check's error; or "ERROR", "Internal error!"
  // for a negative nrOfLines or an unreadable file.
  std::unique_ptr<webapi::GenericResponse> getLog(const webapi::GetLogRequest& request);

 private:
  webapi::GetLogResponse readLog(const std::string& file, int32_t nrOfLines) const;

  const LogDispatcher& log_;
  MgmtSessionTable& sessions_;
  const std::string root_;
};

}  // namespace asx::webconsole
