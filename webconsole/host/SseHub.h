#pragma once
// The open event streams ("/sse") of the web host. Each stream belongs to the
// management session that opened it (its owner) and is served on one pool
// thread that sends what is pushed to it, in the order pushed; pushing never
// waits for a client. At most maxStreams are open, at most maxPerOwner of one
// session; a slow client's queue is bounded in messages and bytes, its oldest
// messages are dropped first.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace asx {

class SseHub;

class SseSubscriber {
 public:
  static constexpr size_t kMaxQueued = 256;
  static constexpr size_t kMaxQueuedBytes = 4u << 20;

  explicit SseSubscriber(std::string owner) : owner_(std::move(owner)) {}

  // The writer of this client (sseSubscriberWriter): queues "data: " + message
  // + two line feeds; does nothing once the client has gone or the stream ends.
  void write(const std::string& message);
  bool gone() const;
  const std::string& owner() const { return owner_; }

 private:
  friend class SseHub;
  const std::string owner_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  bool gone_ = false;
  bool ending_ = false;  // ends once the queue is sent
};

class SseHub {
 public:
  // Told, on the stream's thread, that a stream of owner has closed and how
  // many of owner's streams are still open.
  using ClosedListener = std::function<void(const std::string& owner, size_t stillOpen)>;

  explicit SseHub(size_t maxStreams, size_t maxPerOwner = SIZE_MAX)
      : maxStreams_(maxStreams), maxPerOwner_(maxPerOwner) {}

  // Starts owner's stream on res: "text/event-stream", headers sent at once,
  // then the pushed messages until the client goes, the stream is ended or
  // the hub stops. Null when a bound of open streams is reached (the caller
  // answers 503).
  std::shared_ptr<SseSubscriber> open(httplib::Response& res, const std::string& owner = "");
  // Sends message to every open stream.
  void pushAll(const std::string& message);
  // Sends message to owner's open streams only.
  void push(const std::string& owner, const std::string& message);
  // Ends owner's streams once what is queued for them has been sent.
  void endOwner(const std::string& owner);
  // Set before the first stream opens.
  void setClosedListener(ClosedListener listener);
  // Ends every stream and refuses new ones.
  void stop();
  size_t openStreams() const;
  size_t openStreams(const std::string& owner) const;
  // The owners of the open streams, each once.
  std::vector<std::string> owners() const;

 private:
  void close(const std::shared_ptr<SseSubscriber>& s);
  // The stream's loop, on its pool thread: false ends the stream.
  bool serve(const std::shared_ptr<SseSubscriber>& s, httplib::DataSink& sink);
  size_t countLocked(const std::string& owner) const;

  size_t maxStreams_;
  size_t maxPerOwner_;
  mutable std::mutex lock_;
  std::list<std::shared_ptr<SseSubscriber>> subscribers_;
  bool stopped_ = false;
  ClosedListener closed_;
};

}  // namespace asx
