#pragma once
// The accounting relay (modes 1 and 2, accounting port): every datagram
// that parses as RADIUS goes unchanged to modePTHost:modePTPortAcct, and the
// upstream server's answer unchanged back.
// No answer within the receive time-out: none to the client either.
#include <chrono>

#include "radiusgw/RadiusListener.h"
#include "radiusgw/RadiusRelay.h"

namespace asx {

class RadiusWorkerAcctPTDirect {
 public:
  explicit RadiusWorkerAcctPTDirect(RadiusRequest request) : request_(std::move(request)) {}
  // The thread body; never throws.
  void run();

  std::chrono::milliseconds receiveTimeout = RadiusRelay::kReceiveTimeout;

 private:
  RadiusRequest request_;
};

}  // namespace asx
