#pragma once
// The in-process twin of SyncClient for the gateways hosted in Quorin: the
// same request, served by the request worker on the caller's thread, turned
// into the same SyncClientResponse. No events are possible on this road.
#include <optional>
#include <string>

#include "common/log/Log.h"
#include "common/token/SyncClient.h"

namespace asx {

class APX;

class SyncClientInternal {
 public:
  // 0 when the worker produced a reply; 1 otherwise, and then response holds
  // only status 20. Uses APX::current() when service is null.
  static int32_t sendSyncPacketInternal(const LogDispatcher& log, const SyncClientUserData& request,
                                        SyncClientResponse& response, bool dumpReply,
                                        const std::optional<IpEndpoint>& client, const std::string& messageId,
                                        APX* service = nullptr);
};

}  // namespace asx
