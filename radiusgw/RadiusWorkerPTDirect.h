#pragma once
// The direct authentication relay (mode 2, authentication port): every
// datagram that parses as RADIUS goes unchanged to modePTHost:modePTPort, and
// the upstream server's answer unchanged back; the decision is the upstream's.
// No answer within the receive time-out: none to the client either.
#include <chrono>

#include "radiusgw/RadiusListener.h"
#include "radiusgw/RadiusRelay.h"

namespace asx {

class RadiusWorkerPTDirect {
 public:
  explicit RadiusWorkerPTDirect(RadiusRequest request) : request_(std::move(request)) {}
  // The thread body; never throws.
  void run();

  std::chrono::milliseconds receiveTimeout = RadiusRelay::kReceiveTimeout;

 private:
  RadiusRequest request_;
};

}  // namespace asx
