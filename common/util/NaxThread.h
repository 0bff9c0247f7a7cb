#pragma once
// A thread object whose procedure is the virtual runImpl, and a container
// that counts how many of its threads still run.
//
//   auto t = std::make_shared<MyThread>(...);   // derives from NaxThread
//   container.add(t);  t->Start();
//   container.waitUntil(deadline);   // wakes when the last one ends
//   container.joinAll();
//
// The object must outlive its thread: the owner joins it (Join, or the
// container's joinAll) before the last reference goes; the destructor joins
// as a last resort, when runImpl of a derived class can no longer run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asx {

class NaxThread {
 public:
  NaxThread() = default;
  virtual ~NaxThread();
  NaxThread(const NaxThread&) = delete;
  NaxThread& operator=(const NaxThread&) = delete;

  // Starts the thread once; later calls do nothing.
  void Start();
  // True from Start until runImpl has returned.
  bool IsAlive() const { return alive_.load(std::memory_order_acquire); }
  // Waits for the thread's end (nothing when it never started).
  void Join();
  // Waits until runImpl has returned or deadline has passed; true when it
  // returned (or never started).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 protected:
  // The thread's work. An exception leaving it is swallowed.
  virtual void runImpl() = 0;

 private:
  std::mutex startLock_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  std::mutex endLock_;  // orders the end of runImpl against WaitUntil
  std::condition_variable ended_;
};

class ThreadContainer {
 public:
  void add(std::shared_ptr<NaxThread> t);
  // Threads of the list that are alive, counted under the lock.
  size_t activeCount() const;
  // The threads in the order they were added.
  std::vector<std::shared_ptr<NaxThread>> threads() const;
  void joinAll();
  // Waits until none of the threads is alive, or until deadline; true when none is.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<NaxThread>> threads_;
};

}  // namespace asx
