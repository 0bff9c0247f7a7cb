#pragma once
// Client side of the token protocol: one call sends one request for one user
// to the proxy service's listener over TLS with a client certificate, answers
// at most one interactive event through the caller's callback, and turns the
// reply into a SyncClientResponse. Keeps between calls only the TLS contexts
// of its certificate files and, per context, the TLS session of each listener
// (resumed while the listener accepts it); safe on many threads at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/token/DynToken.h"
#include "common/log/Log.h"
#include "common/token/StatusAuth.h"

namespace asx {

struct SyncClientRequestConfig {
  std::string host;
  int32_t port = 2003;
  std::string pkcs12File;      // client certificate with its key
  std::string pkcs12Password;
  // PEM certificate and key, used when pkcs12File is empty (command-line tools).
  std::string certFile;
  std::string keyFile;
  std::string caFile;          // one more CA the listener's certificate may chain to; a missing file adds nothing
  uint32_t sslProtocols = 0;   // TlsVersions bits; 0 = library defaults
  int32_t connectTimeoutMs = 5000;
  int32_t ioTimeoutMs = 30000;
  // Offer the session of the last call to this host and port with the same
  // certificate files (a shorter handshake); false: a full handshake each call.
  bool resumeSessions = true;
};

// Serves as the request (user, password, syncAttributes, userAttributeRequest,
// otpEnrollmentData) and, newly made, as the returned user data. Absent
// members are not sent.
struct SyncClientUserData {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> newPassword;  // a password change, sent as eNewPassword
  std::optional<std::vector<std::string>> syncAttributes;  // "name=value"
  // Names of user values the reply should carry besides the transmitted
  // ones, each returned as "name=value" after them (eUserAttributeRequest).
  std::optional<std::vector<std::string>> userAttributeRequest;
  std::optional<std::string> otpEnrollmentData;
  // reply
  std::optional<std::string> returnedUser;
  std::optional<std::string> returnedPassword;
  std::vector<std::string> groups;
  std::optional<std::string> givenName;
  std::optional<std::string> surname;
};

struct SyncClientResponseDomain {
  std::string domainName;
  std::string domainServer;
  uint32_t responseFlags = 0;  // high 16 bits of eSyncStatus
  uint32_t actionFlags = 0;    // low 16 bits
};

struct SyncClientResponse {
  uint32_t status = 0;  // eStatus; 20 when the exchange itself failed
  uint32_t authStatus = 0;
  std::string authMessage;
  uint32_t authPolicyValue = 0;
  std::optional<SyncClientUserData> userData;
  std::vector<SyncClientResponseDomain> domains;
};

// An IP end point of the asking client; its address becomes the workstation name.
struct IpEndpoint {
  std::string address;
  int port = 0;
};

// Takes the event number and its data; gives back the answer, or none.
using SyncClientEventCallback = std::function<std::optional<std::string>(uint32_t eventId, const std::string& data)>;

class SyncClient {
 public:
  using StatusAuth = asx::StatusAuth;

  // 0 when a reply was read (whatever status it carries); 1 when the exchange
  // failed, and then response holds only status 20. An empty messageId means
  // a new random GUID. dumpTokens logs every token received.
  static int32_t sendSyncPacket(const LogDispatcher& log, const SyncClientRequestConfig& config,
                                const SyncClientUserData& request, SyncClientResponse& response, bool dumpTokens,
                                const std::optional<IpEndpoint>& client, const std::string& messageId,
                                const SyncClientEventCallback& callback);

  // The value of the first "name=value" entry whose name matches exactly.
  static std::optional<std::string> getSingleValueVariable(const std::optional<std::vector<std::string>>& list,
                                                           const std::string& name);
  // Every matching value in list order; none when the list is absent.
  static std::optional<std::vector<std::string>> getMultiValueVariable(
      const std::optional<std::vector<std::string>>& list, const std::string& name);

  // 36-character lower-case random GUID.
  static std::string newGuid();

  // Pieces shared with the in-process road:
  // the workstation name of a client end point ("WebEnroll" without one, or
  // when it is not an IP end point, which is logged);
  static std::string workstationName(const LogDispatcher& log, const std::optional<IpEndpoint>& client);
  // the request token (a message ID that is empty becomes a new GUID): the
  // message of buildRequestFrame with the user token of buildUserToken as its
  // last element, eSyncUserToken;
  static DynToken buildRequestToken(const SyncClientUserData& request, const std::string& workstation,
                                    const std::string& messageId);
  static DynToken buildRequestFrame(const std::string& messageId);
  static DynToken buildUserToken(const SyncClientUserData& request, const std::string& workstation);
  // the response of a reply; throws asx::Error when an element is missing.
  // withNamesAndDomains: also given name, surname and the domain results.
  static SyncClientResponse readReply(const LogDispatcher& log, const DynToken& reply, bool withNamesAndDomains);
  // The same from the reply's nested tokens as they are, for a caller that
  // has them without their encoded form (domains: eDomainResponsesToken's).
  static SyncClientResponse readReplyParts(const LogDispatcher& log, const DynToken& user, const DynToken& verdict,
                                           const std::vector<DynToken>& domains, bool withNamesAndDomains);
};

}  // namespace asx
