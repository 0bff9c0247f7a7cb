#pragma once
// The open event streams ("/sse") of the web host. Each stream is served on
// one pool thread that sends what is pushed to it; pushing never waits for a
// client. At most maxStreams are open; a slow client's queue is bounded, its
// oldest messages are dropped first.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace asx {

class SseHub;

class SseSubscriber {
 public:
  static constexpr size_t kMaxQueued = 256;

  // The writer of this client (sseSubscriberWriter): queues "data: " + message
  // + two line feeds; does nothing once the client has gone.
  void write(const std::string& message);
  bool gone() const;

 private:
  friend class SseHub;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool gone_ = false;
};

class SseHub {
 public:
  explicit SseHub(size_t maxStreams) : maxStreams_(maxStreams) {}

  // Starts the stream on res: "text/event-stream", headers sent at once, then
  // the pushed messages until the client goes or the hub stops. Null when the
  // bound of open streams is reached (the caller answers 503).
  std::shared_ptr<SseSubscriber> open(httplib::Response& res);
  // Sends message to every open stream.
  void pushAll(const std::string& message);
  // Ends every stream and refuses new ones.
  void stop();
  size_t openStreams() const;

 private:
  void close(const std::shared_ptr<SseSubscriber>& s);
  // The stream's loop, on its pool thread: false ends the stream.
  bool serve(const std::shared_ptr<SseSubscriber>& s, httplib::DataSink& sink);

  size_t maxStreams_;
  mutable std::mutex lock_;
  std::list<std::shared_ptr<SseSubscriber>> subscribers_;
  bool stopped_ = false;
};

}  // namespace asx
