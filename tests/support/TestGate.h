#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace asx::test {

// Holds the threads that pass it while it is closed, so a test can see how
// many are inside at once and let them go when it chooses. Waits end after
// `patience` so a broken pool fails the test instead of hanging it.
class TestGate {
 public:
  explicit TestGate(bool open, std::chrono::seconds patience = std::chrono::seconds(30))
      : open_(open), patience_(patience) {}

  void pass() {
    std::unique_lock<std::mutex> l(m_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --inside_;
  }
  // True once at least n threads are held inside.
  bool waitInside(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, patience_, [&] { return inside_ >= n; });
  }
  void set(bool open) {
    std::lock_guard<std::mutex> l(m_);
    open_ = open;
    cv_.notify_all();
  }
  void release() { set(true); }
  int most() {
    std::lock_guard<std::mutex> l(m_);
    return most_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_;
  int inside_ = 0;
  int most_ = 0;
  std::chrono::seconds patience_;
};

}  // namespace asx::test
