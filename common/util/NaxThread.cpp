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
    alive_.store(false, std::memory_order_release);
  });
}

void NaxThread::Join() {
  std::lock_guard<std::mutex> g(startLock_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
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

void ThreadContainer::joinAll() {
  for (const auto& t : threads()) t->Join();
}

}  // namespace asx
