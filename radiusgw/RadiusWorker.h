#pragma once
// The local Access-Request worker (mode 0, authentication port): one per
// datagram on a thread of its own. PAP logons are verified by the proxy
// service (in the process when syncProxy1 is empty, else over the token
// protocol); EAP conversations (Identity, NAK, EAP-MD5 against the configured
// password, the EAP-MSCHAPv2 challenge, the EAP-TTLS handshake up to the
// client's second flight) follow the listener's state cache.
// Sends at most one answer, through the listener's socket.
//
// Hardening beyond the plain protocol: a Message-Authenticator is verified
// whenever present and required with an EAP-Message (and on every request
// when requireMessageAuthenticator is set); a code other than Access-Request
// is discarded; every answer carries a Message-Authenticator as its first
// attribute; a retransmission is answered from the listener's duplicate cache.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/token/SyncClient.h"
#include "radiusgw/EAPMessage.h"
#include "radiusgw/RadiusDuplicateGuard.h"
#include "radiusgw/RadiusListener.h"
#include "radiusgw/RadiusPacket.h"

namespace asx {

class RadiusWorker {
 public:
  // One verification at the proxy service: the return code and response of
  // SyncClient::sendSyncPacket (or its in-process twin).
  using Verifier = std::function<int32_t(const RadiusRequest& request, const SyncClientUserData& user,
                                         SyncClientResponse& response, bool dump,
                                         const std::optional<IpEndpoint>& client)>;

  // verifier: none for the proxy service the configuration names.
  explicit RadiusWorker(RadiusRequest request, Verifier verifier = {});

  // The thread body: handles the datagram; never throws.
  void run();

  // The reverse of RFC 2865 section 5.2 (padding kept).
  static std::vector<uint8_t> DecodePapPassword(std::span<const uint8_t> hidden,
                                                const NaxRadius::Authenticator& requestAuthenticator,
                                                const std::string& secret);
  // The proxy service the configuration names: in the process when syncProxy1
  // is empty, else the token protocol to syncProxy1:proxyPort.
  static int32_t verifyAtProxy(const RadiusRequest& request, const SyncClientUserData& user,
                               SyncClientResponse& response, bool dump, const std::optional<IpEndpoint>& client);
  // PAP verification at the proxy service: decodes the password, logs "PAP
  // Auth, user " and asks verifier; a failure is logged at level 7 and gives
  // none (the caller rejects). Throws Error without User-Name or User-Password.
  static std::optional<SyncClientResponse> verifyPap(const RadiusRequest& request, const NaxRadius::RadiusPacket& packet,
                                                     const Verifier& verifier);
  // An answer to request: Message-Authenticator first, the attributes, a copy
  // of each of the request's Proxy-States in order, the Response Authenticator.
  static NaxRadius::RadiusPacket answerTo(const NaxRadius::RadiusPacket& request, NaxRadius::RadiusCode code,
                                          const std::vector<NaxRadius::RadiusAttribute>& attributes,
                                          const std::string& secret);
  // Builds the answer to packet (answerTo), logs it, sends it to the
  // request's client and records it in guard. Throws Error when it cannot be sent.
  static void sendAnswer(const RadiusRequest& request, const NaxRadius::RadiusPacket& packet,
                         NaxRadius::RadiusCode code, const std::vector<NaxRadius::RadiusAttribute>& attributes,
                         const std::string& client, RadiusDuplicateGuard& guard);
  // Appends a copy of each Proxy-State of request to answer, in order.
  static void copyProxyStates(const NaxRadius::RadiusPacket& request, NaxRadius::RadiusPacket& answer);
  // The Access-Reject to packet, built and logged now and sent delay later
  // by the listener's reply timer, so that no thread waits for it (without a
  // timer in the request: after waiting here). A retransmission meanwhile
  // gets nothing; one after it gets the reject again.
  static void sendHeldBack(const RadiusRequest& request, const NaxRadius::RadiusPacket& packet,
                           const std::string& client, RadiusDuplicateGuard& guard, std::chrono::milliseconds delay);
  // An attribute's text (User-Name, EAP identity): the NULs at its end cut,
  // UTF-8 kept, any other octet read as Latin-1 (BH::toText); none replaced.
  static std::string attributeText(std::span<const uint8_t> bytes);

  // How long an Access-Reject is held back (slows password guessing).
  std::chrono::milliseconds rejectDelay{500};

 private:
  void handle();
  bool admit();  // the checks before any work: code, Message-Authenticator
  void papVerification();
  void eapDispatch();
  void handleMD5(const NaxRadius::EAPMessage& eap, std::shared_ptr<NaxRadiusGateway::StateCacheEntry> entry);
  void handleMSCHAP2(const NaxRadius::EAPMessage& eap, std::shared_ptr<NaxRadiusGateway::StateCacheEntry> entry);
  void handleTTLS(const NaxRadius::EAPMessage& eap, std::shared_ptr<NaxRadiusGateway::StateCacheEntry> entry);
  void challenge(NaxRadiusGateway::StateCacheEntry& entry, std::shared_ptr<NaxRadiusGateway::StateCacheEntry> owned,
                 uint8_t type, const std::function<std::vector<uint8_t>(uint8_t eapId)>& data);
  // The answer's octets, logged as they are built.
  static std::vector<uint8_t> preparedAnswer(const RadiusRequest& request, const NaxRadius::RadiusPacket& packet,
                                             NaxRadius::RadiusCode code,
                                             const std::vector<NaxRadius::RadiusAttribute>& attributes,
                                             const std::string& client);
  void sendAccept(const std::vector<std::string>& variables);
  void sendReject();
  // Completes the answer (Message-Authenticator first, the attributes, the
  // first Proxy-State) and sends it.
  void sendPacket(NaxRadius::RadiusCode code, const std::vector<NaxRadius::RadiusAttribute>& attributes);
  void addVsa(std::vector<NaxRadius::RadiusAttribute>& out, const NaxRadiusGateway::VSAEntry& e,
              const std::string& data) const;

  RadiusRequest request_;
  Verifier verifier_;
  std::string client_;  // address:port
  std::optional<NaxRadius::RadiusPacket> packet_;
  RadiusDuplicateGuard duplicate_;
};

}  // namespace asx
