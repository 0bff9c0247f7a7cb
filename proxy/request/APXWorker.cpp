/*
 * Takes one logon request from its arrival to its reply, whether read from a client over TLS or
 * handed over inside the process. The run() overloads obtain the message and pass it to serve(),
 * which leads one Request object through a fixed series of steps. A refusal is noted in that
 * object's status and verdict and still travels back in a reply, while an exception that leaves
 * serve() is logged by run(). The order of the steps matters, because later ones read variables,
 * session fields and the status that earlier ones wrote.
 */
#include "proxy/request/APXWorker.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/store/AccountManagementConfigAttribute.h"
#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "common/util/StringHelper.h"
#include "common/util/UnicodeCase.h"
#include "common/token/SyncClient.h"
#include "common/util/SystemInfo.h"
#include "common/util/ThreadId.h"
#include "common/cloud/WebServiceEC.h"
#include "proxy/analytics/AGWAnalytics.h"
#include "proxy/service/APX.h"
#include "proxy/agents/APXAgentSync.h"
#include "proxy/request/APXCertHelper.h"
#include "proxy/config/APXConfig.h"
#include "proxy/variables/ASXVariables.h"
#include "proxy/request/CLDAPReturn.h"
#include "proxy/request/PasswordPolicy.h"
#include "proxy/request/QLCSessionInfo.h"
#include "proxy/mfa/sessiontoken/SessionTokenEngine.h"
#include "proxy/request/Verifier.h"
#include "common/log/LogOrigin.h"

namespace asx {

namespace {

using MT = SyncMessageToken;
using UT = SyncUserToken;
using PT = ProxyResponseToken;
using Src = ASXVariable::SourceType;
using Action = ASXVariable::MultivalueAction;

// A request that sets this variable to "1" is treated as verified with the service's own directory
// account. takeClientVariables deletes it when the sender is not trusted for that.
constexpr const char* kSystemUserModeVariable = "__lgwSystemUserMode__";

int64_t msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Counts UTF-16 code units of UTF-8 text: continuation bytes add nothing, and a lead byte from
// 0xF0 upwards adds two for the surrogate pair. The letter a, an accented e and an emoji take 1 +
// 2 + 4 bytes and count as 1 + 1 + 2 = 4.
size_t utf16Units(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  return n;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The distinct values of the user entry's "userCertificate" in the order
// read. Directories answer with the transfer option (RFC 4522) the value was
// stored under, "userCertificate;binary": the same attribute.
std::vector<std::string> storedCertificates(const ASXVariableManager& vars) {
  std::vector<std::string> out;
  for (const ASXVariable& v : vars.variables()) {
    // Values from another source are passed over, so a variable of the same name that came from
    // the client cannot stand in for the directory's.
    if (v.sourceType != Src::LDAPUser) continue;
    if (!StringHelper::equalsIgnoreCase(v.name, "userCertificate") &&
        !StringHelper::equalsIgnoreCase(v.name, "userCertificate;binary"))
      continue;
    // A value present under both attribute names is listed once, so the index in the log counts
    // distinct values.
    if (std::find(out.begin(), out.end(), v.value) == out.end()) out.push_back(v.value);
  }
  return out;
}

// The directory's "userCertificate" values against the certificate the
// client logged on with. Only DER values are compared, byte for byte; the
// first equal value is a match. The failure verdict, or none on a match.
std::optional<CLDAPReturn> compareWithDirectory(const LogDispatcher& log, const ASXVariableManager& vars,
                                                const std::vector<uint8_t>& certificate) {
  try {
    const std::vector<std::string> stored = storedCertificates(vars);
    for (size_t i = 0; i < stored.size(); ++i) {
      const std::string& value = stored[i];
      const std::string where = "The userCertificate[" + std::to_string(i) + "] is in ";
      const std::string size = " format. (" + std::to_string(value.size()) + " bytes)";
      if (startsWith(value, "-")) {
        ASX_LOG(log, 7, where + "PEM" + size);
        throw Error("Not implemented!");
      }
      ASX_LOG(log, 7, where + "DER" + size);
      // The sizes must be compared first, since std::equal reads as many bytes from certificate as
      // value has. The cast matters where char is signed: the byte 0x82 would be -126 there and
      // would not equal 130.
      if (value.size() == certificate.size() &&
          std::equal(value.begin(), value.end(), certificate.begin(),
                     [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
        ASX_LOG(log, 7, "User certificate match!");
        return std::nullopt;
      }
    }
    // Also reached when the directory holds no certificate for the user, so a missing value
    // refuses the logon just as a different one does.
    const std::string text = "User certificate does not match certificate in the LDAP user object";
    ASX_LOG(log, 7, text);
    return CLDAPReturn(CLDAPReturnCode::CERT_MAPPING_FAILED, "APX: " + text);
  } catch (const std::exception& e) {
    ASX_LOG_EXC(log, e, "CompareUserCertificate exception");
    return CLDAPReturn(CLDAPReturnCode::CERT_MAPPING_FAILED,
                       std::string("APX: CompareUserCertificate exception: ") + e.what());
  }
}

// Shuts the connection down when a read has not ended by its deadline. The
// socket's receive time-out alone does not bound a read: it applies to each
// receive call, and a client that sends a byte now and then would keep the
// worker inside one TLS record for as long as it likes.
class ReadDeadline {
 public:
  ReadDeadline(int fd, std::chrono::steady_clock::time_point deadline)
      : fd_(fd), thread_([this, deadline] {
          std::unique_lock<std::mutex> g(m_);
          // Returns false when the deadline has passed with finished_ still unset; the predicate
          // makes early wake-ups harmless. expired_ is set under the lock before the shutdown, so
          // a reader woken by the shutdown finds expired() true. Shutting down rather than closing
          // leaves the descriptor with its owner.
          if (!done_.wait_until(g, deadline, [this] { return finished_; })) {
            expired_ = true;
            ::shutdown(fd_, SHUT_RDWR);
          }
        }) {}
  // Joins the thread before returning, so no shutdown can hit the descriptor once the guard has
  // gone out of scope. The flag is set under the lock so that the wake-up cannot be missed.
  ~ReadDeadline() {
    {
      std::lock_guard<std::mutex> g(m_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  bool expired() {
    std::lock_guard<std::mutex> g(m_);
    return expired_;
  }

 private:
  int fd_;
  std::mutex m_;
  std::condition_variable done_;
  bool finished_ = false;
  bool expired_ = false;
  // Must stay the last member: members are built in order of declaration, and the thread uses the
  // mutex, the condition and the flags as soon as it starts.
  std::thread thread_;
};

}  // namespace

APXWorker::APXWorker(APX& service, int fd, std::string peer)
    : service_(service), connection_(std::make_unique<ClientConnection>(fd)), peer_(std::move(peer)) {}

// Leaves connection_ and stream_ empty, which is how the other methods recognise a request from
// inside the process: trustedAsService() then says yes, and eventExchange() refuses to send.
APXWorker::APXWorker(APX& service) : service_(service) {}

APXWorker::~APXWorker() {
  if (stream_) stream_->close();  // before the descriptor it borrows goes
  stream_.reset();
  connection_.reset();
}

bool APXWorker::cutOff() { return connection_ && connection_->cutOff(); }

std::optional<uint32_t> APXWorker::idleWhileReading() const {
  return connection_ ? connection_->idleWhileReading() : std::nullopt;
}

// The result is the source under which the client's variables are stored. Type 4 gets Src::Proxy,
// the source of the service's own variables, which is why takeClientVariables checks the caller
// before keeping it. Types not listed become Undefined.
int32_t APXWorker::clientTypeToSourceType(uint32_t clientType) {
  switch (clientType) {
    case 1: return Src::Vesprin;
    case 2: return Src::WebGateway;
    case 4: return Src::Proxy;
    default: return Src::Undefined;
  }
}

// Selects the variables that go into the reply. Types 1 and 2 have a bit each; the others, type 4
// included, get 0.
uint32_t APXWorker::clientTypeToTransmitMask(uint32_t clientType) {
  switch (clientType) {
    case 1: return 1;
    case 2: return 2;
    default: return 0;
  }
}

// The remainder keeps the shift below 32, since shifting a 32-bit value further is undefined and
// the type comes from the client.
bool APXWorker::clientTypeAccepted(uint32_t clientType) {
  return ((APXConfigCore::kClientTypeMask >> (clientType % 32)) & 1u) != 0;
}

// The form for a network client: the null request makes the overload read the message from the
// connection.
void APXWorker::run() { run(nullptr, nullptr, ""); }

void APXWorker::run(const DynToken* request, DynToken* reply, const std::string& clientName, ReplyRead replyRead) {
  const LogDispatcher& log = service_.log();
  replyRead_ = replyRead;
  try {
    // Emptied before anything can fail, so after an error the caller finds an empty token and not
    // its old content.
    if (reply) *reply = DynToken();
    const APXConfig& cfg = service_.DEFAULTCONFIG();
    // The listener's receive time-out serves as a first limit for the timer and as the length of
    // the handshake and read deadlines. Once the message is known, checkRequest replaces the
    // timer's limit by one taken from the client's own time to live.
    ioTimeoutMs_ = cfg.configCore().listenerSettings().rcvTimeoutMs();
    timer_.init(ioTimeoutMs_);
    DynToken token;
    if (!request) {
      token = readRequest(cfg);
      // No stream means that the handshake gave none. The token is empty then, so the worker ends
      // here instead of serving it.
      if (!stream_) {
        connection_->close();
        running = false;
        return;
      }
    } else {
      ASX_LOG(log, 7, "Client internal: " + clientName + ".");
      token = *request;
    }
    serve(token, reply);
  } catch (const std::exception& e) {
    // A client cut off by the connection limit is reported by the listener.
    ASX_LOG(log, connection_ && connection_->wasCutOff() ? 7 : 1, e.what());
  }
  // Reached after success and after a logged failure alike. running is cleared last, when the
  // connection has been closed.
  if (stream_) stream_->close();
  if (connection_) connection_->close();
  running = false;
}

// The in-process form that passes the reply back in pieces. The user token stays in the exchange
// until readUserToken takes it, and sendReply puts the new one there.
void APXWorker::run(Exchange& exchange, const std::string& clientName) {
  const LogDispatcher& log = service_.log();
  exchange_ = &exchange;
  replyRead_ = exchange.withNested ? ReplyRead::Whole : ReplyRead::OnlyByReadReply;
  // Becomes true in sendReply alone, so a caller that finds it false knows that serving failed
  // before there was a reply.
  exchange.replied = false;
  DynToken token = std::move(exchange.message);
  exchange.message = DynToken();
  try {
    const APXConfig& cfg = service_.DEFAULTCONFIG();
    ioTimeoutMs_ = cfg.configCore().listenerSettings().rcvTimeoutMs();
    timer_.init(ioTimeoutMs_);
    ASX_LOG(log, 7, "Client internal: " + clientName + ".");
    serve(token, nullptr);
  } catch (const std::exception& e) {
    ASX_LOG(log, 1, e.what());
  }
  // The exchange belongs to the caller, so the worker does not keep the pointer past this call.
  exchange_ = nullptr;
  running = false;
}

DynToken APXWorker::readRequest(const APXConfig& cfg) {
  const LogDispatcher& log = service_.log();
  using Clock = std::chrono::steady_clock;
  const auto timeout = std::chrono::milliseconds(ioTimeoutMs_);
  // Absolute deadlines: a client that sends a byte now and then would
  // otherwise hold its thread and descriptor for ever.
  stream_ = APXListener::performHandshake(cfg.configCore().listenerSettings(), log, *connection_, Clock::now() + timeout);
  if (!stream_) return DynToken();
  ASX_LOG(log, 7, "Client: " + peer_ + " TLS handshake completed.");
  stream_->setDeadline(Clock::now() + timeout);
  try {
    DynToken token = DynToken::recv(*stream_);
    connection_->requestRead();
    // Lifted so that time spent in the directory and with the agents does not count as reading.
    // sendReply sets a new deadline before it writes.
    stream_->setDeadline(TlsStream::kNoDeadline);
    return token;
  } catch (const std::exception& e) {
    // A cut-off makes the pending read fail with an error that says nothing of the cause, so the
    // reason is put in its place. Other errors pass on unchanged.
    if (connection_->wasCutOff()) throw Error("Request not read: the connection was cut off to make room for a new client");
    throw;
  }
}

// Trusts a caller inside the process, a client whose certificate thumbprint is listed in the
// configuration, and a client that presents the service's own certificate. A client without a
// certificate is not trusted.
bool APXWorker::trustedAsService() const {
  if (!stream_) return true;  // the gateways inside this process
  X509Ptr peer = stream_->peerCertificate();
  if (!peer) return false;
  const std::string print = CertificateTrust::thumbprint(peer.get());
  const APXConfigCore& core = service_.DEFAULTCONFIG().configCore();
  for (const auto& listed : core.systemUserModeClientCertificates) {
    // Brought to upper case without colons before the comparison, so an entry written ab:cd:12 is
    // compared as ABCD12.
    std::string want = StringHelper::toUpper(listed);
    std::erase(want, ':');
    if (want == print) return true;
  }
  try {
    // If the service's own bundle cannot be loaded, the answer is no and the request goes on as
    // untrusted. The null test has to stand before X509_cmp, which reads both certificates.
    const Pkcs12Bundle own = Pkcs12Bundle::load(core.tlsPkcs12Name, core.tlsPkcs12Password);
    return own.certificate() && X509_cmp(own.certificate(), peer.get()) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Sends one event over the request's own connection and, unless waitMs is negative, reads the
// answer from it. It throws when there is no connection, when the answer is late and when the
// answer holds no event token.
std::string APXWorker::eventExchange(uint32_t eventId, const std::string& data, const char* what, int32_t timeoutMs,
                                     int32_t waitMs) {
  const LogDispatcher& log = service_.log();
  if (!stream_) throw Error("This request has no client connection: events cannot be sent");
  TTLTimer watch(timeoutMs);
  DynToken event(EventToken::tokenID);
  event.setUInt(EventToken::eEventID, eventId);
  event.setString(EventToken::eEventData, data);
  DynToken message(MT::tokenID);
  message.setDynToken(MT::eEventToken, event);
  message.dump(log, std::string("EventToken ") + what + " Request");
  message.send(*stream_);
  if (waitMs < 0) {
    ASX_LOG(log, 7, fmt::format("Event successfully sent to client (Total time: {} ms)!", watch.getTimeSinceStart()));
    return {};
  }
  // The answer must come within the event's time and the request's.
  const int32_t wait = std::max(0, std::min(waitMs, timer_.getTimeRemaining()));
  ASX_LOG(log, 7, fmt::format("Awaiting event response, timeout: {}", wait));
  // Raised to at least 1 ms, because a socket time-out of zero means waiting without limit.
  TcpSocket::setTimeouts(stream_->fd(), std::max(1, wait), std::max(1, wait));
  DynToken answer;
  {
    ReadDeadline deadline(stream_->fd(), std::chrono::steady_clock::now() + std::chrono::milliseconds(wait));
    try {
      answer = DynToken::recv(*stream_);
    } catch (const std::exception& e) {
      // expired() tells a read that the deadline broke off from one that failed by itself. With a
      // wait of 0 a failed read counts as late either way.
      if (deadline.expired() || wait == 0)
        throw Error(fmt::format("The client did not answer the event within {} ms", wait));
      throw;
    }
  }
  answer.dump(log, std::string("EventToken ") + what + " Response");
  if (!answer.has(MT::eEventToken)) throw Error("The client's answer has no eEventToken");
  const std::string text = answer.getDynToken(MT::eEventToken).getString(EventToken::eReturnData, true);
  ASX_LOG(log, 7, fmt::format("Event successfully sent to client (Total time: {} ms)!", watch.getTimeSinceStart()));
  return text;
}

void APXWorker::sendEventQOTP(int32_t timeoutMs, bool isEnrollment) {
  // The negative wait makes eventExchange return right after sending, without reading an answer.
  eventExchange(1, qotpData(timeoutMs, isEnrollment), "QOTP", timeoutMs, -1);
}

void APXWorker::sendEventFIDO2(int32_t timeoutMs, const std::string& challenge, std::string& answer,
                               bool isEnrollment, const std::string& id, const std::string& relyingPartyID,
                               const std::string& suffix) {
  // The client is told timeoutMs in the event data, and the service waits equally long, within
  // what is left of the request.
  answer = eventExchange(2, fido2Data(timeoutMs, challenge, isEnrollment, id, relyingPartyID, suffix), "FIDO2",
                         timeoutMs, timeoutMs);
}

std::string APXWorker::sendEventOTPNotification(int32_t timeoutMs) {
  // The service waits a second longer than the client is told: 30000 ms are announced and 31000 ms
  // allowed, so an answer sent at the very end still counts. Near INT32_MAX the addition would
  // overflow, so the wait is capped there.
  return eventExchange(3, std::to_string(timeoutMs), "OTPNotification", timeoutMs,
                       timeoutMs > INT32_MAX - 1000 ? INT32_MAX : timeoutMs + 1000);
}

// The state of one request while serve() takes it through its steps. The
// profile may change once (profile forwarding); status and verdict collect
// the outcome that the reply carries.
struct APXWorker::Request {
  Request(const APXConfig& profile, const LogDispatcher& log)
      : cfg(&profile),
        policy(&profile.configLogonPolicy()),
        vars(profile.configVariables(), profile.configProfileForwarding(), log, Src::Proxy) {}

  // Not owned, and policy points into the same profile. forwardProfile must change both together,
  // or the steps would mix the settings of two profiles.
  const APXConfig* cfg;
  const APXConfigLogonPolicy* policy;
  ASXVariableManager vars;
  QLCSessionInfo session;
  int64_t clientConnectTime = 0;
  uint32_t clientType = 0;
  int32_t clientSource = 0;
  std::string messageId;
  DynToken user;  // the request's user token; the reply's once rebuilt
  uint32_t syncType = 0;
  std::string certificateUser;                            // the user name mapped from a smart-card certificate
  // Kept apart because smartCardLogon removes the certificate from the user token, while
  // afterVerification still needs it for the comparison with the directory.
  std::optional<std::vector<uint8_t>> clientCertificate;  // the smart-card certificate as received
  std::string workstation;
  std::vector<std::string> attributeRequest;
  uint32_t status = 0;
  // Starts as an error, so a request does not count as verified before verifyInDirectory has put a
  // result here.
  CLDAPReturn verdict{CLDAPReturnCode::ERROR, ""};
  std::vector<DynToken> domainAnswers;
  int64_t verifyTime = 0;
  int64_t syncTime = 0;
  std::string userName;
  uint32_t transmitMask = 0;
  std::vector<std::string> replyVariables;
  DynToken verdictToken{PT::tokenID};

  // Says that nothing has refused the request so far, not that the logon succeeded: a failed
  // directory check leaves status at 0 until synchroniseAgents sets it.
  bool ok() const { return status == 0; }
  // Sets status and verdict together: the status makes serve() skip the remaining checks, and the
  // verdict gives the client the reason. The last refusal replaces an earlier verdict.
  void refuse(CLDAPReturn why) {
    status = PT::kErrorAuthentication;
    verdict = std::move(why);
  }
};

void APXWorker::serve(DynToken& token, DynToken* reply) {
  if (exchange_ && service_.log().admits(7)) {
    // The dump shows the request as the encoded roads carry it.
    DynToken shown = token;
    shown.setDynToken(MT::eSyncUserToken, exchange_->user);
    shown.dump(service_.log(), "Token from Client");
  } else {
    token.dump(service_.log(), "Token from Client");
  }
  // Every request begins on the default profile; forwardProfile may exchange it later.
  Request r(service_.DEFAULTCONFIG(), service_.log());
  r.clientConnectTime = timer_.getTimeSinceStart();
  const std::string summary = checkRequest(token, r);
  // Set before smartCardLogon, which overwrites it with "1" once a card has been verified.
  r.vars.addVar("__authType__", "0", Src::Proxy, Action::Overwrite);
  readUserToken(token, summary, r);
  smartCardLogon(r);
  takeClientVariables(token, r);
  forwardProfile(r);
  // Has to follow takeClientVariables, which still reads the client's user token that this step
  // throws away, and forwardProfile, whose logon policy it copies into the session.
  keepUserTokenFrame(r);
  r.vars.dumpVariables("before POINT_BeforeAuth");
  // Runs ahead of readCredentials, so the user name and passwords are read as this mapping leaves
  // them.
  r.vars.mapVariables("BeforeAuth");
  r.vars.dumpVariables("after POINT_BeforeAuth");
  // After a refusal these three steps are skipped, but the ones below still run, so that the
  // client gets a reply with the reason.
  if (r.ok()) readCredentials(r);
  if (r.ok()) checkPasswords(r);
  if (r.ok()) verifyInDirectory(r);
  afterVerification(r);
  synchroniseAgents(token, r);
  r.vars.mapVariables("AfterSync");
  r.vars.dumpVariables("after POINT_AfterSync");
  secondFactorReply(r);
  trustedSessionTokenReply(r);
  fillReply(token, r);
  writeAnalytics(sendReply(token, reply, r), r);
}

// The request's steps log as serve(), the one function they were.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "serve"

std::string APXWorker::checkRequest(DynToken& token, Request& r) {
  // The whole request, counted from its start, must fit into the client's time to live less 500 ms.
  timer_.setExpiryFromStart(static_cast<int64_t>(token.getUInt(MT::eTTL)) - 500);
  r.clientType = token.getUInt(MT::eClientType);
  if (timer_.isTimeout()) throw Error(fmt::format("Timeout, clientConnectTime: {} ms", r.clientConnectTime));
  if (!clientTypeAccepted(r.clientType))
    throw Error("Client Type " + SyncMessageToken::getClientTypeWString(r.clientType) + " is not allowed!)");
  if (r.clientType == MT::kClientLdapReplicator)
    throw Error("Client type LDR is not supported by this Ambrel Proxy!");

  const std::string version = token.getString(MT::eVersion, true);
  const std::string buildDate = token.getString(MT::eBuildDate, true);
  r.messageId = token.getString(MT::eSyncMessageID, false);
  // A message without an ID gets a new one, which is written back into the token because that same
  // token later becomes the reply.
  if (r.messageId.empty()) {
    r.messageId = SyncClient::newGuid();
    token.setString(MT::eSyncMessageID, r.messageId);
  }
  return "Client: " + SyncMessageToken::getClientTypeWString(r.clientType) + " (" + version + "[" + buildDate +
         "]), UUID: " + r.messageId + ", ttl: " + std::to_string(timer_.getTimeRemaining()) + " ms, type: ";
}

void APXWorker::readUserToken(const DynToken& token, const std::string& summary, Request& r) {
  if (exchange_) {
    // Moved, not copied, so the exchange has no user token until sendReply stores the reply's
    // there.
    r.user = std::move(exchange_->user);
  } else {
    if (!token.has(MT::eSyncUserToken)) throw Error("Invalid SyncMessage-Token");
    r.user = token.getDynToken(MT::eSyncUserToken);
  }
  r.syncType = r.user.getUInt(UT::SyncType);
  ASX_LOG(service_.log(), 7, summary + "SyncUser: " + SyncUserToken::getSyncTypeAsString(r.syncType));
}

// Checks the chain and the signature before the subject is read, so the name of an unverified
// certificate is not mapped to a user. A failure is recorded as a refusal and does not throw, so
// the client gets a reply. Without both the certificate and the signed data the request goes on as
// a password logon.
void APXWorker::smartCardLogon(Request& r) {
  const LogDispatcher& log = service_.log();
  DynToken& user = r.user;
  if (user.has(UT::eClientCertificate) && user.has(UT::eSignedData)) {
    const APXConfigCore& core = r.cfg->configCore();
    try {
      // Refers into the user token, so the two fields may be removed only after this block.
      const std::vector<uint8_t>& certificate = user.getBytes(UT::eClientCertificate);
      r.clientCertificate = certificate;
      APXCertHelper::ValidateCertificate(certificate, core.userCertificateCAFile, core.userCertificateCADir,
                                         core.userCertificateCheckFlags);
      APXCertHelper::ValidateSignature(certificate, user.getBytes(UT::eSignedData));
      ASX_LOG(log, 7, "Client certificate and signature validated successfully!");
      const std::string subject = APXCertHelper::subjectName(certificate);
      std::string rule;
      r.certificateUser =
          ASXConfigUserCertificateMapping::performCertificateMapping(subject, core.userCertificateMappings, rule);
      ASX_LOG(log, 7, "Certificate DN Mapping [" + rule + "]: '" + subject + "' -> '" + r.certificateUser + "'");
      r.vars.addVar("__authType__", "1", Src::Proxy, Action::Overwrite);
      // No rule matched, or the rule gave an empty name. The certificate is valid, but there is no
      // user to log on.
      if (r.certificateUser.empty())
        r.refuse(CLDAPReturn(CLDAPReturnCode::CERT_MAPPING_FAILED, "APX: User certificate mapping failed"));
    } catch (const std::exception& e) {
      ASX_LOG_EXC(log, e, "User certificate verification failed");
      // Cleared so that no later step takes the request for a certificate logon.
      r.certificateUser.clear();
      r.refuse(CLDAPReturn(CLDAPReturnCode::ERROR, std::string("APX: User certificate verification failed: ") + e.what()));
    }
  }
  // Removed whatever the outcome, before takeClientVariables hands the user token to the
  // variables.
  user.remove(UT::eClientCertificate);
  user.remove(UT::eSignedData);
}

void APXWorker::takeClientVariables(const DynToken& token, Request& r) {
  const LogDispatcher& log = service_.log();
  ASXVariableManager& vars = r.vars;
  r.clientSource = clientTypeToSourceType(r.clientType);
  // The service's own variables steer the verification (search base, second
  // factor ...): a client that merely declares the proxy's client type does
  // not get to write them.
  if (r.clientSource == Src::Proxy && !trustedAsService()) {
    ASX_LOG(log, 3, "Client " + peer_ + " declares the client type " +
                        SyncMessageToken::getClientTypeWString(r.clientType) +
                        " but its certificate is not trusted as this service: its variables are taken as those of an "
                        "unknown client type");
    // Must be settled before setClientVariables, because from there on the variables are stored
    // and looked up under this source.
    r.clientSource = Src::Undefined;
  }
  if (token.getID() == 302) return;
  vars.setClientVariables(r.user, r.clientSource);
  // Only trusted callers may have the directory looked up with the service's own account.
  if (!vars.getSingleValueVariable(kSystemUserModeVariable, r.clientSource).empty() && !trustedAsService()) {
    ASX_LOG(log, 3, std::string("Ignoring ") + kSystemUserModeVariable + " from client " + peer_ +
                        ": its certificate is not trusted for the system-user mode");
    vars.addVar(kSystemUserModeVariable, "", r.clientSource, Action::Delete);
  }
  vars.dumpVariables("setClientVariables");
  // Policy 0 leaves the name alone, 1 turns it to upper case and 2 to lower case: with 1, jdoe is
  // stored as JDOE under the client's own source.
  auto applyCase = [&](const char* name, uint32_t casePolicy) {
    if (casePolicy == 0) return;
    std::string v = vars.getSingleValueVariable(name, r.clientSource);
    if (casePolicy == 1) v = UnicodeCase::toUpper(v);
    else if (casePolicy == 2) v = UnicodeCase::toLower(v);
    vars.addVar(name, v, r.clientSource, Action::Overwrite);
  };
  // The two names have separate policies. Both come from the default profile, since forwarding has
  // not happened yet.
  applyCase("__user__", r.policy->userNameCasePolicy);
  applyCase("__authUser__", r.policy->authUserNameCasePolicy);
}

void APXWorker::forwardProfile(Request& r) {
  const std::string forward = r.vars.performProfileForwarding();
  if (forward.empty()) return;
  ASX_LOG(service_.log(), 7, "Forward to profile: '" + forward + "'");
  // A name without a profile throws instead of falling back to the default profile, whose rules
  // were not meant for this request.
  auto it = service_.profiles().find(forward);
  if (it == service_.profiles().end()) throw Error("The given key '" + forward + "' was not present in the dictionary.");
  // Profile, policy and configured variables change together. The variables already taken from the
  // client stay in r.vars.
  r.cfg = it->second.get();
  r.policy = &r.cfg->configLogonPolicy();
  r.vars.setConfigVariables(r.cfg->configVariables());
}

void APXWorker::keepUserTokenFrame(Request& r) {
  // These fields are read here because the token they stand in is replaced at the end of this
  // method.
  r.workstation = r.user.getString(UT::eWorkstation, false);
  r.attributeRequest = r.user.getStringArray(UT::eUserAttributeRequest, false);
  if (r.user.has(UT::eOTPEnrollmentData)) r.session.otpEnrollmentData = r.user.getString(UT::eOTPEnrollmentData, false);
  r.session.logonPolicy = *r.policy;
  // The reply's user token starts anew: only the workstation and the sync type are kept.
  DynToken fresh(UT::tokenID);
  if (!r.workstation.empty()) fresh.setString(UT::eWorkstation, r.workstation);
  fresh.setUInt(UT::SyncType, r.syncType);
  // The client's remaining fields end here and cannot be echoed in the reply; fillReply sets the
  // new token's other fields from the variables.
  r.user = std::move(fresh);
}

void APXWorker::readCredentials(Request& r) {
  QLCSessionInfo& session = r.session;
  ASXVariableManager& vars = r.vars;
  // When __FIDO22AuthWOUser__ has a value, authUser stays empty, and the verification starts
  // without a user name.
  if (vars.getSingleValueVariable("__FIDO22AuthWOUser__", r.clientSource).empty())
    session.authUser = vars.getSingleValueVariable("__authUser__", r.clientSource);
  session.authPassword = vars.getSingleValueVariable("__authPassword__", r.clientSource);
  session.authPasswordWithoutOTP = session.authPassword;
  session.authNewPassword = vars.getSingleValueVariable("__authNewPassword__", r.clientSource);
  session.userAttributesRequest = vars.getLDAPUserAttributeRequest();
  session.groupAttributesRequest = vars.getLDAPGroupAttributeRequest();
}

void APXWorker::checkPasswords(Request& r) {
  const LogDispatcher& log = service_.log();
  const QLCSessionInfo& session = r.session;
  // An empty new password means that no change is asked for, so its complexity is not checked. Of
  // the two tests one reason at most is reported, and the new password's comes first.
  if (r.policy->enablePasswordComplexity != 0 && !session.authNewPassword.empty() &&
      !PasswordPolicy::validateComplexity(session.authNewPassword, session.authUser)) {
    ASX_LOG(log, 7, "The new password does not meet the complexity requirements!");
    r.refuse(CLDAPReturn(CLDAPReturnCode::PWD_POLICY_VIOLATION,
                         "APX: The new password does not meet the complexity requirements!"));
  } else if (r.certificateUser.empty() && utf16Units(session.authPassword) < r.policy->minPwdLen) {
    // A certificate logon proves the user without a password.
    ASX_LOG(log, 7, "The password is too short!");
    r.refuse(CLDAPReturn(CLDAPReturnCode::WRONG_PWD, "APX: The password is too short!"));
  }
}

// Fills the session with what the directory check needs, runs it and keeps its verdict and
// duration. A failed logon does not change status here; synchroniseAgents turns it into an
// authentication error.
void APXWorker::verifyInDirectory(Request& r) {
  const LogDispatcher& log = service_.log();
  const APXConfig& cfg = *r.cfg;
  QLCSessionInfo& session = r.session;
  if (cfg.configCore().allowClientAttributeRequests != 0)
    for (const auto& a : r.attributeRequest) session.userAttributesRequest.push_back(a);
  // The session borrows the variables. Both live in the same Request, so the pointer stays valid
  // through all steps.
  session.variableManager = &r.vars;
  session.workstation = r.workstation;
  session.syncUUID = r.messageId;
  session.ldapAction |= LDAP_ACTION::AUTHENTICATE | LDAP_ACTION::USER_INFO | LDAP_ACTION::GROUPS_INFO;
  if (!session.authNewPassword.empty()) session.ldapAction |= LDAP_ACTION::PWD_CHG;
  // Asked for under the same two conditions under which afterVerification compares it. Without
  // this line there might be no directory value to compare, and the logon would be refused.
  if (cfg.configCore().compareUserCertificate != 0 && r.clientCertificate)
    session.userAttributesRequest.push_back("userCertificate");
  if (!r.certificateUser.empty()) {
    // An equals sign marks a distinguished name: CN=Jane Doe, O=Example goes to logonUserDN. A
    // plain Jane Doe becomes the user name and sets SMARTCARD_LOGON, which later keeps the agents
    // from being asked.
    if (r.certificateUser.find('=') != std::string::npos) {
      session.logonUserDN = r.certificateUser;
    } else {
      session.authUser = r.certificateUser;
      session.ldapAction |= LDAP_ACTION::SMARTCARD_LOGON;
    }
  }

  const auto t0 = std::chrono::steady_clock::now();
  const uint32_t mode = cfg.configCore().enableProxyLogon;
  if (mode == APXConfigCore::kAuthModeLDAP) {
    Verifier* verifier = service_.ldapVerifier();
    try {
      // Thrown inside the try block, so a missing verifier ends like a failed verification, with a
      // reply. An illegal mode below throws out of serve() instead.
      if (!verifier) throw Error("No directory verification is available");
      r.verdict = verifier->verify(cfg, session, *this);
    } catch (const std::exception& e) {
      ASX_LOG_EXC(log, e, "LDAP verify failed");
      // The client gets an error without text; the details stay in the log.
      r.verdict = CLDAPReturn(CLDAPReturnCode::ERROR, "");
    }
    ASX_LOG(log, 7, "LDAP verify done: " + r.verdict.toString());
  } else if (mode == APXConfigCore::kAuthModeActiveDirectory) {
    throw Error("Active Directory authentication mode can only be enabled on Windows!");
  } else {
    throw Error("Illegal authenticationMode");
  }
  r.verifyTime = msSince(t0);
  ASX_LOG(log, 7, "LDAP: '" + r.verdict.toString() + "', logonHost: '" + session.logonHost + "', logonUserDN: '" +
                      session.logonUserDN + "', time: " + std::to_string(r.verifyTime) + " ms");
}

void APXWorker::afterVerification(Request& r) {
  ASXVariableManager& vars = r.vars;
  if (r.verdict.isAuthOK() && (r.session.ldapAction & LDAP_ACTION::PWD_CHG))
    vars.addVar("authPassword", vars.getSingleValueVariable("authNewPassword"), Src::Proxy);
  if (r.verdict.isAuthOK() && r.cfg->configCore().compareUserCertificate != 0 && r.clientCertificate) {
    // Replaces the directory's success by a refusal, so the following steps treat the logon as
    // failed although the verification went through.
    if (auto refused = compareWithDirectory(service_.log(), vars, *r.clientCertificate)) r.refuse(std::move(*refused));
  }
  // Checked for logons that succeeded so far, since a reply that confirms a logon must name the
  // user. A refused one may lack the name.
  if (r.ok() && r.verdict.isAuthOK() && vars.getSingleValueVariable("__authUser__", Src::Proxy).empty())
    throw Error("NO username is set!");
}

void APXWorker::synchroniseAgents(DynToken& token, Request& r) {
  const LogDispatcher& log = service_.log();
  const APXConfig& cfg = *r.cfg;
  const AccountManagementConfigAttribute& groupSettings = r.session.groupSettings;
  ASXVariableManager& vars = r.vars;
  // The low byte alone carries the type, so a syncType of kAuthOnly with higher bits set still
  // counts as authentication only.
  const bool authOnly = (r.syncType & 0xFF) == UT::kAuthOnly;
  // A logon that still owes its second factor ends as OTP_REQUIRED later:
  // it is no verified account, so no agent may take it over.
  const bool secondFactorOwed = r.policy->enableMFA != 0 && r.verdict.isAuthOK() &&
                                ((AccountManagementConfigAttribute::isRequired(groupSettings.otpRequired) &&
                                  !r.session.secondFactorChecked) ||
                                 (vars.getSingleValueVariable("OTPUpdateNeeded") == "1" &&
                                  AccountManagementConfigAttribute::isRequired(groupSettings.otpUpdate)));
  if (!r.ok() || !r.verdict.isAuthOK() || authOnly) {
    // Here a failed directory verdict becomes the status that the reply carries, while a status
    // set by an earlier refusal is kept. It must happen before secondFactorReply, which uses the
    // status to decide what the client may learn.
    if (!r.verdict.isAuthOK()) r.status = r.ok() ? PT::kErrorAuthentication : r.status;
  } else if (secondFactorOwed) {
    if (!cfg.configSyncDomain().empty()) ASX_LOG(log, 7, "No sync to the agents: the logon still needs its second factor");
  } else if (vars.getSingleValueVariable(kSystemUserModeVariable, r.clientSource) == "1" ||
             (r.session.ldapAction & LDAP_ACTION::SMARTCARD_LOGON)) {
    // Verified with the service's own directory account: the request holds
    // no password of the user that the agents could take over.
    if (!cfg.configSyncDomain().empty())
      ASX_LOG(log, 7, "No sync to the agents: the request was verified in system-user mode");
  } else {
    // Taken from the default profile's log settings, also for a request forwarded to another
    // profile.
    const bool dumpTokens = (service_.DEFAULTCONFIG().configLog().logMask & APXLogMask::URGENCY_EXT_TOKEN_DUMP) != 0;
    r.syncTime = APXAgentSync::synchronise(log, cfg, dumpTokens, vars, token, r.user, timer_, r.domainAnswers);
  }
}

void APXWorker::secondFactorReply(Request& r) {
  ASXVariableManager& vars = r.vars;
  r.userName = vars.getSingleValueVariable("__user__", Src::Proxy);
  // The name found by the service comes first; the one sent by a client of type 1 is the fallback.
  if (r.userName.empty()) r.userName = vars.getSingleValueVariable("__user__", Src::Vesprin);
  r.transmitMask = clientTypeToTransmitMask(r.clientType);
  // A refused logon tells nothing of the second factor: not that a code was
  // right, nor how the user's device is set up.
  const bool refused = !r.ok();
  if (r.policy->enableMFA != 0 && !refused) {
    // Must run before the transmit variables are collected, or the values it adds would be missing
    // from this reply.
    secondFactorVariables(r);
    r.replyVariables = vars.getTransmitVariables(r.transmitMask, "", true);
    // Only the verification itself tells that a second factor was checked;
    // no variable decides it, since clients can write variables.
    const AccountManagementConfigAttribute& groupSettings = r.session.groupSettings;
    CLDAPReturn& verdict = r.verdict;
    if (AccountManagementConfigAttribute::isRequired(groupSettings.otpRequired) && !r.session.secondFactorChecked) {
      // Just the code of a successful verdict changes: a wrong password keeps its own code, so the
      // client is not asked for a second factor after it. The status stays 0.
      if (verdict.isAuthOK()) verdict.code = CLDAPReturnCode::OTP_REQUIRED;
    }
    // Covers a logon whose second factor was checked but has to be renewed. It is skipped when the
    // step above has already set the code.
    if (verdict.code != CLDAPReturnCode::OTP_REQUIRED && vars.getSingleValueVariable("OTPUpdateNeeded") == "1" &&
        AccountManagementConfigAttribute::isRequired(groupSettings.otpUpdate) && verdict.isAuthOK())
      verdict.code = CLDAPReturnCode::OTP_REQUIRED;
  } else {
    r.replyVariables = vars.getTransmitVariables(r.transmitMask, "", false);
  }
  if (refused)
    std::erase_if(r.replyVariables, [](const std::string& v) { return startsWith(v, "OTP") || startsWith(v, "QOTP"); });
}

// Adds what the client needs to ask for the second factor or to enrol a device. Group settings are
// sent when they are valid; the cloud service's names are added in either case.
void APXWorker::secondFactorVariables(Request& r) {
  const APXConfigLogonPolicy& policy = *r.policy;
  const AccountManagementConfigAttribute& groupSettings = r.session.groupSettings;
  ASXVariableManager& vars = r.vars;
  if (policy.accountMgmtSource != 0) {
    if (groupSettings.valid) {
      const std::string& type = groupSettings.otpType;
      vars.addVar("OTPIssuer", policy.OTPIssuer, Src::Proxy);
      vars.addVar("OTPType", type, Src::Proxy);
      vars.addVar("OTPRequired", AccountManagementConfigAttribute::convertToClientValue(groupSettings.otpRequired),
                  Src::Proxy);
      vars.addVar("OTPUpdate", AccountManagementConfigAttribute::convertToClientValue(groupSettings.otpUpdate),
                  Src::Proxy);
      // Digits and algorithm apply to all three code types. The period goes to totp and qotp but
      // not to hotp, whose codes follow a counter and not the clock.
      if (type == "totp" || type == "hotp" || type == "qotp") {
        vars.addVar("OTPDigits", groupSettings.otpDigits, Src::Proxy);
        vars.addVar("OTPAlgorithm", groupSettings.otpAlgorithm, Src::Proxy);
      }
      if (type == "totp" || type == "qotp") vars.addVar("OTPPeriod", groupSettings.otpPeriod, Src::Proxy);
      if (type == "fido2") vars.addVar("OTPFIDO2UseRK", groupSettings.fido2UseRK, Src::Proxy);
    } else {
      // Invalid settings do not fail the logon here: the reply just lacks these variables, and the
      // reason is logged.
      ASX_LOG(service_.log(), 1, "The account management config attribute value is not valid: " + groupSettings.error);
    }
  }
  if (auto keys = service_.cloudKeys(); keys && service_.cloudClient()) {
    // The signature covers the user name and the domain, as in jdoe@example, so it does not fit
    // another user or domain.
    std::string data = "&PK=" + keys->GetPublicKeyBase32() + "&S=" +
                       keys->createSignatureBase32(r.userName + "@" + policy.OTPWebServiceDomainName);
    if (!policy.MFAWebServiceAddress.empty()) data += "&WS=" + policy.MFAWebServiceAddress;
    vars.addVar("OTPqotpData", data, Src::Proxy);
  }
  vars.addVar("OTPqotpDomainName", policy.OTPWebServiceDomainName, Src::Proxy);
  vars.addVar("OTPqotpDomainUUID", policy.OTPWebServiceDomainUUID, Src::Proxy);
}

void APXWorker::trustedSessionTokenReply(Request& r) {
  // Removes a variable of this name whatever its source, so a token can enter the reply solely
  // through the code below.
  std::erase_if(r.replyVariables, [](const std::string& v) { return startsWith(v, "OTP_TRUSTED_SESSION_TOKEN="); });
  // A token lets a later logon skip the second factor: only after one was
  // checked. A logon on a token gets that same token back, so that its
  // lifetime runs from the logon that checked the second factor and never grows.
  if (r.ok() && r.verdict.isAuthOK() && r.session.secondFactorChecked &&
      (r.policy->enableMFA & APXConfigLogonPolicy::EnableMFA::TRUSTED_SESSION_TOKEN) &&
      r.vars.getSingleValueVariable("OTP_NOTIFICATION", Src::Vesprin) == "1") {
    // The order matters: asking the engine first would give a logon made on a token a new one, and
    // its lifetime would start again.
    if (!r.session.trustedSessionToken.empty())
      r.replyVariables.push_back("OTP_TRUSTED_SESSION_TOKEN=" + r.session.trustedSessionToken);
    else if (auto engine = service_.tokenEngine())
      r.replyVariables.push_back("OTP_TRUSTED_SESSION_TOKEN=" + engine->getSessionToken(r.session.authUser, r.workstation));
  }
}

// Turns the outcome into the reply, reusing the request's token for it. The user fields come from
// the variables, with some limited to what the client type may receive, and the verdict goes into
// a token of its own.
void APXWorker::fillReply(DynToken& token, Request& r) {
  const ASXVariableManager& vars = r.vars;
  const uint32_t transmitMask = r.transmitMask;
  DynToken& user = r.user;
  user.setString(UT::eUser, r.userName);
  user.setString(UT::ePassword, vars.getSingleValueVariable("__password__", Src::Proxy));
  user.setString(UT::eAuthUser, vars.getSingleValueVariable("__authUser__", Src::Proxy));
  // The protected copy is for clients and agents that take the password over.
  // An in-process caller that reads the reply only through readReply never
  // sees it, and nor does anyone else unless the reply is dumped (a dump
  // shows the field's length).
  if (stream_ || replyRead_ == ReplyRead::Whole || service_.log().admits(7))
    user.setString(UT::eAuthPassword,
                   DynToken::dataEncrypt(vars.getSingleValueVariable("__authPassword__", Src::Proxy)));
  user.setString(UT::eUID, vars.getSingleValueVariable("uid", Src::Proxy));
  user.setString(UT::eGivenName, vars.getSingleValueTransmitVariable("givenName", transmitMask, ""));
  user.setString(UT::eSurname, vars.getSingleValueTransmitVariable("sn", transmitMask, ""));
  user.setString(UT::eHomeDirPath, vars.getSingleValueTransmitVariable("HomeDirPath", transmitMask, ""));
  user.setString(UT::eHomeDirDrive, vars.getSingleValueTransmitVariable("HomeDirDrive", transmitMask, ""));
  user.setString(UT::eProfilePath, vars.getSingleValueTransmitVariable("ProfilePath", transmitMask, ""));
  user.setStringArray(UT::eGroups, vars.getMultiValueTransmitVariable("__GROUP__", transmitMask, ""));
  user.setStringArray(UT::eWGApplications, vars.getMultiValueTransmitVariable("WGApplications", transmitMask, ""));
  std::vector<std::string> syncAttributes = r.replyVariables;
  // Answers the attributes that the request asked for, placed behind the reply variables in one
  // list.
  for (auto& a : vars.getLDAPUserAttributeResponse(r.attributeRequest)) syncAttributes.push_back(std::move(a));
  user.setStringArray(UT::eSyncAttributes, syncAttributes);

  DynToken& verdictToken = r.verdictToken;
  verdictToken.setString(PT::eProxyServer, SystemInfo::hostName());
  verdictToken.setUInt(PT::eStatus, r.status);
  // The status says whether the request was refused, while this code gives the precise result.
  // With OTP_REQUIRED the status can still be 0.
  verdictToken.setUInt(PT::eAuthStatus, static_cast<uint32_t>(r.verdict.code));
  verdictToken.setString(PT::eAuthMessage, r.verdict.message);
  verdictToken.setUInt(PT::eAuthPolicyValue, static_cast<uint32_t>(r.verdict.policyValue));
  // A reply handed over in pieces still fails, as an encoded one does, when
  // its user token is too big for an element; answers of agents come nested
  // as they were read.
  if (replyWithNested() || !r.domainAnswers.empty() || user.encodedSize() > DynToken::kMaxElementData) {
    token.setDynToken(MT::eSyncUserToken, user);
    token.setDynToken(MT::eProxyResponseToken, verdictToken);
    token.setDynTokenArray(MT::eDomainResponsesToken, r.domainAnswers);
  } else {
    token.remove(MT::eSyncUserToken);  // an agent's, when one was asked
  }
  token.setUInt(MT::eTTL, static_cast<uint32_t>(timer_.getTimeRemaining()));
}

// False for one case alone: an in-process exchange whose caller reads through readReply while no
// dump is logged. The nested copies can be spared there, as the pieces are handed over directly.
bool APXWorker::replyWithNested() const {
  return !exchange_ || replyRead_ == ReplyRead::Whole || service_.log().admits(7);
}

// Delivers the reply by one of three roads, the connection, the exchange or the caller's token,
// and returns the parts from where they lie afterwards, since two of the roads move them.
APXWorker::Sent APXWorker::sendReply(DynToken& token, DynToken* reply, Request& r) {
  const LogDispatcher& log = service_.log();
  token.dump(log, "Token for Client");
  const int64_t total = timer_.getTimeSinceStart();
  if (stream_) {
    // readRequest lifted the deadline, so a new one is set: a client that stops reading cannot
    // hold the worker longer than the time-out.
    stream_->setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(ioTimeoutMs_));
    token.send(*stream_);
    ASX_LOG(log, 7, fmt::format("Response successfully sent to client (Total time: {} ms)!", total));
    stream_->close();
    return {token, r.user, r.verdictToken, r.domainAnswers};
  }
  if (exchange_) {
    Exchange& x = *exchange_;
    x.message = std::move(token);
    x.user = std::move(r.user);
    x.verdict = std::move(r.verdictToken);
    x.domains = std::move(r.domainAnswers);
    // Set after all four parts are in place.
    x.replied = true;
    ASX_LOG(log, 7, fmt::format("Response successfully sent to internal client (Total time: {} ms)!", total));
    // r's tokens have been moved from, so the parts must be taken from the exchange.
    return {x.message, x.user, x.verdict, x.domains};
  }
  // The caller gave its reply token up for this one.
  if (reply) *reply = std::move(token);
  ASX_LOG(log, 7, fmt::format("Response successfully sent to internal client (Total time: {} ms)!", total));
  // Without a reply pointer nothing was moved, so token still holds the message for the analytics.
  return {reply ? *reply : token, r.user, r.verdictToken, r.domainAnswers};
}

// Called when the reply has already been delivered, so the client does not wait for it. Without an
// analytics object nothing is written.
void APXWorker::writeAnalytics(const Sent& sent, const Request& r) {
  if (AGWAnalytics* analytics = service_.analytics()) {
    analytics->writeMsgType2(r.messageId, static_cast<uint32_t>(APXListener::connectionCount()), currentThreadId(), 0,
                             sent.message, sent.user, sent.verdict, sent.domains, timer_,
                             static_cast<uint32_t>(r.clientConnectTime), static_cast<uint32_t>(r.verifyTime),
                             static_cast<uint32_t>(r.syncTime));
  }
}

#undef ASX_LOG_FUNC
// Ends the shared name: log calls from here on are again labelled with the function they stand in.
#define ASX_LOG_FUNC __func__

}  // namespace asx
