#include "radiusgw/RadiusWorkerThreads.h"

#include <cstdint>
#include <thread>

namespace asx {

size_t RadiusWorkerThreads::start(std::function<void()> body) { return tryStart(std::move(body), SIZE_MAX); }

size_t RadiusWorkerThreads::tryStart(std::function<void()> body, size_t limit) {
  std::unique_lock<std::mutex> guard(state_->lock);
  if (state_->busy >= limit) return 0;
  const size_t busy = ++state_->busy;
  if (state_->idle > 0) {
    --state_->idle;
    state_->queue.push_back(std::move(body));
    guard.unlock();
    state_->wake.notify_one();
    return busy;
  }
  try {
    std::thread(threadLoop, state_, std::move(body)).detach();
  } catch (...) {
    --state_->busy;
    throw;
  }
  return busy;
}

size_t RadiusWorkerThreads::prune() {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->busy;
}

void RadiusWorkerThreads::threadLoop(std::shared_ptr<State> state, std::function<void()> body) {
  for (;;) {
    // A worker reports its own failures; nothing may escape its thread.
    try {
      body();
    } catch (...) {
    }
    // The request's captures (socket, configuration) go before it counts as ended.
    body = nullptr;
    std::unique_lock<std::mutex> guard(state->lock);
    --state->busy;
    ++state->idle;
    if (!state->wake.wait_for(guard, kIdleKeep, [&] { return !state->queue.empty(); })) {
      --state->idle;
      return;
    }
    body = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

}  // namespace asx
