#include "webconsole/host/HostThreads.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "common/util/KeptThreads.h"

namespace asx {

struct HostThreads::State {
  explicit State(size_t max) : maxThreads(max == 0 ? 1 : max) {}

  // Serves jobs until the queue is empty; the decision to end is taken under
  // the lock that enqueue() takes, so no queued job is left without a loop.
  void serveLoop(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;  // the connection ends before the next one starts
      std::lock_guard<std::mutex> lock(mutex);
      if (queue.empty()) {
        --serving;
        if (serving == 0) idle.notify_all();
        return;
      }
      job = std::move(queue.front());
      queue.pop_front();
    }
  }

  const size_t maxThreads;
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;  // under mutex
  size_t serving = 0;                       // under mutex: loops running
  bool stopped = false;                     // under mutex
};

// The bound is kept by the count of serving loops, not by the kept threads: a
// loop that has just decided to end still counts as a kept thread's job for a
// moment, and a bound there could refuse a job that no loop would take.
HostThreads::HostThreads(size_t maxThreads, Clock::duration idleTime)
    : state_(std::make_shared<State>(maxThreads)),
      threads_(std::make_unique<KeptThreads>(0, idleTime, [] { OPENSSL_thread_stop(); }, "talvex-http")) {}

HostThreads::~HostThreads() { shutdown(Clock::now() + std::chrono::seconds(5)); }

bool HostThreads::enqueue(std::function<void()> job) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopped) return false;
    if (s.serving >= s.maxThreads) {
      s.queue.push_back(std::move(job));
      return true;
    }
    ++s.serving;
  }
  // The loop keeps the queue's state alive, never the threads that run it.
  auto loop = [st = state_, job = std::move(job)]() mutable { st->serveLoop(std::move(job)); };
  size_t started = 0;
  try {
    started = threads_->run(std::move(loop));
  } catch (const std::system_error&) {
    started = 0;
  }
  if (started != 0) return true;
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.serving;
  if (s.serving == 0) s.idle.notify_all();
  return false;
}

void HostThreads::shutdown(Clock::time_point deadline) {
  State& s = *state_;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopped = true;
    s.idle.wait_until(lock, deadline, [&] { return s.serving == 0; });
  }
  threads_->stop(deadline);
}

size_t HostThreads::threadCount() const { return threads_->threadCount(); }

size_t HostThreads::queued() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace asx
