#pragma once
// The back end of mode 0: the gateway is a directory of its own. A simple
// bind is verified by the proxy service; an accepted user's reply becomes a
// small directory (the user, the user's groups, the containers above them)
// that later searches on the connection are answered from. A configured
// system user binds with a fixed password and may then search for any user,
// whose data is fetched from the proxy without a password. One object per
// connection, used on the connection's thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "common/token/SyncClient.h"
#include "ldapgw/LDAPBackEnd.h"
#include "ldapgw/LDAPSearchResult.h"
#include "ldapgw/LDAPTree.h"
#include "ldapgw/NaxLGWConfig.h"

namespace asx {

class LDAPSearchRequest;

class ServerStandalone : public LDAPBackEnd {
 public:
  // One exchange with the proxy service; returns the exchange's return code
  // (0 when a reply was read) like SyncClient::sendSyncPacket.
  using ProxyExchange = std::function<int32_t(const SyncClientUserData& request, SyncClientResponse& response,
                                              bool dumpTokens, const std::optional<IpEndpoint>& client)>;

  // peer is the client's "address:port". Without exchange, the proxy is asked
  // through the token protocol (syncProxy1 set) or in process (empty).
  ServerStandalone(std::shared_ptr<const NaxLGW::Config> config, std::shared_ptr<const LogDispatcher> log,
                   const std::string& peer, ProxyExchange exchange = {});

  std::vector<std::unique_ptr<Asn1Node>> handleOp(const Asn1Node& message, bool tlsInEffect, bool& startTls) override;

  bool anonymous() const { return anonymous_; }
  bool systemUserMode() const { return systemUserMode_; }
  // The directory of the connection (built from the last accepted bind's reply, first).
  const LDAPTree& directory() {
    ensureDirectory();
    return tree_;
  }
  // Builds the directory of an accepted bind after its answer has gone.
  void answered() override { ensureDirectory(); }

  // Verifies the simple bind of dn (user: the value of its first part) at the
  // proxy service through exchange (or askProxy without one): success, or 49
  // with the text of the failure. A DN (a name holding "=") must be the
  // user's own DN as the proxy returns it; a bare user name is enough by
  // itself. reply receives the proxy's answer.
  static LDAPResult verifyAtProxy(const ProxyExchange& exchange, const NaxLGW::Config& config,
                                  const LogDispatcher& log, const std::optional<IpEndpoint>& client,
                                  const std::string& dn, const std::string& password, SyncClientResponse& reply);
  // The attributes of the user's entry from the variables of a reply: the
  // proxy's internal values and empty ones left out, "__GROUPDN__" kept for
  // memberOf, and a cn added when neither the variables nor the DN give one.
  static std::vector<std::string> userAttributes(const std::vector<std::string>& variables, const std::string& userDN,
                                                 const SyncClientUserData& user);
  // The client's end point from its "address:port" text.
  static std::optional<IpEndpoint> clientEndpoint(const std::string& peer);
  // The exchange used without an injected one.
  static int32_t askProxy(const NaxLGW::Config& config, const LogDispatcher& log, const SyncClientUserData& request,
                          SyncClientResponse& response, bool dumpTokens, const std::optional<IpEndpoint>& client);
  // The answer to an ExtendedRequest, also of the LDIF back end: StartTLS is
  // accepted (startTls set) unless TLS is in effect already; any other
  // request is refused.
  // The requests that a back end answering from a local directory serves itself.
  struct DirectoryHandlers {
    std::function<std::unique_ptr<Asn1Node>(const Asn1Node&, int32_t)> bind;
    std::function<std::vector<std::unique_ptr<Asn1Node>>(LDAPSearchRequest&, int32_t)> search;
    std::function<LDAPResult(const std::string& dn, const std::string& attribute, const std::string& value)> compare;
  };
  // What handleOp does for every back end that answers from a local
  // directory: the dump and length line, then bind, search, compare and
  // extended requests to the handlers. Every request gets an answer: Modify,
  // Add, Delete and ModifyDN unwillingToPerform (the directory cannot
  // change), a request with a critical control unavailableCriticalExtension
  // (no control is supported), one that cannot be read protocolError.
  // Unbind and Abandon get none.
  static std::vector<std::unique_ptr<Asn1Node>> dispatchOp(const NaxLGW::Config& config, const LogDispatcher& log,
                                                           const Asn1Node& message, bool tlsInEffect, bool& startTls,
                                                           const DirectoryHandlers& handlers);
  static std::unique_ptr<Asn1Node> handleExtReq(const LogDispatcher& log, const Asn1Node& message, int32_t messageId,
                                                bool tlsInEffect, bool& startTls);

 private:
  static std::vector<std::unique_ptr<Asn1Node>> dispatchRequest(const LogDispatcher& log, const Asn1Node& message,
                                                                int32_t messageId, int32_t op, bool tlsInEffect,
                                                                bool& startTls, const DirectoryHandlers& handlers);
  std::unique_ptr<Asn1Node> handleBind(const Asn1Node& message, int32_t messageId);
  LDAPResult bindUser(const std::string& dn, const std::string& password);
  std::vector<std::unique_ptr<Asn1Node>> handleSearch(LDAPSearchRequest& request, int32_t messageId);
  std::optional<LDAPResult> fetchUserForSystemUser(const std::string& user);
  int32_t exchange(const SyncClientUserData& request);
  // Replaces the directory by one built from the last reply.
  void getLDAPTreeFromSyncResponse();
  // Builds the directory when an accepted bind left it to be built.
  void ensureDirectory();
  void clearDirectory();

  std::shared_ptr<const NaxLGW::Config> config_;
  std::shared_ptr<const LogDispatcher> log_;
  std::optional<IpEndpoint> client_;
  ProxyExchange exchange_;
  LDAPTree tree_;
  // An accepted bind's directory is still to be built from lastReply_: the
  // bind is answered first (see answered()).
  bool directoryPending_ = false;
  bool anonymous_ = false;
  bool systemUserMode_ = false;
  std::optional<SyncClientResponse> lastReply_;
  std::string lastLookedUpUser_;
};

}  // namespace asx
