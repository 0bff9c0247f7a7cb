#include "radiusgw/RadiusWorkerAcctPTDirect.h"

namespace asx {

void RadiusWorkerAcctPTDirect::run() {
  RadiusRelay::relayDirect(request_, request_.config->modePTPortAcct, "RadiusWorkerAcctPTDirect started for client ",
                           "RadiusWorkerAcctPTDirect done for client ", receiveTimeout);
}

}  // namespace asx
