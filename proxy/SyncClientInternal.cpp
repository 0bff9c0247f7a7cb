#include "proxy/SyncClientInternal.h"

#include "common/token/DynToken.h"
#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"
#include "proxy/service/APX.h"
#include "proxy/request/APXWorker.h"

namespace asx {

int32_t SyncClientInternal::sendSyncPacketInternal(const LogDispatcher& log, const SyncClientUserData& request,
                                                   SyncClientResponse& response, bool dumpReply,
                                                   const std::optional<IpEndpoint>& client,
                                                   const std::string& messageId, APX* service) {
  using PT = ProxyResponseToken;
  response = SyncClientResponse();
  const std::string workstation = SyncClient::workstationName(log, client);
  ASX_LOG(log, 7, "Sending SyncPacket to internal Ambrel Proxy");
  try {
    APX* apx = service ? service : APX::current();
    if (!apx) throw Error("The proxy service is not running in this process");
    const DynToken outer = SyncClient::buildRequestToken(request, workstation, messageId);

    DynToken reply;
    APXWorker worker(*apx);
    // Read below only through readReply, unless it is dumped.
    worker.run(&outer, &reply, workstation,
               dumpReply && log.admits(7) ? APXWorker::ReplyRead::Whole : APXWorker::ReplyRead::OnlyByReadReply);
    if (dumpReply) reply.dump(log, "");

    // The names come along (the gateways build their entries from them); the
    // domain results stay out on this road.
    SyncClientResponse r = SyncClient::readReply(log, reply, true);
    r.domains.clear();
    ASX_LOG(log, 7, "Sync done");
    response = std::move(r);
    return 0;
  } catch (const std::exception& e) {
    ASX_LOG(log, 1, std::string("Sync failed: ") + e.what());
    response = SyncClientResponse();
    response.status = PT::kErrorCommunication;
    return 1;
  }
}

}  // namespace asx
