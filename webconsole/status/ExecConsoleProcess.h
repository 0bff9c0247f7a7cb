#pragma once
// Runs a program from an argument vector (no shell), captures both of its
// pipes and returns its exit code. Both pipes are drained at once, so a child
// that writes much cannot block; a child still running at its deadline is
// killed with its whole process group.
//
//   std::string out, err;
//   int rc = ExecConsoleProcess::runWait("systemctl", {"status", "quorin"}, out, err, &log);
#include <chrono>
#include <string>
#include <vector>

namespace asx {

class LogDispatcher;

class ExecConsoleProcess {
 public:
  static constexpr std::chrono::milliseconds kDeadline{30000};
  // Bytes kept of each pipe; the rest is read and dropped.
  static constexpr size_t kMaxCapture = 16u << 20;

  // command without a "/" is looked up in PATH. Returns the exit code (128 +
  // the signal for a child ended by a signal). Throws asx::Error when the
  // program cannot be started, or when it had to be killed at the deadline.
  // log may be null; then nothing is logged.
  static int runWait(const std::string& command, const std::vector<std::string>& args, std::string& out,
                     std::string& err, const LogDispatcher* log, std::chrono::milliseconds deadline = kDeadline);

  // The arguments joined by blanks, for log lines.
  static std::string joinArgs(const std::vector<std::string>& args);
};

}  // namespace asx
