#pragma once
// The host's request threads: at most maxThreads serve connections at once,
// the others wait in order. Threads are made only when connections overlap
// and end after idleTime without work, so an idle console keeps none (a pool
// made whole up front kept every thread's stack resident). Thread-safe.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace asx {

class KeptThreads;

class HostThreads {
 public:
  using Clock = std::chrono::steady_clock;

  HostThreads(size_t maxThreads, Clock::duration idleTime);
  ~HostThreads();  // shutdown(Clock::now() + 5s) unless done before
  HostThreads(const HostThreads&) = delete;
  HostThreads& operator=(const HostThreads&) = delete;

  // Runs job on a thread, or queues it until one is free. False after
  // shutdown() (the job is dropped unrun) or when no thread can be made
  // and none is serving that would take it later.
  bool enqueue(std::function<void()> job);

  // Takes no more jobs; queued ones are still run. Waits until deadline for
  // the jobs to end.
  void shutdown(Clock::time_point deadline);

  size_t threadCount() const;  // threads that exist (busy, idle or ending)
  size_t queued() const;       // jobs waiting for a thread

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<KeptThreads> threads_;  // ended before the state they serve
};

}  // namespace asx
