#include "common/util/NaxThread.h"

namespace asx {

NaxThread::~NaxThread() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  else if (thread_.joinable()) thread_.detach();
}

void NaxThread::Start() {
  std::lock_guard<std::mutex> g(startLock_);
  if (thread_.joinable()) return;
  alive_.store(true, std::memory_order_release);
  thread_ = std::thread([this] {
    try {
      runImpl();
    } catch (...) {
    }
    std::lock_guard<std::mutex> end(endLock_);
    alive_.store(false, std::memory_order_release);
    ended_.notify_all();
  });
}

void NaxThread::Join() {
  std::lock_guard<std::mutex> g(startLock_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool NaxThread::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(endLock_);
  return ended_.wait_until(g, deadline, [this] { return !IsAlive(); });
}

void ThreadContainer::add(std::shared_ptr<NaxThread> t) {
  std::lock_guard<std::mutex> g(lock_);
  threads_.push_back(std::move(t));
}

size_t ThreadContainer::activeCount() const {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (const auto& t : threads_)
    if (t->IsAlive()) ++n;
  return n;
}

std::vector<std::shared_ptr<NaxThread>> ThreadContainer::threads() const {
  std::lock_guard<std::mutex> g(lock_);
  return threads_;
}

bool ThreadContainer::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  bool all = true;
  for (const auto& t : threads()) all = t->WaitUntil(deadline) && all;
  return all;
}

void ThreadContainer::joinAll() {
  for (const auto& t : threads()) t->Join();
}

}  // namespace asx
