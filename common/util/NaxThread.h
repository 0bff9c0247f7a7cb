#pragma once
// A thread object whose procedure is the virtual runImpl, and a container
// that counts how many of its threads still run.
//
//   auto t = std::make_shared<MyThread>(...);   // derives from NaxThread
//   container.add(t);  t->Start();
//   while (container.activeCount() > 0 && !deadline) sleep;
//   container.joinAll();
//
// The object must outlive its thread: the owner joins it (Join, or the
// container's joinAll) before the last reference goes; the destructor joins
// as a last resort, when runImpl of a derived class can no longer run.
#include <atomic>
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

 protected:
  // The thread's work. An exception leaving it is swallowed.
  virtual void runImpl() = 0;

 private:
  std::mutex startLock_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
};

class ThreadContainer {
 public:
  void add(std::shared_ptr<NaxThread> t);
  // Threads of the list that are alive, counted under the lock.
  size_t activeCount() const;
  // The threads in the order they were added.
  std::vector<std::shared_ptr<NaxThread>> threads() const;
  void joinAll();

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<NaxThread>> threads_;
};

}  // namespace asx
