#pragma once
// One worker's use of the listener's duplicate cache: a request is registered
// before any work, a retransmission of it is answered from the cache (or not
// at all while the first copy is still being handled), the answer sent is
// recorded, and a request that got no answer is forgotten so that a later
// copy is handled anew. Without a cache in the request everything is new.
#include <functional>
#include <span>
#include <string>

#include "radiusgw/RadiusListener.h"
#include "radiusgw/RadiusPacket.h"

namespace asx {

class RadiusDuplicateGuard {
 public:
  RadiusDuplicateGuard() = default;
  ~RadiusDuplicateGuard() { end(); }
  RadiusDuplicateGuard(const RadiusDuplicateGuard&) = delete;
  RadiusDuplicateGuard& operator=(const RadiusDuplicateGuard&) = delete;

  // True: a copy of a request seen lately, dealt with here (the earlier
  // answer sent again, or nothing while the first copy is handled); the
  // caller does no more. False: a new request, now registered.
  bool retransmission(const RadiusRequest& request, const NaxRadius::RadiusPacket& packet, const std::string& client);
  // Records the octets sent as the answer to the registered request.
  void answered(std::span<const uint8_t> answer);
  // Leaves the registered request to whoever sends its answer later (a
  // held-back reject): the function returned records the octets it is given,
  // or forgets the request when given none. Until then a retransmission is
  // not answered. The guard itself then forgets nothing.
  std::function<void(std::span<const uint8_t> sent)> handOver();
  // Forgets the registered request unless it was answered. Called by the
  // destructor too; a second call does nothing.
  void end();

 private:
  std::shared_ptr<NaxRadiusGateway::RadiusDuplicateCache> cache_;
  NaxRadiusGateway::RadiusDuplicateCache::Key key_{};
  bool answered_ = false;
};

}  // namespace asx
