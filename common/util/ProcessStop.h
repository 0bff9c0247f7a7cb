#pragma once
// What both programs do alike around their start and stop: the three stop
// signals, taken by a thread of their own with sigwait, and the last-error
// file that each program rewrites at every start.
#include <signal.h>

#include <string>

namespace asx {

class ProcessStop {
 public:
  // SIGTERM, SIGINT and SIGQUIT.
  static sigset_t stopSignals();
  // Blocks them in the calling thread; call first in main, so that every
  // later thread inherits the block and only a sigwait thread takes them.
  static void blockStopSignals();
  // "SIGTERM", "SIGINT" or "SIGQUIT".
  static const char* signalName(int sig);
  // Replaces a file of the working folder with text (UTF-8, no byte-order
  // mark); a failure is ignored, the program runs on without it.
  static void writeLastError(const std::string& fileName, const std::string& text);
};

}  // namespace asx
