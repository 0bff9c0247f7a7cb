#include "common/util/ThreadId.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace asx {

namespace {

thread_local uint32_t cachedId = 0;  // 0: not asked yet (no thread has id 0)

// A forked child goes on in the forking thread only, and under a new id.
void forgetAfterFork() { cachedId = 0; }

}  // namespace

uint32_t currentThreadId() {
  if (cachedId == 0) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, forgetAfterFork); });
    cachedId = static_cast<uint32_t>(::syscall(SYS_gettid));
  }
  return cachedId;
}

}  // namespace asx
