#pragma once
// Items handed from the thread that makes them to one worker thread that
// works on them, in batches through a bounded queue: making the next items
// and working on the last ones run at once.
//
//   HandOff<UMUser> h([&] { rows.clear(); }, [&](UMUser&& u) { rows.add(std::move(u)); });
//   h.restart();
//   connection.searchEach(..., [&](const LDAPEntry& e) { h.add(userOf(e)); });
//   h.finish();  // every item worked on; the worker's failure thrown here
//
// restart and work run on the worker only, one call at a time, in the order
// of the maker's calls, all before finish() returns. At most kBatches
// batches of kBatchSize items wait at once: a maker faster than the worker
// waits for room.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace asx::webconsole {

template <class Item>
class HandOff {
 public:
  static constexpr size_t kBatchSize = 128;
  static constexpr size_t kBatches = 8;

  HandOff(std::function<void()> restart, std::function<void(Item&&)> work)
      : restart_(std::move(restart)), work_(std::move(work)) {
    filling_.items.reserve(kBatchSize);
    worker_ = std::thread([this] { run(); });
  }
  // Stops the worker; items not yet worked on are dropped.
  ~HandOff() { stop(true); }
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // On the making thread. The worker runs restart before the items that follow.
  void restart() {
    if (!filling_.items.empty() || filling_.restart) hand();
    filling_.restart = true;
  }
  // Throws what work threw, once it failed.
  void add(Item&& item) {
    filling_.items.push_back(std::move(item));
    if (filling_.items.size() >= kBatchSize) hand();
  }
  // Waits until every item was worked on; throws what work or restart threw.
  void finish() {
    if (!filling_.items.empty() || filling_.restart) hand();
    stop(false);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Batch {
    bool restart = false;  // restart runs before these items
    std::vector<Item> items;
  };

  // Queues filling_ (waiting for room) and starts a new one.
  void hand() {
    {
      std::unique_lock<std::mutex> g(lock_);
      room_.wait(g, [&] { return queue_.size() < kBatches || failure_; });
      if (failure_) std::rethrow_exception(failure_);
      queue_.push_back(std::move(filling_));
    }
    ready_.notify_one();
    filling_ = Batch();
    filling_.items.reserve(kBatchSize);
  }
  // Closes the queue (emptied with drop) and waits for the worker.
  void stop(bool drop) {
    {
      std::lock_guard<std::mutex> g(lock_);
      closed_ = true;
      if (drop) queue_.clear();
    }
    ready_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  void run() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock<std::mutex> g(lock_);
        ready_.wait(g, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      try {
        if (batch.restart) restart_();
        for (Item& item : batch.items) work_(std::move(item));
      } catch (...) {
        {
          std::lock_guard<std::mutex> g(lock_);
          failure_ = std::current_exception();
        }
        room_.notify_all();
        return;
      }
    }
  }

  const std::function<void()> restart_;
  const std::function<void(Item&&)> work_;
  Batch filling_;  // the maker's own
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<Batch> queue_;
  bool closed_ = false;  // nothing more will come
  std::exception_ptr failure_;
  std::thread worker_;
};

}  // namespace asx::webconsole
