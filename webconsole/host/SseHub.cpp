#include "webconsole/host/SseHub.h"

#include <algorithm>

namespace asx {

void SseSubscriber::write(const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (gone_) return;
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back("data: " + message + "\n\n");
  }
  wake_.notify_one();
}

bool SseSubscriber::gone() const {
  std::lock_guard<std::mutex> lock(lock_);
  return gone_;
}

std::shared_ptr<SseSubscriber> SseHub::open(httplib::Response& res) {
  auto s = std::make_shared<SseSubscriber>();
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopped_ || subscribers_.size() >= maxStreams_) return nullptr;
    subscribers_.push_back(s);
  }
  res.set_chunked_content_provider(
      "text/event-stream", [this, s](size_t, httplib::DataSink& sink) { return serve(s, sink); },
      [this, s](bool) { close(s); });
  return s;
}

bool SseHub::serve(const std::shared_ptr<SseSubscriber>& s, httplib::DataSink& sink) {
  std::deque<std::string> out;
  {
    std::unique_lock<std::mutex> lock(s->lock_);
    // A quiet second at most, so that a client that has gone is noticed.
    s->wake_.wait_for(lock, std::chrono::seconds(1), [&] { return !s->queue_.empty() || s->gone_; });
    if (s->gone_) return false;
    out.swap(s->queue_);
  }
  if (!sink.is_writable()) return false;
  for (const auto& m : out) {
    if (!sink.write(m.data(), m.size())) return false;
  }
  return true;
}

void SseHub::close(const std::shared_ptr<SseSubscriber>& s) {
  {
    std::lock_guard<std::mutex> lock(s->lock_);
    s->gone_ = true;
    s->queue_.clear();
  }
  s->wake_.notify_all();
  std::lock_guard<std::mutex> lock(lock_);
  subscribers_.remove(s);
}

void SseHub::pushAll(const std::string& message) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& s : subscribers_) s->write(message);
}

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

}  // namespace asx
