#include "ldapgw/ConnectionThreads.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace asx {

struct ConnectionThreads::State {
  State(size_t max, Clock::duration idle, std::function<void()> end)
      : maxThreads(max), idleTime(idle), atThreadEnd(std::move(end)) {}

  const size_t maxThreads;
  const Clock::duration idleTime;
  const std::function<void()> atThreadEnd;

  std::mutex lock;
  std::condition_variable work;   // a job was queued, or stop
  std::condition_variable ended;  // a thread ended or went idle
  std::deque<std::function<void()>> jobs;  // handed to idle threads, not taken yet
  size_t threads = 0;
  size_t idle = 0;
  size_t busy = 0;  // running a job
  bool stopping = false;
  std::map<std::thread::id, std::thread> handles;
  std::vector<std::thread::id> finished;  // ended, still to be joined

  // The next job of an idle thread; empty after idleTime without one or at stop.
  std::function<void()> nextJob() {
    std::unique_lock<std::mutex> g(lock);
    --busy;
    ++idle;
    ended.notify_all();
    work.wait_for(g, idleTime, [&] { return stopping || !jobs.empty(); });
    --idle;
    if (jobs.empty()) return {};
    std::function<void()> job = std::move(jobs.front());
    jobs.pop_front();
    ++busy;
    return job;
  }

  void body(std::function<void()> job) {
    while (job) {
      try {
        job();
      } catch (...) {
        // A job reports its own failures; the thread stays for the next one.
      }
      // The job (and what it holds, the connection) goes before the wait.
      job = nullptr;
      job = nextJob();
    }
    if (atThreadEnd) atThreadEnd();
    std::lock_guard<std::mutex> g(lock);
    --threads;
    finished.push_back(std::this_thread::get_id());
    ended.notify_all();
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

ConnectionThreads::ConnectionThreads(size_t maxThreads, Clock::duration idleTime, std::function<void()> atThreadEnd)
    : state_(std::make_shared<State>(maxThreads, idleTime, std::move(atThreadEnd))) {}

ConnectionThreads::~ConnectionThreads() { stop(Clock::now()); }

bool ConnectionThreads::run(std::function<void()> job) {
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.lock);
  if (s.stopping) return false;
  if (!s.finished.empty()) s.joinFinished(g);
  if (s.idle > s.jobs.size()) {
    s.jobs.push_back(std::move(job));
    // Woken after the unlock, the thread does not wait again for the lock.
    g.unlock();
    s.work.notify_one();
    return true;
  }
  if (s.threads >= s.maxThreads) return false;
  std::thread t([state = state_, job = std::move(job)]() mutable { state->body(std::move(job)); });
  const std::thread::id id = t.get_id();
  s.handles.emplace(id, std::move(t));
  ++s.threads;
  ++s.busy;
  return true;
}

void ConnectionThreads::stop(Clock::time_point deadline) {
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.lock);
  s.stopping = true;
  s.work.notify_all();
  // Idle threads end at once; busy ones get until the deadline.
  s.ended.wait_until(g, deadline, [&] { return s.threads == 0; });
  s.ended.wait(g, [&] { return s.threads == s.busy; });
  s.joinFinished(g);
  // Still busy after the deadline: they end by themselves, holding the state.
  for (auto& [id, t] : s.handles) t.detach();
  s.handles.clear();
}

size_t ConnectionThreads::threadCount() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->threads;
}

size_t ConnectionThreads::idleCount() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->idle;
}

}  // namespace asx
