// Entry of the web console.
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "webconsole/app/WebMgmtService.h"

int main(int argc, char** argv) {
  using namespace asx;
  if (argc == 2 && std::strcmp(argv[1], "restartService") == 0) {
    std::cout << "Error restarting service: there is no service controller on Linux" << std::endl;
    return 0;
  }
  // Every connection the host may hold needs a descriptor.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // Before any thread exists, so that only the console's signal thread takes them.
  WebMgmt::blockStopSignals();
  WebMgmt::startup();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
