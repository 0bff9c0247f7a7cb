#pragma once
// One token-protocol request from start to end: handshake and request read
// (listener clients) or the request handed over in process, the checks of
// time to live and client type, the request variables and their mapping
// points, the password checks, the directory verification, the second-factor
// information, the reply and the analytics record.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/token/DynToken.h"
#include "common/util/TTLTimer.h"
#include "common/tls/TlsStream.h"
#include "proxy/service/APXListener.h"
#include "proxy/service/ClientConnection.h"
#include "proxy/request/ClientEvents.h"

namespace asx {

class APX;
class APXConfig;

class APXWorker : public ListenerWorker, public ClientEvents {
 public:
  // A client of the listener; the worker owns fd.
  APXWorker(APX& service, int fd, std::string peer);
  // An in-process request (the gateways).
  explicit APXWorker(APX& service);
  ~APXWorker() override;

  // Listener thread entry: handshake, read, serve, answer.
  void run() override;
  // Cuts the connection off while the handshake or the request is being read.
  bool cutOff() override;
  std::optional<uint32_t> idleWhileReading() const override;
  // request: null for a listener client; reply receives the answer of an
  // in-process request (an empty token when the request ended without one).
  // replyRead: how the caller takes the reply in. With OnlyByReadReply (and
  // a service log without detail lines, so that no dump shows the reply) the
  // reply lacks the protected copy of the password (eAuthPassword), which
  // SyncClient::readReply does not read: it costs a cipher run and a key file
  // read per request.
  enum class ReplyRead { Whole, OnlyByReadReply };
  void run(const DynToken* request, DynToken* reply, const std::string& clientName,
           ReplyRead replyRead = ReplyRead::Whole);
  // An in-process request handed over in pieces, so that a road that never
  // leaves the process does not encode, hash and parse its nested tokens:
  // in, message is the request without eSyncUserToken and user is that token;
  // out, message is the reply and user, verdict and domains are its
  // eSyncUserToken, eProxyResponseToken and eDomainResponsesToken, which the
  // reply message carries itself (as on every other road) only when it is
  // dumped: withNested, or the service log's detail lines. replied: false when
  // the request ended without a reply (message is then an empty token).
  // withNested also stands for ReplyRead::Whole.
  struct Exchange {
    DynToken message;
    DynToken user;
    DynToken verdict;
    std::vector<DynToken> domains;
    bool withNested = false;
    bool replied = false;
  };
  void run(Exchange& exchange, const std::string& clientName);

  static int32_t clientTypeToSourceType(uint32_t clientType);
  static uint32_t clientTypeToTransmitMask(uint32_t clientType);
  // Client types 0 to 27 are accepted (bit t of 0x0FFFFFFF, t modulo 32).
  static bool clientTypeAccepted(uint32_t clientType);

  // The request's clock: started at rcvTimeout, limited by the request's time to live.
  TTLTimer& timer() { return timer_; }
  const APX& service() const { return service_; }
  bool inProcess() const { return !connection_; }

  // Events on the request's connection (see ClientEvents). Each wait ends at
  // the event's time-out and never after the request's time to live: a
  // client that does not answer by then has its connection shut down.
  void sendEventQOTP(int32_t timeoutMs, bool isEnrollment) override;
  void sendEventFIDO2(int32_t timeoutMs, const std::string& challenge, std::string& answer, bool isEnrollment,
                      const std::string& id, const std::string& relyingPartyID, const std::string& suffix) override;
  std::string sendEventOTPNotification(int32_t timeoutMs) override;

 private:
  // The request's road, each step of serve() on the request's state.
  struct Request;
  void serve(DynToken& request, DynToken* reply);
  // The time to live, the client type and the message's id; the summary of
  // the client for the first log line.
  std::string checkRequest(DynToken& token, Request& r);
  void readUserToken(const DynToken& token, const std::string& summary, Request& r);
  // The checks of a smart-card certificate and its mapping to a user name.
  void smartCardLogon(Request& r);
  // The client's variables, as far as the client is trusted with them, and the name case policies.
  void takeClientVariables(const DynToken& token, Request& r);
  void forwardProfile(Request& r);
  // What the reply's user token keeps of the request's, and the session's inputs from it.
  void keepUserTokenFrame(Request& r);
  void readCredentials(Request& r);
  // Password length and the new password's complexity.
  void checkPasswords(Request& r);
  void verifyInDirectory(Request& r);
  // The user certificate compared with the directory's, and the user name required.
  void afterVerification(Request& r);
  void synchroniseAgents(DynToken& token, Request& r);
  // The second factor's reply variables and the verdict of a factor still owed.
  void secondFactorReply(Request& r);
  void secondFactorVariables(Request& r);
  void trustedSessionTokenReply(Request& r);
  void fillReply(DynToken& token, Request& r);
  // What the reply was made of, wherever sendReply left it.
  struct Sent {
    const DynToken& message;
    const DynToken& user;
    const DynToken& verdict;
    const std::vector<DynToken>& domains;
  };
  // Hands the pieces over to the in-process caller (they move).
  Sent sendReply(DynToken& token, DynToken* reply, Request& r);
  void writeAnalytics(const Sent& sent, const Request& r);
  // True when the reply message must carry its nested tokens.
  bool replyWithNested() const;
  // True when the caller may act as this service itself: in process, or a
  // client certificate that is the service's own or listed in
  // systemUserModeClientCertificates. Only such a caller may ask for the
  // system-user mode or have its variables taken as the service's own
  // (client type 4).
  bool trustedAsService() const;
  // Sends event eventId with data; with waitMs >= 0 reads the answer within
  // waitMs (and the request's remaining time) and returns its eReturnData.
  std::string eventExchange(uint32_t eventId, const std::string& data, const char* what, int32_t timeoutMs,
                            int32_t waitMs);

  // Handshake and request read of a listener client, each within rcvTimeout.
  DynToken readRequest(const APXConfig& cfg);

  APX& service_;
  std::unique_ptr<ClientConnection> connection_;  // none in process
  std::string peer_;
  std::unique_ptr<TlsStream> stream_;  // borrows the connection's descriptor
  int ioTimeoutMs_ = 0;
  TTLTimer timer_{0};
  ReplyRead replyRead_ = ReplyRead::Whole;
  Exchange* exchange_ = nullptr;  // an in-process request handed over in pieces
};

}  // namespace asx
