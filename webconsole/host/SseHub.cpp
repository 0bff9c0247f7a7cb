/*
 * Passes messages from pushing threads to event streams through one bounded queue per subscriber.
 * open() registers a subscriber and hands the HTTP library two callbacks: serve(), called
 * repeatedly to drain the queue, and close(), called on release. The hub's lock guards the list
 * and each subscriber's lock its queue and flags. Where both are held, the hub's is taken first;
 * keep that order, or pushes can deadlock.
 */
#include "webconsole/host/SseHub.h"

#include <algorithm>

#include "webconsole/host/HostStream.h"

namespace asx {

void SseSubscriber::write(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (gone_ || ending_) return;
    queue_.push_back("data: " + message + "\n\n");
    // Counts the framed text, prefix and line feeds included; each removal must subtract the same
    // size.
    queuedBytes_ += queue_.back().size();
    // The newest message stays even when it alone is over the byte bound.
    while (queue_.size() > 1 && (queue_.size() > kMaxQueued || queuedBytes_ > kMaxQueuedBytes)) {
      queuedBytes_ -= queue_.front().size();
      queue_.pop_front();
    }
  }
  wake_.notify_one();
}

bool SseSubscriber::gone() const {
  std::lock_guard<std::mutex> lock(lock_);
  return gone_;
}

size_t SseHub::countLocked(const std::string& owner) const {
  return static_cast<size_t>(
      std::count_if(subscribers_.begin(), subscribers_.end(), [&](const auto& s) { return s->owner() == owner; }));
}

// The bounds are checked and the subscriber added under one lock, so two simultaneous calls can't
// both take the last place. The callbacks keep the subscriber alive but hold the hub as a bare
// pointer, so the hub must outlive the response.
std::shared_ptr<SseSubscriber> SseHub::open(httplib::Response& res, const std::string& owner) {
  auto s = std::make_shared<SseSubscriber>(owner);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopped_ || subscribers_.size() >= maxStreams_ || countLocked(owner) >= maxPerOwner_) return nullptr;
    subscribers_.push_back(s);
  }
  HostStream::markCurrentStreaming();
  res.set_chunked_content_provider(
      "text/event-stream", [this, s](size_t, httplib::DataSink& sink) { return serve(s, sink); },
      [this, s](bool) { close(s); });
  return s;
}

bool SseHub::serve(const std::shared_ptr<SseSubscriber>& s, httplib::DataSink& sink) {
  std::deque<std::string> out;
  bool ending = false;
  {
    std::unique_lock<std::mutex> lock(s->lock_);
    // A quiet second at most, so that a client that has gone is noticed.
    s->wake_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return !s->queue_.empty() || s->gone_ || s->ending_; });
    // Messages still queued are dropped here, which is how stop() differs from endOwner().
    if (s->gone_) return false;
    // Taking the whole queue lets the slow socket writes below run without the lock, so write()
    // never waits for a client.
    out.swap(s->queue_);
    s->queuedBytes_ = 0;
    // Read under the same lock as the swap: write() refuses messages once ending_ is set, so when
    // this is true, out holds the last ones.
    ending = s->ending_;
  }
  // After a quiet second out is empty, and this test alone finds out whether the client is still
  // there.
  if (!sink.is_writable()) return false;
  for (const auto& m : out) {
    if (!sink.write(m.data(), m.size())) return false;
  }
  if (ending) sink.done();  // the stream's regular end, after its last message
  return true;
}

void SseHub::close(const std::shared_ptr<SseSubscriber>& s) {
  {
    std::lock_guard<std::mutex> lock(s->lock_);
    s->gone_ = true;
    s->queue_.clear();
    s->queuedBytes_ = 0;
  }
  s->wake_.notify_all();
  size_t stillOpen = 0;
  ClosedListener listener;
  {
    std::lock_guard<std::mutex> lock(lock_);
    subscribers_.remove(s);
    stillOpen = countLocked(s->owner());
    listener = closed_;
  }
  // Called with no lock held, so the listener may call the hub again, for example push() or
  // openStreams().
  if (listener) listener(s->owner(), stillOpen);
}

void SseHub::pushAll(const std::string& message) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& s : subscribers_) s->write(message);
}

void SseHub::push(const std::string& owner, const std::string& message) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& s : subscribers_) {
    if (s->owner() == owner) s->write(message);
  }
}

// An ended stream stays in the list, and counts towards the bounds, until its close() runs.
void SseHub::endOwner(const std::string& owner) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& s : subscribers_) {
    if (s->owner() != owner) continue;
    {
      std::lock_guard<std::mutex> sl(s->lock_);
      s->ending_ = true;
    }
    s->wake_.notify_all();
  }
}

void SseHub::setClosedListener(ClosedListener listener) {
  std::lock_guard<std::mutex> lock(lock_);
  closed_ = std::move(listener);
}

// Only marks and wakes the streams; it does not wait for them. Each one leaves the list later
// through its own close().
void SseHub::stop() {
  std::list<std::shared_ptr<SseSubscriber>> all;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopped_ = true;
    all = subscribers_;
  }
  for (const auto& s : all) {
    {
      std::lock_guard<std::mutex> lock(s->lock_);
      s->gone_ = true;
    }
    s->wake_.notify_all();
  }
}

size_t SseHub::openStreams() const {
  std::lock_guard<std::mutex> lock(lock_);
  return subscribers_.size();
}

std::vector<std::string> SseHub::owners() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& s : subscribers_) {
    // The linear search keeps the owners in the order of their oldest open stream.
    if (std::find(out.begin(), out.end(), s->owner()) == out.end()) out.push_back(s->owner());
  }
  return out;
}

size_t SseHub::openStreams(const std::string& owner) const {
  std::lock_guard<std::mutex> lock(lock_);
  return countLocked(owner);
}

}  // namespace asx
