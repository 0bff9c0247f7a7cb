// Entry of the gateway service.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/Log.h"
#include "common/LogToFile.h"
#include "common/SystemInfo.h"
#include "common/WorkingFolder.h"

#ifndef ASX_BUILD_TIME
#define ASX_BUILD_TIME 0
#endif

namespace {
constexpr const char* kVersion = "7.0.5.21";
}

int main(int argc, char** argv) {
  using namespace asx;
  struct stat st {};
  if (::stat(WorkingFolder::path("debug").c_str(), &st) == 0) {
    std::cout << "Waiting for debugger..." << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::cout << kVersion << " " << ASX_BUILD_TIME << std::endl;
    return 0;
  }

  // Signals are taken on this thread with sigwait, never in an async handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  LogDispatcher log;
  try {
    WorkingFolder::change();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  ::mkdir("log", 0755);
  log.addTarget(std::make_unique<LogToFile>("log/NaxAPX.log", 7, 0, 10485760, 1));
  ASX_LOG(log, 4, SystemInfo::getProductLogString("Quorin", kVersion));
  ASX_LOG(log, 4, "Startup succeeded");
  int sig = 0;
  sigwait(&set, &sig);
  ASX_LOG(log, 4, sig == SIGTERM ? "Received SIGTERM" : sig == SIGINT ? "Received SIGINT" : "Received SIGQUIT");
  ASX_LOG(log, 4, "Service exiting.");
  return 0;
}
