#pragma once
// The RADIUS gateway's list of request threads (one per datagram), shared by
// both listeners and the stop. It tracks the threads and bounds how many run
// at once; it never joins them.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace asx {

class RadiusWorkerThreads {
 public:
  // Under the list's lock: removes the finished threads, starts body on a new
  // detached thread, lists it and returns the number now listed.
  size_t start(std::function<void()> body);
  // The same, unless limit threads are already listed after pruning: then
  // nothing is started and 0 is returned.
  size_t tryStart(std::function<void()> body, size_t limit);
  // Under the list's lock: removes the finished threads and returns the number still listed.
  size_t prune();

 private:
  void pruneLocked();

  std::mutex lock_;
  std::list<std::shared_ptr<std::atomic<bool>>> running_;
};

}  // namespace asx
