#pragma once
// The console's process: its ordered start-up, its once-only stop on SIGTERM,
// SIGINT or SIGQUIT (taken by a thread of its own with sigwait, so nothing
// runs inside an asynchronous signal handler), and "WebMgmtLastError.txt".
#include <exception>
#include <memory>
#include <string>

#include "common/log/Log.h"

namespace asx {

class DataNode;

class WebMgmt {
 public:
  static constexpr const char* kLastErrorFile = "WebMgmtLastError.txt";

  // Blocks the three stop signals in the calling thread; call first in main,
  // so that every later thread inherits the block and the signal thread alone takes them.
  static void blockStopSignals();
  // Starts the console; on failure logs, writes the last-error file and ends the process with exit code 1.
  static void startup();
  // Runs once: stops the host, logs "Service exiting." and ends the process with exit code 0.
  static void shutdown();
  // Replaces the last-error file's content (UTF-8, no byte-order mark); failures are ignored.
  static void writeLastError(const std::string& text);
  // A failure of the web host after start-up: level-1 line, last-error file, exit code 1.
  [[noreturn]] static void failAfterStart(const std::exception& failure);

  static const LogDispatcher& log();
  // From the configuration read on, WebMgmt logs through the console's log.
  static void useLog(const LogDispatcher& log);
  // The built-in default tree, kept for the configuration handlers; null before the end of start-up.
  static std::shared_ptr<const DataNode> defaultConfig();

 private:
  static void run();
  static void installSignalHandlers();
  [[noreturn]] static void fail(const std::exception& failure);
};

}  // namespace asx
