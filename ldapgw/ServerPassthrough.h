#pragma once
// The back end of mode 1: every client connection gets its own connection to
// the remote directory, and the client's messages are relayed to it one whole
// message at a time, the directory's answers back unchanged. Three kinds of
// message are the gateway's own business:
//   - a simple bind (unless its DN is in excludeDNs) is verified by the proxy
//     service first; only an accepted one is performed at the directory, with
//     the password the proxy returned (or the client's), under the client's
//     message ID. A refused one never reaches the directory, and a connection
//     that was bound before is set back to anonymous there;
//   - an anonymous bind goes to the directory unchanged: it decides;
//   - StartTLS is served on the client leg; every other ExtendedRequest is
//     refused (protocolError);
//   - while the directory cannot be reached, binds and searches are answered
//     from the bind and search cache (when there is one); every offline bind
//     that cannot be verified gets invalidCredentials.
// Successful binds and successful search answers seen on the way fill the
// cache; a bind whose verification checked a second factor never makes an
// offline bind possible. The client is held to the gateway's rules
// (ClientGuard: deadlines per message, the size limit before a bind, the
// budget of partial messages, the delay before a failed bind's answer).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "common/tls/TcpSocket.h"
#include "ldapgw/ClientGuard.h"
#include "ldapgw/LDAPCache.h"
#include "ldapgw/LDAPRelay.h"
#include "ldapgw/NaxLGWConfig.h"
#include "ldapgw/ServerBase.h"
#include "ldapgw/ServerStandalone.h"

namespace asx {

class ServerPassthrough : public ServerBase, private LDAPRelay::Handler {
 public:
  using ProxyExchange = ServerStandalone::ProxyExchange;
  // Searches of one connection whose answers are collected for the cache at once.
  static constexpr size_t kMaxTrackedSearches = 16;
  // Bytes of entries collected for the searches of one connection together;
  // an answer that would pass it is not cached.
  static constexpr size_t kMaxTrackedSearchBytes = 4 << 20;

  // fd is the accepted client (owned from now on), peer its "address:port",
  // tls whether it came in on the LDAPS port. Without exchange the proxy is
  // asked as by the standalone back end; the cache is the process's one
  // unless cacheMode is 0.
  ServerPassthrough(UniqueFd fd, std::string peer, bool tls, std::shared_ptr<const NaxLGW::Config> config,
                    std::shared_ptr<const LogDispatcher> log, ProxyExchange exchange = {},
                    std::shared_ptr<LDAPCache> cache = LDAPCache::instance(),
                    size_t maxTrackedSearchBytes = kMaxTrackedSearchBytes);

  void wThreadProc() override;
  void requestStop() override;
  void checkDeadline(std::chrono::steady_clock::time_point now) override { guard_.checkDeadline(now); }
  std::optional<int64_t> silentMillis(std::chrono::steady_clock::time_point now) const override {
    return guard_.silentMillis(now);
  }

  // Forgets the failed attempts that the retry budget counts (process-wide).
  static void resetRetryBudget();

 private:
  using Side = LDAPRelay::Side;
  using Verdict = LDAPRelay::Verdict;
  using Answers = std::vector<std::unique_ptr<Asn1Node>>;

  struct PendingBind {
    int32_t messageId = 0;
    std::string dn;
    std::string password;
    bool secondFactor = false;  // the proxy checked a second factor
    bool withCredentials = false;
  };
  struct PendingSearch {
    std::shared_ptr<LDAPCacheObjectSearch> answer;
    uint64_t bindGeneration = 0;
    size_t bytes = 0;
  };

  void onRead(Side from, std::span<const uint8_t> bytes) override;
  Verdict onMessage(Side from, std::span<const uint8_t> message) override;
  bool onFramingError(Side from, const std::exception& e) override;

  void remoteConnect(bool force);
  void noteFailedConnect();
  // Parses and logs one message; dumps it when the log mask asks for it.
  void logMessage(const Asn1Node& root, size_t length, int32_t messageId, int32_t op);
  Verdict handleClientMessage(const Asn1Node& root, size_t length);
  Verdict clientBind(const Asn1Node& root, int32_t messageId);
  Verdict clientSearch(const Asn1Node& root, int32_t messageId);
  // Collects the directory's answer to request for the cache, when the connection may store it.
  void trackSearch(int32_t messageId, LDAPSearchRequest& request);
  void handleRemoteMessage(const Asn1Node& root, size_t length, bool& forward);
  // Answers for the client, or none: relay the bind unchanged.
  std::optional<Answers> handleBindReq(const Asn1Node& message, int32_t messageId);
  // The steps of handleBindReq; bindOnline and bindResult wipe password once done with it.
  // Connected: anonymous binds and those of excluded DNs go to the directory
  // as sent (none); others are verified by the proxy service and, when
  // accepted, performed at the directory (no answers: the directory's comes).
  std::optional<Answers> bindOnline(const Asn1Node& message, int32_t messageId, const std::string& dn,
                                    std::string& password);
  // Offline: the cache's verdict, or none when a reconnect lets the directory decide after all.
  std::optional<LDAPResult> bindOffline(const std::string& dn, const std::string& password);
  // The gateway's own answer of result (invalidCredentials when neither the
  // directory nor the cache can tell).
  Answers bindResult(LDAPResult result, int32_t messageId, std::string& password);
  // A bind's answer, logged.
  Answers bindAnswer(std::unique_ptr<Asn1Node> answer);
  void handleBindResp(const Asn1Node& message, int32_t messageId);
  void remoteBind(const std::string& dn, const std::string& password, int32_t messageId);
  // After a refused bind: the directory must not keep the previous user's session.
  void resetRemoteIdentity(int32_t messageId);
  Answers handleSearch(const LDAPSearchRequest& request, int32_t messageId);
  Answers handleExtReq(const Asn1Node& message, int32_t messageId);
  // Answers a StartTLS request and, when accepted, runs the handshake on the client leg.
  void startTls(const Asn1Node& message, int32_t messageId);
  static bool usedSecondFactor(const SyncClientResponse& reply);
  void answerClient(const Answers& answers);
  void forgetBind();

  UniqueFd fd_;
  const std::string peer_;
  const bool tls_;
  bool clientTls_;  // TLS in effect on the client leg (LDAPS or after StartTLS)
  std::shared_ptr<const NaxLGW::Config> config_;
  std::shared_ptr<const LogDispatcher> log_;
  ProxyExchange exchange_;
  std::shared_ptr<LDAPCache> cache_;
  const size_t maxTrackedSearchBytes_;
  std::optional<IpEndpoint> client_;
  LDAPRelay* relay_ = nullptr;

  bool connectAttempted_ = false;
  // The DN of the connection's last successful bind: the cache's user.
  std::string identity_;
  // Counts bind attempts: an answer that began under an older one is not cached.
  uint64_t bindGeneration_ = 0;
  std::optional<PendingBind> pendingBind_;
  // Message ID of the gateway's own anonymous bind, whose answer the client never asked for.
  std::optional<int32_t> resetBindId_;
  // Whether a bind other than an anonymous one went to the directory on this connection.
  bool remoteAuthenticated_ = false;
  std::map<int32_t, PendingSearch> pendingSearches_;
  // Last: it goes first, so that no cut-off reaches a half-destroyed connection.
  ClientGuard guard_;
};

}  // namespace asx
