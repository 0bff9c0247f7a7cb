#pragma once
// A first-in first-out queue between threads whose take waits until a
// deadline. Closing it wakes every taker; a closed queue takes no more items
// but hands out those it holds. It holds at most capacity items.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace asx::webconsole {

template <class T>
class BlockingQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is closed or full.
  bool put(T item) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // The next item; none when the deadline passed or the queue was closed
  // with nothing in it.
  std::optional<T> take(Clock::time_point deadline) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_until(g, deadline, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close() {
    {
      std::lock_guard<std::mutex> g(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by m_
  bool closed_ = false;  // guarded by m_
};

}  // namespace asx::webconsole
