#include "radiusgw/RadiusReplyTimer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace asx {

RadiusReplyTimer::RadiusReplyTimer(std::shared_ptr<const LogDispatcher> log, size_t maxPending)
    : log_(std::move(log)), maxPending_(maxPending), thread_([this] { run(); }) {}

RadiusReplyTimer::~RadiusReplyTimer() {
  std::multimap<Clock::time_point, Reply> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  dropped.swap(waiting_);  // the thread has ended: nothing else touches it
  for (auto& [due, reply] : dropped)
    if (reply.done) reply.done({});
}

bool RadiusReplyTimer::schedule(Clock::time_point due, Reply reply) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stop_ || waiting_.size() >= maxPending_) return false;
    waiting_.emplace(due, std::move(reply));
  }
  wake_.notify_one();
  return true;
}

size_t RadiusReplyTimer::pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_.size();
}

void RadiusReplyTimer::run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    if (waiting_.empty()) {
      wake_.wait(guard);
      continue;
    }
    const auto first = waiting_.begin();
    if (first->first > Clock::now()) {
      wake_.wait_until(guard, first->first);
      continue;
    }
    Reply reply = std::move(first->second);
    waiting_.erase(first);
    guard.unlock();
    send(reply);
    guard.lock();
  }
}

void RadiusReplyTimer::send(Reply& reply) const {
  // Recorded before it leaves: a retransmission sent as soon as it arrives must find it.
  if (reply.done) reply.done(reply.octets);
  if (::sendto(reply.socket->get(), reply.octets.data(), reply.octets.size(), 0,
               reinterpret_cast<const sockaddr*>(&reply.client), sizeof reply.client) < 0)
    ASX_LOG(*log_, 1, fmt::format("Held-back answer to {} not sent: sendto: {}", TcpSocket::endpointText(reply.client),
                                  std::strerror(errno)));
}

}  // namespace asx
