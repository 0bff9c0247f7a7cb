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
  using MT = SyncMessageToken;
  response = SyncClientResponse();
  const std::string workstation = SyncClient::workstationName(log, client);
  ASX_LOG(log, 7, "Sending SyncPacket to internal Ambrel Proxy");
  try {
    APX* apx = service ? service : APX::current();
    if (!apx) throw Error("The proxy service is not running in this process");
    // The pieces go to the worker as they are: nothing on this road needs
    // them encoded, unless a dump shows them.
    APXWorker::Exchange x;
    x.user = SyncClient::buildUserToken(request, workstation);
    x.message = SyncClient::buildRequestFrame(messageId);
    // A user token too big for its element fails as it does encoded.
    if (x.user.encodedSize() > DynToken::kMaxElementData) x.message.setDynToken(MT::eSyncUserToken, x.user);
    x.withNested = dumpReply && log.admits(7);
    APXWorker worker(*apx);
    worker.run(x, workstation);
    if (dumpReply) x.message.dump(log, "");
    // A request that ended without a reply fails as an empty encoded reply does.
    if (!x.replied) SyncClient::readReply(log, x.message, true);

    // The names come along (the gateways build their entries from them); the
    // domain results stay out on this road.
    SyncClientResponse r = SyncClient::readReplyParts(log, x.user, x.verdict, x.domains, true);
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
