#include "common/util/KeptThreads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace asx {

namespace {
std::atomic<size_t> threadsOfAllPools{0};
// Whether the job of this thread is paused (counted out of busy).
thread_local bool jobPaused = false;
// How long stop() waits for paused jobs to end at least.
constexpr std::chrono::seconds kPausedEnd{2};
}  // namespace

struct KeptThreads::State {
  State(size_t max, Clock::duration idle, std::function<void()> end, std::string threadName)
      : maxThreads(max), idleTime(idle), atThreadEnd(std::move(end)), name(std::move(threadName)) {}

  const size_t maxThreads;
  const Clock::duration idleTime;
  const std::function<void()> atThreadEnd;
  const std::string name;

  std::mutex lock;
  std::condition_variable work;   // a job was queued, or stop
  std::condition_variable ended;  // a job or a thread ended
  std::deque<std::function<void()>> jobs;  // handed to idle threads, not taken yet
  size_t threads = 0;
  size_t idle = 0;
  size_t busy = 0;  // jobs started (queued or running) and not yet ended, paused ones left out
  size_t paused = 0;  // jobs that wait for work of their own (pause())
  bool stopping = false;
  std::map<std::thread::id, std::thread> handles;
  std::vector<std::thread::id> finished;  // ended, still to be joined

  // At the thread's end: the hook goes after the thread's other thread-local
  // objects (it is constructed before them), and only then is the thread
  // counted out, so that whoever waits for it finds nothing of it left to run.
  struct ThreadEnd {
    std::shared_ptr<State> state;
    ~ThreadEnd() {
      if (state->atThreadEnd) state->atThreadEnd();
      std::lock_guard<std::mutex> g(state->lock);
      --state->threads;
      --threadsOfAllPools;
      state->finished.push_back(std::this_thread::get_id());
      state->ended.notify_all();
    }
  };

  static void threadMain(std::shared_ptr<State> state, std::function<void()> job) {
    if (!state->name.empty()) ::pthread_setname_np(::pthread_self(), state->name.c_str());
    thread_local ThreadEnd end{state};
    state->serve(std::move(job));
  }

  void serve(std::function<void()> job) {
    while (job) {
      try {
        job();
      } catch (...) {
        // A job reports its own failures; the thread stays for the next one.
      }
      // The job (and what it holds, a connection) goes before the wait.
      job = nullptr;
      job = nextJob();
    }
  }

  // The next job of an idle thread; empty after idleTime without one or at stop.
  std::function<void()> nextJob() {
    std::unique_lock<std::mutex> g(lock);
    if (jobPaused) {
      --paused;
      jobPaused = false;
      ended.notify_all();
      return {};
    }
    --busy;
    ++idle;
    ended.notify_all();
    work.wait_for(g, idleTime, [&] { return stopping || !jobs.empty(); });
    --idle;
    if (jobs.empty()) return {};
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }

  // Joins the threads that ended; called with lock held, released around the joins.
  void joinFinished(std::unique_lock<std::mutex>& g) {
    std::vector<std::thread> done;
    for (const std::thread::id& id : finished) {
      const auto it = handles.find(id);
      if (it == handles.end()) continue;
      done.push_back(std::move(it->second));
      handles.erase(it);
    }
    finished.clear();
    g.unlock();
    // Each has only its last lines left to run.
    for (std::thread& t : done) t.join();
    g.lock();
  }
};

KeptThreads::KeptThreads(size_t maxThreads, Clock::duration idleTime, std::function<void()> atThreadEnd,
                         std::string name)
    : state_(std::make_shared<State>(maxThreads, idleTime, std::move(atThreadEnd), std::move(name))) {}

KeptThreads::~KeptThreads() { stop(Clock::now()); }

size_t KeptThreads::run(std::function<void()> job, size_t limit) {
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.lock);
  if (!s.finished.empty()) s.joinFinished(g);
  if (s.stopping || s.busy >= limit) return 0;
  if (s.idle > s.jobs.size()) {
    s.jobs.push_back(std::move(job));
    const size_t busy = ++s.busy;
    // Woken after the unlock, the thread does not wait again for the lock.
    g.unlock();
    s.work.notify_one();
    return busy;
  }
  if (s.maxThreads != 0 && s.threads >= s.maxThreads) return 0;
  std::thread t(State::threadMain, state_, std::move(job));
  const std::thread::id id = t.get_id();
  s.handles.emplace(id, std::move(t));
  ++s.threads;
  ++threadsOfAllPools;
  return ++s.busy;
}

void KeptThreads::stop(Clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.lock);
  s.stopping = true;
  s.work.notify_all();
  // On one of the pool's own threads (the last owner let go inside a job) no
  // wait can end while this thread counts itself: the others are left to end.
  const bool onOwnThread = s.handles.count(std::this_thread::get_id()) != 0;
  if (!onOwnThread) {
    // Idle threads end at once; busy ones get until the deadline.
    s.ended.wait_until(g, deadline, [&] { return s.threads == 0; });
    // A paused job waits for work of its own, which its owner ends before the
    // stop (a socket shut down): it gets a while to end, as an idle thread.
    s.ended.wait_until(g, std::max(deadline, Clock::now() + kPausedEnd), [&] { return s.threads <= s.busy; });
    // A thread without a job has only its end hook left.
    s.ended.wait(g, [&] { return s.threads <= s.busy + s.paused; });
  }
  s.joinFinished(g);
  // Still busy after the deadline: they end by themselves, holding the state.
  for (auto& [id, t] : s.handles) t.detach();
  s.handles.clear();
}

void KeptThreads::pause() {
  if (jobPaused) return;
  State& s = *state_;
  std::lock_guard<std::mutex> g(s.lock);
  --s.busy;
  ++s.paused;
  jobPaused = true;
  s.ended.notify_all();
}

size_t KeptThreads::resume(size_t limit) {
  State& s = *state_;
  std::lock_guard<std::mutex> g(s.lock);
  if (!jobPaused) return s.busy;
  if (s.stopping || s.busy >= limit) return 0;
  --s.paused;
  jobPaused = false;
  return ++s.busy;
}

size_t KeptThreads::running() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->busy;
}

size_t KeptThreads::threadCount() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->threads;
}

size_t KeptThreads::idleCount() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->idle;
}

size_t KeptThreads::threadsInProcess() { return threadsOfAllPools; }

}  // namespace asx
