#include "webconsole/app/WebMgmtService.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/config/APXConfigDefaults.h"
#include "common/config/DataHelperLinux.h"
#include "common/util/Error.h"
#include "common/util/WorkingFolder.h"
#include "webconsole/app/Talvex.h"

namespace asx {

namespace {

LogDispatcher& ownLog() {
  static LogDispatcher* l = new LogDispatcher();
  return *l;
}
std::atomic<const LogDispatcher*> currentLog{nullptr};
std::atomic<bool> shutdownDone{false};
// Held while the last-error file is written and the process ends on a
// failure, so that a host failing at start cannot be overwritten by the
// start-up's "all well".
std::mutex endLock;
bool failed = false;  // under endLock
std::shared_ptr<const DataNode> defaults;  // written once in start-up, before any reader

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  return set;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "Received SIGTERM";
    case SIGINT: return "Received SIGINT";
    default: return "Received SIGQUIT";
  }
}

[[noreturn]] void endProcess(int code) {
  std::fflush(nullptr);
  // No static destructors: threads of the host may still be running.
  ::_exit(code);
}

}  // namespace

const LogDispatcher& WebMgmt::log() {
  const LogDispatcher* l = currentLog.load();
  return l ? *l : ownLog();
}

void WebMgmt::useLog(const LogDispatcher& log) { currentLog = &log; }

std::shared_ptr<const DataNode> WebMgmt::defaultConfig() { return defaults; }

void WebMgmt::blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WebMgmt::writeLastError(const std::string& text) {
  try {
    std::ofstream out(WorkingFolder::path(kLastErrorFile), std::ios::binary | std::ios::trunc);
    out << text;
  } catch (...) {
    // The console runs on without its last-error file.
  }
}

void WebMgmt::startup() {
  try {
    run();
  } catch (const std::exception& e) {
    fail(e);
  }
}

void WebMgmt::run() {
  WorkingFolder::change();
  struct stat st {};
  if (::stat(WorkingFolder::path("debugweb").c_str(), &st) == 0) {
    std::cout << "Waiting for debugger..." << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Talvex::startup();
  ASX_LOG(log(), 7, "Web Management started.");
  installSignalHandlers();
  ASX_LOG(log(), 7, "Linux signal handler installed.");
  auto tree = APXConfigDefaults::getDefaultValues();
  DataHelperLinux::convertWindowsDefaultConfigPathsToLinux(nullptr, *tree);
  defaults = std::move(tree);
  ASX_LOG(log(), 7, "Startup succeeded");
  std::lock_guard<std::mutex> lock(endLock);
  if (!failed) writeLastError("");
}

void WebMgmt::fail(const std::exception& e) {
  std::lock_guard<std::mutex> lock(endLock);
  failed = true;
  ASX_LOG(log(), 1, "Startup failed: " + describeException(e));
  // Before the configuration gave the log a file, this is the only trace besides the last-error file.
  if (log().targets().empty()) std::cerr << "Startup failed: " << describeException(e) << std::endl;
  writeLastError(std::string("Startup failed: ") + e.what());
  endProcess(1);
}

void WebMgmt::failAfterStart(const std::exception& e) { fail(e); }

void WebMgmt::installSignalHandlers() {
  std::thread([] {
    sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      ASX_LOG(log(), 7, signalName(sig));
      shutdown();
    }
  }).detach();
}

void WebMgmt::shutdown() {
  if (shutdownDone.exchange(true)) return;
  Talvex::shutdown();
  ASX_LOG(log(), 7, "Service exiting.");
  std::lock_guard<std::mutex> lock(endLock);
  endProcess(0);
}

}  // namespace asx
