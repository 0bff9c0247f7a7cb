#include "proxy/SyncClientInternal.h"

#include <arpa/inet.h>

#include "common/DynToken.h"
#include "common/DynTokenTables.h"
#include "common/Error.h"
#include "proxy/APX.h"
#include "proxy/APXWorker.h"

namespace asx {

int32_t SyncClientInternal::sendSyncPacketInternal(const LogDispatcher& log, const SyncClientUserData& request,
                                                   SyncClientResponse& response, bool dumpReply,
                                                   const std::optional<IpEndpoint>& client,
                                                   const std::string& messageId, APX* service) {
  using MT = SyncMessageToken;
  using UT = SyncUserToken;
  using PT = ProxyResponseToken;
  response = SyncClientResponse();
  std::string workstation = "WebEnroll";
  if (client) {
    try {
      in6_addr probe{};
      if (::inet_pton(AF_INET, client->address.c_str(), &probe) != 1 &&
          ::inet_pton(AF_INET6, client->address.c_str(), &probe) != 1)
        throw ArgumentError("The client end point is not an IP end point: '" + client->address + "'");
      workstation = client->address;
    } catch (const std::exception& e) {
      ASX_LOG_EXC(log, e, "");
    }
  }
  ASX_LOG(log, 7, "Sending SyncPacket to internal Ambrel Proxy");
  try {
    APX* apx = service ? service : APX::current();
    if (!apx) throw Error("The proxy service is not running in this process");
    DynToken user(UT::tokenID);
    user.setUInt(UT::SyncType, UT::kUserSync | UT::kReturnLogonData);
    user.setString(UT::eUser, request.user);
    user.setString(UT::ePassword, request.password);
    user.setString(UT::eNewPassword, request.newPassword);
    user.setString(UT::eWorkstation, workstation);
    user.setStringArray(UT::eSyncAttributes, request.syncAttributes);
    user.setString(UT::eOTPEnrollmentData, request.otpEnrollmentData);
    DynToken outer(MT::tokenID);
    outer.setString(MT::eBuildDate, std::string());
    outer.setUInt(MT::eClientType, MT::kClientWorkstation);
    outer.setString(MT::eVersion, std::string("1.2.3.4"));
    outer.setUInt(MT::eTTL, 30000);
    outer.setString(MT::eSyncMessageID, messageId.empty() ? SyncClient::newGuid() : messageId);
    outer.setDynToken(MT::eSyncUserToken, user);

    DynToken reply;
    APXWorker worker(*apx);
    worker.run(&outer, &reply, workstation);
    if (dumpReply) reply.dump(log, "");

    const DynToken ru = reply.getDynToken(MT::eSyncUserToken);
    SyncClientResponse r;
    SyncClientUserData data;
    data.syncAttributes = ru.getStringArray(UT::eSyncAttributes, true);
    ASX_LOG(log, 7, "Read token");
    data.returnedUser = ru.getString(UT::eUser, true);
    data.returnedPassword = ru.getString(UT::ePassword, true);
    data.groups = ru.getStringArray(UT::eGroups, true);
    data.givenName = ru.getString(UT::eGivenName, true);
    data.surname = ru.getString(UT::eSurname, true);
    r.userData = std::move(data);
    const DynToken verdict = reply.getDynToken(MT::eProxyResponseToken);
    r.status = verdict.getUInt(PT::eStatus);
    r.authStatus = verdict.getUInt(PT::eAuthStatus);
    r.authMessage = verdict.getString(PT::eAuthMessage, true);
    r.authPolicyValue = verdict.getUInt(PT::eAuthPolicyValue);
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
