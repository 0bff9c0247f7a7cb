#include "common/util/ProcessStop.h"

#include <fstream>

#include "common/util/WorkingFolder.h"

namespace asx {

sigset_t ProcessStop::stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  return set;
}

void ProcessStop::blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* ProcessStop::signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "SIGQUIT";
  }
}

void ProcessStop::writeLastError(const std::string& fileName, const std::string& text) {
  try {
    std::ofstream out(WorkingFolder::path(fileName), std::ios::binary | std::ios::trunc);
    out << text;
  } catch (...) {
  }
}

}  // namespace asx
