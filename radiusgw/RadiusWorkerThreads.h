#pragma once
// The RADIUS gateway's list of request threads (one per datagram), shared by
// both listeners and the stop. It tracks the threads and bounds how many run
// at once. A thread is listed until it has ended, not only its request: the
// bound holds for the threads of the process. Threads that have finished
// their request are joined when the list is pruned; running ones are never
// waited for (the destructor lets them go on detached).
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace asx {

class RadiusWorkerThreads {
 public:
  RadiusWorkerThreads() = default;
  ~RadiusWorkerThreads();
  RadiusWorkerThreads(const RadiusWorkerThreads&) = delete;
  RadiusWorkerThreads& operator=(const RadiusWorkerThreads&) = delete;

  // Under the list's lock: removes the finished threads, starts body on a new
  // thread, lists it and returns the number now listed.
  size_t start(std::function<void()> body);
  // The same, unless limit threads are already listed after pruning: then
  // nothing is started and 0 is returned.
  size_t tryStart(std::function<void()> body, size_t limit);
  // Under the list's lock: removes the finished threads and returns the number still listed.
  size_t prune();

 private:
  struct Listed {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> running;
  };
  void pruneLocked();

  std::mutex lock_;
  std::list<Listed> listed_;
};

}  // namespace asx
