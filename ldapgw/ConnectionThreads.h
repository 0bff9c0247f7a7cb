#pragma once
// The threads that run a listener's connections, kept for the next
// connection instead of one created and ended per client. At most maxThreads
// exist (the listener's connection limit); a thread idle for idleTime ends.
// run() is called from one thread (the listener's); the jobs run on the
// pool's threads. Thread-safe otherwise.
//
//   ConnectionThreads threads(config.listenerMaxConnections, std::chrono::seconds(60));
//   if (!threads.run([connection] { connection->wThreadProc(); })) refuse();
//   ...
//   threads.stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace asx {

class ConnectionThreads {
 public:
  using Clock = std::chrono::steady_clock;

  // atThreadEnd runs on each thread right before it ends (per-thread library state).
  ConnectionThreads(size_t maxThreads, Clock::duration idleTime, std::function<void()> atThreadEnd = {});
  // stop() with no wait for busy jobs.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs job on an idle thread, or on a new one while fewer than maxThreads
  // exist. False (job not run) when all maxThreads are busy or after stop().
  bool run(std::function<void()> job);

  // No new job is taken; idle threads end at once. Busy jobs are waited for
  // until deadline, every thread that ended is joined, and a thread whose
  // job is still running then is left to end by itself (it keeps the shared
  // state alive and takes nothing more).
  void stop(Clock::time_point deadline);

  // Threads that exist (busy or idle), and those waiting for a job.
  size_t threadCount() const;
  size_t idleCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace asx
