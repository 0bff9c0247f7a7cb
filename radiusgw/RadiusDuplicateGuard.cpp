/*
 * Wraps one request's passage through the listener's duplicate cache. The key is made of the
 * client address, the packet identifier and the authenticator. A set cache_ means this guard still
 * owes the cache an outcome for key_; the other methods test it first, so they do nothing for a
 * copy or a request without a cache.
 */
#include "radiusgw/RadiusDuplicateGuard.h"

#include <sys/socket.h>

#include <vector>

namespace asx {

using Dup = NaxRadiusGateway::RadiusDuplicateCache;

bool RadiusDuplicateGuard::retransmission(const RadiusRequest& request, const NaxRadius::RadiusPacket& packet,
                                          const std::string& client) {
  if (!request.duplicates) return false;
  const LogDispatcher& log = *request.log;
  const Dup::Key key = Dup::keyOf(request.client, packet.identifier(), packet.authenticator());
  std::vector<uint8_t> earlier;
  switch (request.duplicates->begin(key, earlier)) {
    case Dup::Seen::New:
      cache_ = request.duplicates;
      key_ = key;
      answered_ = false;
      return false;
    case Dup::Seen::InProgress:
      ASX_LOG(log, 7, "Retransmission from " + client + " while the first copy is handled: not answered");
      return true;
    case Dup::Seen::Answered:
      ASX_LOG(log, 7, "Retransmission from " + client + ": the earlier answer is sent again");
      ::sendto(request.socket->get(), earlier.data(), earlier.size(), 0,
               reinterpret_cast<const sockaddr*>(&request.client), sizeof request.client);
      return true;
  }
  return true;
}

void RadiusDuplicateGuard::answered(std::span<const uint8_t> answer) {
  if (!cache_) return;
  answered_ = true;
  // cache_ stays set here, so it is answered_ that keeps end() from dropping the stored answer.
  cache_->finish(key_, std::vector<uint8_t>(answer.begin(), answer.end()));
}

std::function<void(std::span<const uint8_t>)> RadiusDuplicateGuard::handOver() {
  // Emptying cache_ passes the duty on: a later end() or answered() on this guard finds nothing to
  // do.
  std::shared_ptr<NaxRadiusGateway::RadiusDuplicateCache> cache = std::move(cache_);
  cache_.reset();
  if (!cache) return [](std::span<const uint8_t>) {};
  // Holds its own share of the cache and a copy of the key, so it still works once the guard is
  // gone.
  return [cache, key = key_](std::span<const uint8_t> sent) {
    if (sent.empty()) cache->forget(key);
    else cache->finish(key, std::vector<uint8_t>(sent.begin(), sent.end()));
  };
}

void RadiusDuplicateGuard::end() {
  if (cache_ && !answered_) cache_->forget(key_);
  cache_.reset();
}

}  // namespace asx
