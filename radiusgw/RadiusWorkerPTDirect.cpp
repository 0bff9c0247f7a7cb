#include "radiusgw/RadiusWorkerPTDirect.h"

namespace asx {

void RadiusWorkerPTDirect::run() {
  RadiusRelay::relayDirect(request_, request_.config->modePTPort, "RadiusWorkerPTDirect started for client ",
                           "RadiusWorker done for client ", receiveTimeout);
}

}  // namespace asx
