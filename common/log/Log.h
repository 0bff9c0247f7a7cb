#pragma once
// Logging: a LogDispatcher per component holds an ordered list of targets
// (LogToFile, LogToSysLog) and hands each record to every target that admits it.
//
// Levels: the low four bits are the severity (1 error, 3 warning, 4 notable,
// 7 detail); the bits above are category bits that must meet a target's mask.
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asx {

// Everything a header needs that is not an argument of the log call; taken
// from the clock and the process when a record is logged.
struct LogHeaderContext {
  std::tm localTime{};
  int millisecond = 0;
  uint32_t processId = 0;
  uint32_t threadId = 0;
  static LogHeaderContext now();
};

class Log {
 public:
  virtual ~Log() = default;

  // Writes one record. The dispatcher has already decided that it is admitted.
  virtual void send(int32_t level, const std::string& message, int32_t code, std::string_view file,
                    std::string_view member, int32_t line) = 0;

  // The header of one file line (date, time, pid:tid, <level:file.member:line:Ccode>), padded.
  std::string buildLogHeader(int32_t level, int32_t code, std::string_view file, std::string_view member,
                             int32_t line) const;
  std::string buildLogHeader(int32_t level, int32_t code, std::string_view file, std::string_view member,
                             int32_t line, const LogHeaderContext& ctx) const;

  // One dump row: "XX XX |..|" of data[start, start+count).
  static std::string hexDump(const uint8_t* data, size_t start, size_t count);
  // Last path element without extension; "\" counts as a folder separator too.
  static std::string GetFileNameWithoutExtensionCrossPlatform(std::string_view path);

  int32_t level = 5;           // highest severity admitted
  int32_t headerFlags = 0xBF;  // parts of the header
  int32_t mask = 0;            // category bits admitted
  int32_t headerWidth = 73;
  int32_t headerWidthAdjust = 0;
};

class LogDispatcher {
 public:
  // Core form; every other form calls it.
  void send(int32_t level, const std::string& message, int32_t code, std::string_view file,
            std::string_view member, int32_t line) const;
  void send(int32_t level, const std::string& message, std::string_view file, std::string_view member,
            int32_t line) const {
    send(level, message, 0, file, member, line);
  }
  void send(int32_t level, int32_t code, const std::string& message, std::string_view file,
            std::string_view member, int32_t line) const {
    send(level, message, code, file, member, line);
  }
  void send(const std::string& message, std::string_view file, std::string_view member, int32_t line) const {
    send(5, message, 0, file, member, line);
  }
  // Level 1; the text is message + ": " + the exception's full text form.
  void send(const std::exception& e, const std::string& message, std::string_view file, std::string_view member,
            int32_t line) const;

  // True when some target would take a record of this level, so that callers
  // can skip building long texts (dumps) that nobody writes.
  bool admits(int32_t level) const;

  // Logs data[offset, offset+length) at level 7 as rows of bytesPerRow bytes.
  void hexDumpMultiLine(int bytesPerRow, std::span<const uint8_t> data, size_t offset, size_t length) const;

  // Targets are added during start-up only, before other threads log.
  void addTarget(std::unique_ptr<Log> target) { targets_.push_back(std::move(target)); }
  const std::vector<std::unique_ptr<Log>>& targets() const { return targets_; }

 private:
  std::vector<std::unique_ptr<Log>> targets_;
};

}  // namespace asx

// Call-site forms: they fill in the caller's source file, method and line.
// The message is built only when some target takes the level (log and level
// are evaluated twice: pass plain names).
#define ASX_LOG(log, level, message) \
  ((log).admits(level) ? (log).send((level), (message), 0, __FILE__, __func__, __LINE__) : void())
#define ASX_LOG_CODE(log, level, code, message) \
  ((log).admits(level) ? (log).send((level), (message), (code), __FILE__, __func__, __LINE__) : void())
#define ASX_LOG_EXC(log, exc, message) (log).send((exc), (message), __FILE__, __func__, __LINE__)
