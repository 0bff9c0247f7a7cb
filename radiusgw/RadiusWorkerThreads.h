#pragma once
// The RADIUS gateway's request threads (one body per datagram), shared by
// both listeners and the stop. It bounds how many bodies run at once; it
// never joins a thread. A thread whose body ended waits a few seconds for
// the next one instead of ending: a new thread per datagram would cost more
// than the request itself (stack set-up and tear-down on every core).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace asx {

class RadiusWorkerThreads {
 public:
  // An idle thread ends after this long without a body.
  static constexpr std::chrono::seconds kIdleKeep{5};

  // Runs body on an idle kept thread or a new detached one and returns the
  // number of bodies now running (body included).
  size_t start(std::function<void()> body);
  // The same, unless limit bodies are already running: then nothing is
  // started and 0 is returned.
  size_t tryStart(std::function<void()> body, size_t limit);
  // The number of bodies still running.
  size_t prune();

 private:
  // Shared with the threads, which may outlive this object.
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;  // bodies handed to idle threads, not yet taken
    size_t busy = 0;                          // bodies started and not yet ended
    size_t idle = 0;                          // waiting threads not yet given a body
  };
  static void threadLoop(std::shared_ptr<State> state, std::function<void()> body);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace asx
