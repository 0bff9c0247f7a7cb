#pragma once
// Threads kept for the next job instead of one created and ended per job:
// ending a thread releases its stack, and the kernel then flushes the TLB of
// every CPU, which costs more than a short job itself. A thread idle for
// idleTime ends. Thread-safe.
//
//   KeptThreads threads(100, 60s, [] { OPENSSL_thread_stop(); });
//   if (!threads.run([connection] { connection->serve(); })) refuse();
//   ...
//   threads.stop(KeptThreads::Clock::now() + 2s);
//
// A thread may outlive this object only while its job still runs: it keeps
// the shared state alive and takes nothing more.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace asx {

class KeptThreads {
 public:
  using Clock = std::chrono::steady_clock;

  // maxThreads: threads that may exist at once, 0 for no bound. atThreadEnd
  // runs on each thread just before it ends, after the thread's other
  // thread-local objects are gone (per-thread library state). name: the
  // threads' (at most 15 characters); empty: the creator's, which they inherit.
  KeptThreads(size_t maxThreads, Clock::duration idleTime, std::function<void()> atThreadEnd = {},
              std::string name = {});
  // stop(Clock::now()): no wait for running jobs.
  ~KeptThreads();
  KeptThreads(const KeptThreads&) = delete;
  KeptThreads& operator=(const KeptThreads&) = delete;

  // Runs job on an idle thread, or on a new one while fewer than maxThreads
  // exist, and returns the number of jobs now running (job included). 0 (job
  // not run): limit jobs already run, all maxThreads threads are busy, or
  // stop() was called. A job's exception is dropped: it reports its own
  // failures. Throws std::system_error when no thread can be created.
  size_t run(std::function<void()> job, size_t limit = SIZE_MAX);

  // No new job is taken; idle threads end at once. Running jobs are waited
  // for until deadline, threads without a job (ending) past it; every thread
  // that ended is joined, and one whose job still runs is left to end by itself.
  void stop(Clock::time_point deadline);

  // For a job that waits for its next piece of work itself between pieces
  // (blocked in a receive) instead of ending: pause() counts it out of
  // running() and of the limit while it waits; resume() counts it in again
  // as run() counts a job, within limit, and returns the number of jobs now
  // running (it included); 0, and still paused, when limit jobs run already
  // or stop() was called. A job that ends paused has waited for work
  // already: its thread ends at once instead of waiting idleTime. stop()
  // gives paused jobs 2 seconds at least to end (their owner ends their
  // wait first). Only from the job's own thread; pause() on a paused job
  // does nothing.
  void pause();
  size_t resume(size_t limit = SIZE_MAX);

  size_t running() const;      // jobs started and not yet ended (paused ones left out)
  size_t threadCount() const;  // threads that exist (running a job, idle or ending)
  size_t idleCount() const;    // threads waiting for a job
  // Threads of every pool of the process that have not yet ended (tests).
  static size_t threadsInProcess();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace asx
