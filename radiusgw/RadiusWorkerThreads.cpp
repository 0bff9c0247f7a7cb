#include "radiusgw/RadiusWorkerThreads.h"

#include <cstdint>

namespace asx {

RadiusWorkerThreads::~RadiusWorkerThreads() {
  std::lock_guard<std::mutex> guard(lock_);
  pruneLocked();
  for (Listed& l : listed_) l.thread.detach();
}

size_t RadiusWorkerThreads::start(std::function<void()> body) { return tryStart(std::move(body), SIZE_MAX); }

size_t RadiusWorkerThreads::tryStart(std::function<void()> body, size_t limit) {
  std::lock_guard<std::mutex> guard(lock_);
  pruneLocked();
  if (listed_.size() >= limit) return 0;
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread thread([running, body = std::move(body)]() mutable {
    // A worker reports its own failures; nothing may escape its thread.
    try {
      body();
    } catch (...) {
    }
    body = nullptr;  // what the request held goes before the thread is counted as finished
    *running = false;
  });
  listed_.push_back(Listed{std::move(thread), std::move(running)});
  return listed_.size();
}

size_t RadiusWorkerThreads::prune() {
  std::lock_guard<std::mutex> guard(lock_);
  pruneLocked();
  return listed_.size();
}

void RadiusWorkerThreads::pruneLocked() {
  // A finished thread has only its own end left: the join is short, and only then is it gone from the process.
  for (auto it = listed_.begin(); it != listed_.end();) {
    if (*it->running) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    it = listed_.erase(it);
  }
}

}  // namespace asx
