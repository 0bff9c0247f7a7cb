#include "radiusgw/RadiusWorkerThreads.h"

#include <cstdint>
#include <thread>

namespace asx {

size_t RadiusWorkerThreads::start(std::function<void()> body) { return tryStart(std::move(body), SIZE_MAX); }

size_t RadiusWorkerThreads::tryStart(std::function<void()> body, size_t limit) {
  std::lock_guard<std::mutex> guard(lock_);
  pruneLocked();
  if (running_.size() >= limit) return 0;
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread([running, body = std::move(body)] {
    // A worker reports its own failures; nothing may escape its thread.
    try {
      body();
    } catch (...) {
    }
    *running = false;
  }).detach();
  running_.push_back(std::move(running));
  return running_.size();
}

size_t RadiusWorkerThreads::prune() {
  std::lock_guard<std::mutex> guard(lock_);
  pruneLocked();
  return running_.size();
}

void RadiusWorkerThreads::pruneLocked() {
  running_.remove_if([](const std::shared_ptr<std::atomic<bool>>& r) { return !*r; });
}

}  // namespace asx
