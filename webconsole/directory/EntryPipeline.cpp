/*
 * The reading thread fills a batch without locking and takes the lock only to queue it; one worker
 * pops batches in order and runs the callbacks outside the lock. A callback's exception ends the
 * worker and is rethrown on the reading thread by a later hand() or by finish().
 */
#include "webconsole/directory/EntryPipeline.h"

namespace asx::webconsole {

EntryPipeline::EntryPipeline(std::function<void()> restart, std::function<void(const LDAPEntry&)> work)
    : restart_(std::move(restart)), work_(std::move(work)) {
  filling_.entries.reserve(kBatchSize);
  worker_ = std::thread([this] { run(); });
}

EntryPipeline::~EntryPipeline() { stop(true); }

void EntryPipeline::stop(bool drop) {
  {
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
    if (drop) queue_.clear();
  }
  ready_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void EntryPipeline::restart() {
  if (!filling_.entries.empty() || filling_.restart) hand(std::move(filling_));
  filling_ = Batch();
  filling_.restart = true;
  filling_.entries.reserve(kBatchSize);
}

void EntryPipeline::add(const LDAPEntry& entry) {
  filling_.entries.push_back(entry);
  if (filling_.entries.size() < kBatchSize) return;
  hand(std::move(filling_));
  filling_ = Batch();
  filling_.entries.reserve(kBatchSize);
}

void EntryPipeline::hand(Batch&& batch) {
  {
    std::unique_lock<std::mutex> g(lock_);
    // A failed worker pops nothing more, so without failure_ here a full queue would block the
    // reader forever.
    room_.wait(g, [&] { return queue_.size() < kBatches || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    queue_.push_back(std::move(batch));
  }
  ready_.notify_one();
}

void EntryPipeline::finish() {
  // After 300 entries, add() has queued two batches of 128 and the last 44 go out here.
  if (!filling_.entries.empty() || filling_.restart) hand(std::move(filling_));
  filling_ = Batch();
  stop(false);
  // The worker has been joined, so failure_ needs no lock.
  if (failure_) std::rethrow_exception(failure_);
}

void EntryPipeline::run() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock<std::mutex> g(lock_);
      ready_.wait(g, [&] { return !queue_.empty() || closed_; });
      // Closed but not empty: the remaining batches are still worked on.
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.notify_one();
    try {
      if (batch.restart) restart_();
      for (const LDAPEntry& e : batch.entries) work_(e);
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

}  // namespace asx::webconsole
