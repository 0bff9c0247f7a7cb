#pragma once
// The local accounting worker (mode 0, accounting port): answers every
// Accounting-Request whose Request Authenticator holds with an
// Accounting-Response, and keeps nothing of it.
#include "radiusgw/RadiusListener.h"

namespace asx {

class RadiusWorkerAcct {
 public:
  explicit RadiusWorkerAcct(RadiusRequest request) : request_(std::move(request)) {}
  // The thread body; never throws.
  void run();

 private:
  void handle();
  RadiusRequest request_;
};

}  // namespace asx
