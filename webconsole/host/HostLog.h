#pragma once
// The web host's own optional log: one file per day, "log/sl" + yyyyMMdd +
// ".log"; the 31 newest files are kept; a file stops growing at maxBytes
// (records are dropped until the next day). Lines:
//   2026-12-27 09:30:00.123 +00:00 [INF] message
// followed by the error text of a record that carries one on further lines.
// The message stays on its line: a control character in it (a request's
// decoded path may hold any) is written as \xNN, so that no client can add
// lines of its own.
#include <cstdint>
#include <mutex>
#include <string>

namespace asx {

class HostLog {
 public:
  static constexpr uint64_t kMaxBytes = 1073741824;
  static constexpr int kKeptFiles = 31;

  // folder: where the files go; base: "sl" (the name before the date).
  HostLog(std::string folder, std::string base = "sl", uint64_t maxBytes = kMaxBytes);

  // level: "INF", "WRN", "ERR".
  void write(const char* level, const std::string& message, const std::string& error = "");
  // The file of a day, "sl20261227.log".
  std::string fileNameFor(const std::string& yyyymmdd) const;
  // text with each control character (below 0x20, and 0x7F) as \xNN.
  static std::string oneLine(const std::string& text);

 private:
  void removeOld(const std::string& todaysFile);

  std::string folder_;
  std::string base_;
  uint64_t maxBytes_;
  std::mutex lock_;
  std::string day_;      // under lock_
  uint64_t written_ = 0;  // bytes in today's file, under lock_
};

}  // namespace asx
