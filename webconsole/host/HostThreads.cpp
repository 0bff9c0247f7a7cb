#include "webconsole/host/HostThreads.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "common/util/KeptThreads.h"

namespace asx {

struct HostThreads::State {
  State(size_t max, Clock::duration idle) : maxThreads(max == 0 ? 1 : max), idleTime(idle) {}

  // Serves jobs, and waits up to idleTime for the next one when the queue is
  // empty. A loop stays its thread's one job from start to end, so threads
  // never outnumber loops, and loops never outnumber maxThreads: a loop that
  // ended and a new one never overlap on two threads (they did when each
  // ending loop left a thread on its way back to the pool while the next job
  // made a new one). The decision to end is taken under the lock that
  // enqueue() takes, so no queued job is left without a loop.
  void serveLoop(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;  // the connection ends before the next one starts
      std::unique_lock<std::mutex> lock(mutex);
      ++waiting;
      const bool got = work.wait_for(lock, idleTime, [&] { return stopped || !queue.empty(); }) && !queue.empty();
      --waiting;
      if (!got) {
        --serving;
        if (serving == 0) idle.notify_all();
        return;
      }
      job = std::move(queue.front());
      queue.pop_front();
    }
  }

  const size_t maxThreads;
  const Clock::duration idleTime;
  mutable std::mutex mutex;
  std::condition_variable work;  // a job was queued, or the stop
  std::condition_variable idle;  // the last loop ended
  std::deque<std::function<void()>> queue;  // under mutex
  size_t serving = 0;                       // under mutex: loops running or waiting for work
  size_t waiting = 0;                       // under mutex: loops waiting for work
  bool stopped = false;                     // under mutex
};

// The bound is kept by the count of loops, not by the kept threads, whose
// threads end as soon as their loop does (idle time 0): the loops keep the
// idle threads themselves.
HostThreads::HostThreads(size_t maxThreads, Clock::duration idleTime)
    : state_(std::make_shared<State>(maxThreads, idleTime)),
      threads_(std::make_unique<KeptThreads>(0, Clock::duration::zero(), [] { OPENSSL_thread_stop(); },
                                             "talvex-http")) {}

HostThreads::~HostThreads() { shutdown(Clock::now() + std::chrono::seconds(5)); }

bool HostThreads::enqueue(std::function<void()> job) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopped) return false;
    // A waiting loop for each job already queued, and one more for this one.
    if (s.waiting > s.queue.size() || s.serving >= s.maxThreads) {
      s.queue.push_back(std::move(job));
      s.work.notify_one();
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
    s.work.notify_all();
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
