#pragma once
// The kernel's id of the calling thread, as gettid gives it. It is asked
// for every request (analytics records, log headers), and a thread keeps its
// id for its whole life: the id is asked of the kernel once per thread (and
// again in the child after a fork, where the thread has a new one).
#include <cstdint>

namespace asx {

uint32_t currentThreadId();

}  // namespace asx
