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

namespace asx {

namespace {

using MT = SyncMessageToken;
using UT = SyncUserToken;
using PT = ProxyResponseToken;
using Src = ASXVariable::SourceType;
using Action = ASXVariable::MultivalueAction;

constexpr const char* kSystemUserModeVariable = "__lgwSystemUserMode__";

int64_t msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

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
    if (v.sourceType != Src::LDAPUser) continue;
    if (!StringHelper::equalsIgnoreCase(v.name, "userCertificate") &&
        !StringHelper::equalsIgnoreCase(v.name, "userCertificate;binary"))
      continue;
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
      if (value.size() == certificate.size() &&
          std::equal(value.begin(), value.end(), certificate.begin(),
                     [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
        ASX_LOG(log, 7, "User certificate match!");
        return std::nullopt;
      }
    }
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
          if (!done_.wait_until(g, deadline, [this] { return finished_; })) {
            expired_ = true;
            ::shutdown(fd_, SHUT_RDWR);
          }
        }) {}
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
  std::thread thread_;
};

}  // namespace

APXWorker::APXWorker(APX& service, int fd, std::string peer)
    : service_(service), connection_(std::make_unique<ClientConnection>(fd)), peer_(std::move(peer)) {}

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

int32_t APXWorker::clientTypeToSourceType(uint32_t clientType) {
  switch (clientType) {
    case 1: return Src::Vesprin;
    case 2: return Src::WebGateway;
    case 4: return Src::Proxy;
    default: return Src::Undefined;
  }
}

uint32_t APXWorker::clientTypeToTransmitMask(uint32_t clientType) {
  switch (clientType) {
    case 1: return 1;
    case 2: return 2;
    default: return 0;
  }
}

bool APXWorker::clientTypeAccepted(uint32_t clientType) {
  return ((APXConfigCore::kClientTypeMask >> (clientType % 32)) & 1u) != 0;
}

void APXWorker::run() { run(nullptr, nullptr, ""); }

void APXWorker::run(const DynToken* request, DynToken* reply, const std::string& clientName, ReplyRead replyRead) {
  const LogDispatcher& log = service_.log();
  replyRead_ = replyRead;
  try {
    if (reply) *reply = DynToken();
    const APXConfig& cfg = service_.DEFAULTCONFIG();
    ioTimeoutMs_ = cfg.configCore().listenerSettings().rcvTimeoutMs();
    timer_.init(ioTimeoutMs_);
    DynToken token;
    if (!request) {
      token = readRequest(cfg);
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
  if (stream_) stream_->close();
  if (connection_) connection_->close();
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
    stream_->setDeadline(TlsStream::kNoDeadline);
    return token;
  } catch (const std::exception& e) {
    if (connection_->wasCutOff()) throw Error("Request not read: the connection was cut off to make room for a new client");
    throw;
  }
}

bool APXWorker::trustedAsService() const {
  if (!stream_) return true;  // the gateways inside this process
  X509Ptr peer = stream_->peerCertificate();
  if (!peer) return false;
  const std::string print = CertificateTrust::thumbprint(peer.get());
  const APXConfigCore& core = service_.DEFAULTCONFIG().configCore();
  for (const auto& listed : core.systemUserModeClientCertificates) {
    std::string want = StringHelper::toUpper(listed);
    std::erase(want, ':');
    if (want == print) return true;
  }
  try {
    const Pkcs12Bundle own = Pkcs12Bundle::load(core.tlsPkcs12Name, core.tlsPkcs12Password);
    return own.certificate() && X509_cmp(own.certificate(), peer.get()) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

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
  TcpSocket::setTimeouts(stream_->fd(), std::max(1, wait), std::max(1, wait));
  DynToken answer;
  {
    ReadDeadline deadline(stream_->fd(), std::chrono::steady_clock::now() + std::chrono::milliseconds(wait));
    try {
      answer = DynToken::recv(*stream_);
    } catch (const std::exception& e) {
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
  eventExchange(1, qotpData(timeoutMs, isEnrollment), "QOTP", timeoutMs, -1);
}

void APXWorker::sendEventFIDO2(int32_t timeoutMs, const std::string& challenge, std::string& answer,
                               bool isEnrollment, const std::string& id, const std::string& relyingPartyID,
                               const std::string& suffix) {
  answer = eventExchange(2, fido2Data(timeoutMs, challenge, isEnrollment, id, relyingPartyID, suffix), "FIDO2",
                         timeoutMs, timeoutMs);
}

std::string APXWorker::sendEventOTPNotification(int32_t timeoutMs) {
  return eventExchange(3, std::to_string(timeoutMs), "OTPNotification", timeoutMs,
                       timeoutMs > INT32_MAX - 1000 ? INT32_MAX : timeoutMs + 1000);
}

void APXWorker::serve(DynToken& token, DynToken* reply) {
  const LogDispatcher& log = service_.log();
  const APXConfig* cfg = &service_.DEFAULTCONFIG();
  token.dump(log, "Token from Client");

  ASXVariableManager vars(cfg->configVariables(), cfg->configProfileForwarding(), log, Src::Proxy);
  const int64_t clientConnectTime = timer_.getTimeSinceStart();

  // The whole request, counted from its start, must fit into the client's time to live less 500 ms.
  timer_.setExpiryFromStart(static_cast<int64_t>(token.getUInt(MT::eTTL)) - 500);
  const uint32_t clientType = token.getUInt(MT::eClientType);
  if (timer_.isTimeout()) throw Error(fmt::format("Timeout, clientConnectTime: {} ms", clientConnectTime));
  if (!clientTypeAccepted(clientType))
    throw Error("Client Type " + SyncMessageToken::getClientTypeWString(clientType) + " is not allowed!)");
  if (clientType == MT::kClientLdapReplicator) throw Error("Client type LDR is not supported by this Ambrel Proxy!");

  const std::string version = token.getString(MT::eVersion, true);
  const std::string buildDate = token.getString(MT::eBuildDate, true);
  std::string messageId = token.getString(MT::eSyncMessageID, false);
  if (messageId.empty()) {
    messageId = SyncClient::newGuid();
    token.setString(MT::eSyncMessageID, messageId);
  }
  const std::string summary = "Client: " + SyncMessageToken::getClientTypeWString(clientType) + " (" + version + "[" +
                              buildDate + "]), UUID: " + messageId + ", ttl: " +
                              std::to_string(timer_.getTimeRemaining()) + " ms, type: ";

  uint32_t status = 0;
  CLDAPReturn verdict(CLDAPReturnCode::ERROR, "");
  vars.addVar("__authType__", "0", Src::Proxy, Action::Overwrite);
  QLCSessionInfo session;

  if (!token.has(MT::eSyncUserToken)) throw Error("Invalid SyncMessage-Token");
  DynToken user = token.getDynToken(MT::eSyncUserToken);
  const uint32_t syncType = user.getUInt(UT::SyncType);
  ASX_LOG(log, 7, summary + "SyncUser: " + SyncUserToken::getSyncTypeAsString(syncType));

  std::string certificateUser;  // the user name mapped from a smart-card certificate
  std::optional<std::vector<uint8_t>> clientCertificate;  // the smart-card certificate as received
  if (user.has(UT::eClientCertificate) && user.has(UT::eSignedData)) {
    const APXConfigCore& core = cfg->configCore();
    try {
      const std::vector<uint8_t>& certificate = user.getBytes(UT::eClientCertificate);
      clientCertificate = certificate;
      APXCertHelper::ValidateCertificate(certificate, core.userCertificateCAFile, core.userCertificateCADir,
                                         core.userCertificateCheckFlags);
      APXCertHelper::ValidateSignature(certificate, user.getBytes(UT::eSignedData));
      ASX_LOG(log, 7, "Client certificate and signature validated successfully!");
      const std::string subject = APXCertHelper::subjectName(certificate);
      std::string rule;
      certificateUser =
          ASXConfigUserCertificateMapping::performCertificateMapping(subject, core.userCertificateMappings, rule);
      ASX_LOG(log, 7, "Certificate DN Mapping [" + rule + "]: '" + subject + "' -> '" + certificateUser + "'");
      vars.addVar("__authType__", "1", Src::Proxy, Action::Overwrite);
      if (certificateUser.empty()) {
        status = PT::kErrorAuthentication;
        verdict = CLDAPReturn(CLDAPReturnCode::CERT_MAPPING_FAILED, "APX: User certificate mapping failed");
      }
    } catch (const std::exception& e) {
      ASX_LOG_EXC(log, e, "User certificate verification failed");
      certificateUser.clear();
      status = PT::kErrorAuthentication;
      verdict = CLDAPReturn(CLDAPReturnCode::ERROR, std::string("APX: User certificate verification failed: ") + e.what());
    }
  }
  user.remove(UT::eClientCertificate);
  user.remove(UT::eSignedData);

  int32_t clientSource = clientTypeToSourceType(clientType);
  // The service's own variables steer the verification (search base, second
  // factor ...): a client that merely declares the proxy's client type does
  // not get to write them.
  if (clientSource == Src::Proxy && !trustedAsService()) {
    ASX_LOG(log, 3, "Client " + peer_ + " declares the client type " + SyncMessageToken::getClientTypeWString(clientType) +
                        " but its certificate is not trusted as this service: its variables are taken as those of an "
                        "unknown client type");
    clientSource = Src::Undefined;
  }
  const APXConfigLogonPolicy* policy = &cfg->configLogonPolicy();
  if (token.getID() != 302) {
    vars.setClientVariables(user, clientSource);
    // Only trusted callers may have the directory looked up with the service's own account.
    if (!vars.getSingleValueVariable(kSystemUserModeVariable, clientSource).empty() && !trustedAsService()) {
      ASX_LOG(log, 3, std::string("Ignoring ") + kSystemUserModeVariable + " from client " + peer_ +
                          ": its certificate is not trusted for the system-user mode");
      vars.addVar(kSystemUserModeVariable, "", clientSource, Action::Delete);
    }
    vars.dumpVariables("setClientVariables");
    auto applyCase = [&](const char* name, uint32_t casePolicy) {
      if (casePolicy == 0) return;
      std::string v = vars.getSingleValueVariable(name, clientSource);
      if (casePolicy == 1) v = UnicodeCase::toUpper(v);
      else if (casePolicy == 2) v = UnicodeCase::toLower(v);
      vars.addVar(name, v, clientSource, Action::Overwrite);
    };
    applyCase("__user__", policy->userNameCasePolicy);
    applyCase("__authUser__", policy->authUserNameCasePolicy);
  }

  const std::string forward = vars.performProfileForwarding();
  if (!forward.empty()) {
    ASX_LOG(log, 7, "Forward to profile: '" + forward + "'");
    auto it = service_.profiles().find(forward);
    if (it == service_.profiles().end())
      throw Error("The given key '" + forward + "' was not present in the dictionary.");
    cfg = it->second.get();
    policy = &cfg->configLogonPolicy();
    vars.setConfigVariables(cfg->configVariables());
  }

  const std::string workstation = user.getString(UT::eWorkstation, false);
  const std::vector<std::string> attributeRequest = user.getStringArray(UT::eUserAttributeRequest, false);
  if (user.has(UT::eOTPEnrollmentData)) session.otpEnrollmentData = user.getString(UT::eOTPEnrollmentData, false);
  session.logonPolicy = *policy;
  {
    DynToken fresh(UT::tokenID);
    if (!workstation.empty()) fresh.setString(UT::eWorkstation, workstation);
    fresh.setUInt(UT::SyncType, syncType);
    user = std::move(fresh);
  }

  vars.dumpVariables("before POINT_BeforeAuth");
  vars.mapVariables("BeforeAuth");
  vars.dumpVariables("after POINT_BeforeAuth");
  std::vector<DynToken> domainAnswers;
  int64_t verifyTime = 0;

  if (status == 0) {
    if (vars.getSingleValueVariable("__FIDO22AuthWOUser__", clientSource).empty())
      session.authUser = vars.getSingleValueVariable("__authUser__", clientSource);
    session.authPassword = vars.getSingleValueVariable("__authPassword__", clientSource);
    session.authPasswordWithoutOTP = session.authPassword;
    session.authNewPassword = vars.getSingleValueVariable("__authNewPassword__", clientSource);
    session.userAttributesRequest = vars.getLDAPUserAttributeRequest();
    session.groupAttributesRequest = vars.getLDAPGroupAttributeRequest();
  }

  if (status == 0) {
    if (policy->enablePasswordComplexity != 0 && !session.authNewPassword.empty() &&
        !PasswordPolicy::validateComplexity(session.authNewPassword, session.authUser)) {
      ASX_LOG(log, 7, "The new password does not meet the complexity requirements!");
      status = PT::kErrorAuthentication;
      verdict = CLDAPReturn(CLDAPReturnCode::PWD_POLICY_VIOLATION,
                            "APX: The new password does not meet the complexity requirements!");
    } else if (certificateUser.empty() && utf16Units(session.authPassword) < policy->minPwdLen) {
      // A certificate logon proves the user without a password.
      ASX_LOG(log, 7, "The password is too short!");
      status = PT::kErrorAuthentication;
      verdict = CLDAPReturn(CLDAPReturnCode::WRONG_PWD, "APX: The password is too short!");
    }
  }

  if (status == 0) {
    if (cfg->configCore().allowClientAttributeRequests != 0)
      for (const auto& a : attributeRequest) session.userAttributesRequest.push_back(a);
    session.variableManager = &vars;
    session.workstation = workstation;
    session.syncUUID = messageId;
    session.ldapAction |= LDAP_ACTION::AUTHENTICATE | LDAP_ACTION::USER_INFO | LDAP_ACTION::GROUPS_INFO;
    if (!session.authNewPassword.empty()) session.ldapAction |= LDAP_ACTION::PWD_CHG;
    if (cfg->configCore().compareUserCertificate != 0 && clientCertificate)
      session.userAttributesRequest.push_back("userCertificate");
    if (!certificateUser.empty()) {
      if (certificateUser.find('=') != std::string::npos) {
        session.logonUserDN = certificateUser;
      } else {
        session.authUser = certificateUser;
        session.ldapAction |= LDAP_ACTION::SMARTCARD_LOGON;
      }
    }

    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t mode = cfg->configCore().enableProxyLogon;
    if (mode == APXConfigCore::kAuthModeLDAP) {
      Verifier* verifier = service_.ldapVerifier();
      try {
        if (!verifier) throw Error("No directory verification is available");
        verdict = verifier->verify(*cfg, session, *this);
      } catch (const std::exception& e) {
        ASX_LOG_EXC(log, e, "LDAP verify failed");
        verdict = CLDAPReturn(CLDAPReturnCode::ERROR, "");
      }
      ASX_LOG(log, 7, "LDAP verify done: " + verdict.toString());
    } else if (mode == APXConfigCore::kAuthModeActiveDirectory) {
      throw Error("Active Directory authentication mode can only be enabled on Windows!");
    } else {
      throw Error("Illegal authenticationMode");
    }
    verifyTime = msSince(t0);
    ASX_LOG(log, 7, "LDAP: '" + verdict.toString() + "', logonHost: '" + session.logonHost + "', logonUserDN: '" +
                        session.logonUserDN + "', time: " + std::to_string(verifyTime) + " ms");
  }
  const AccountManagementConfigAttribute& groupSettings = session.groupSettings;

  if (verdict.isAuthOK() && (session.ldapAction & LDAP_ACTION::PWD_CHG))
    vars.addVar("authPassword", vars.getSingleValueVariable("authNewPassword"), Src::Proxy);
  if (verdict.isAuthOK() && cfg->configCore().compareUserCertificate != 0 && clientCertificate) {
    if (auto refused = compareWithDirectory(log, vars, *clientCertificate)) {
      status = PT::kErrorAuthentication;
      verdict = std::move(*refused);
    }
  }

  if (status == 0 && verdict.isAuthOK() && vars.getSingleValueVariable("__authUser__", Src::Proxy).empty())
    throw Error("NO username is set!");

  int64_t syncTime = 0;
  const bool authOnly = (syncType & 0xFF) == UT::kAuthOnly;
  // A logon that still owes its second factor ends as OTP_REQUIRED below:
  // it is no verified account, so no agent may take it over.
  const bool secondFactorOwed = policy->enableMFA != 0 && verdict.isAuthOK() &&
                                ((AccountManagementConfigAttribute::isRequired(groupSettings.otpRequired) &&
                                  !session.secondFactorChecked) ||
                                 (vars.getSingleValueVariable("OTPUpdateNeeded") == "1" &&
                                  AccountManagementConfigAttribute::isRequired(groupSettings.otpUpdate)));
  if (status != 0 || !verdict.isAuthOK() || authOnly) {
    if (!verdict.isAuthOK()) status = status == 0 ? PT::kErrorAuthentication : status;
  } else if (secondFactorOwed) {
    if (!cfg->configSyncDomain().empty())
      ASX_LOG(log, 7, "No sync to the agents: the logon still needs its second factor");
  } else if (vars.getSingleValueVariable(kSystemUserModeVariable, clientSource) == "1" ||
             (session.ldapAction & LDAP_ACTION::SMARTCARD_LOGON)) {
    // Verified with the service's own directory account: the request holds
    // no password of the user that the agents could take over.
    if (!cfg->configSyncDomain().empty())
      ASX_LOG(log, 7, "No sync to the agents: the request was verified in system-user mode");
  } else {
    const bool dumpTokens = (service_.DEFAULTCONFIG().configLog().logMask & APXLogMask::URGENCY_EXT_TOKEN_DUMP) != 0;
    syncTime = APXAgentSync::synchronise(log, *cfg, dumpTokens, vars, token, user, timer_, domainAnswers);
  }

  vars.mapVariables("AfterSync");
  vars.dumpVariables("after POINT_AfterSync");

  std::string userName = vars.getSingleValueVariable("__user__", Src::Proxy);
  if (userName.empty()) userName = vars.getSingleValueVariable("__user__", Src::Vesprin);

  const uint32_t transmitMask = clientTypeToTransmitMask(clientType);
  std::vector<std::string> replyVariables;
  // A refused logon tells nothing of the second factor: not that a code was
  // right, nor how the user's device is set up.
  const bool refused = status != 0;
  if (policy->enableMFA != 0 && !refused) {
    if (policy->accountMgmtSource != 0) {
      if (groupSettings.valid) {
        const std::string& type = groupSettings.otpType;
        vars.addVar("OTPIssuer", policy->OTPIssuer, Src::Proxy);
        vars.addVar("OTPType", type, Src::Proxy);
        vars.addVar("OTPRequired", AccountManagementConfigAttribute::convertToClientValue(groupSettings.otpRequired),
                    Src::Proxy);
        vars.addVar("OTPUpdate", AccountManagementConfigAttribute::convertToClientValue(groupSettings.otpUpdate),
                    Src::Proxy);
        if (type == "totp" || type == "hotp" || type == "qotp") {
          vars.addVar("OTPDigits", groupSettings.otpDigits, Src::Proxy);
          vars.addVar("OTPAlgorithm", groupSettings.otpAlgorithm, Src::Proxy);
        }
        if (type == "totp" || type == "qotp") vars.addVar("OTPPeriod", groupSettings.otpPeriod, Src::Proxy);
        if (type == "fido2") vars.addVar("OTPFIDO2UseRK", groupSettings.fido2UseRK, Src::Proxy);
      } else {
        ASX_LOG(log, 1, "The account management config attribute value is not valid: " + groupSettings.error);
      }
    }
    if (auto keys = service_.cloudKeys(); keys && service_.cloudClient()) {
      std::string data = "&PK=" + keys->GetPublicKeyBase32() + "&S=" +
                         keys->createSignatureBase32(userName + "@" + policy->OTPWebServiceDomainName);
      if (!policy->MFAWebServiceAddress.empty()) data += "&WS=" + policy->MFAWebServiceAddress;
      vars.addVar("OTPqotpData", data, Src::Proxy);
    }
    vars.addVar("OTPqotpDomainName", policy->OTPWebServiceDomainName, Src::Proxy);
    vars.addVar("OTPqotpDomainUUID", policy->OTPWebServiceDomainUUID, Src::Proxy);
    replyVariables = vars.getTransmitVariables(transmitMask, "", true);

    // Only the verification itself tells that a second factor was checked;
    // no variable decides it, since clients can write variables.
    if (AccountManagementConfigAttribute::isRequired(groupSettings.otpRequired) && !session.secondFactorChecked) {
      if (verdict.isAuthOK()) verdict.code = CLDAPReturnCode::OTP_REQUIRED;
    }
    if (verdict.code != CLDAPReturnCode::OTP_REQUIRED && vars.getSingleValueVariable("OTPUpdateNeeded") == "1" &&
        AccountManagementConfigAttribute::isRequired(groupSettings.otpUpdate) && verdict.isAuthOK())
      verdict.code = CLDAPReturnCode::OTP_REQUIRED;
  } else {
    replyVariables = vars.getTransmitVariables(transmitMask, "", false);
  }
  if (refused)
    std::erase_if(replyVariables, [](const std::string& v) { return startsWith(v, "OTP") || startsWith(v, "QOTP"); });

  std::erase_if(replyVariables, [](const std::string& v) { return startsWith(v, "OTP_TRUSTED_SESSION_TOKEN="); });
  // A token lets a later logon skip the second factor: only after one was
  // checked. A logon on a token gets that same token back, so that its
  // lifetime runs from the logon that checked the second factor and never grows.
  if (status == 0 && verdict.isAuthOK() && session.secondFactorChecked &&
      (policy->enableMFA & APXConfigLogonPolicy::EnableMFA::TRUSTED_SESSION_TOKEN) &&
      vars.getSingleValueVariable("OTP_NOTIFICATION", Src::Vesprin) == "1") {
    if (!session.trustedSessionToken.empty())
      replyVariables.push_back("OTP_TRUSTED_SESSION_TOKEN=" + session.trustedSessionToken);
    else if (auto engine = service_.tokenEngine())
      replyVariables.push_back("OTP_TRUSTED_SESSION_TOKEN=" + engine->getSessionToken(session.authUser, workstation));
  }

  user.setString(UT::eUser, userName);
  user.setString(UT::ePassword, vars.getSingleValueVariable("__password__", Src::Proxy));
  user.setString(UT::eAuthUser, vars.getSingleValueVariable("__authUser__", Src::Proxy));
  // The protected copy is for clients and agents that take the password over.
  // An in-process caller that reads the reply only through readReply never
  // sees it, and nor does anyone else unless the reply is dumped (a dump
  // shows the field's length).
  if (stream_ || replyRead_ == ReplyRead::Whole || log.admits(7))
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
  std::vector<std::string> syncAttributes = replyVariables;
  for (auto& a : vars.getLDAPUserAttributeResponse(attributeRequest)) syncAttributes.push_back(std::move(a));
  user.setStringArray(UT::eSyncAttributes, syncAttributes);

  DynToken verdictToken(PT::tokenID);
  verdictToken.setString(PT::eProxyServer, SystemInfo::hostName());
  verdictToken.setUInt(PT::eStatus, status);
  verdictToken.setUInt(PT::eAuthStatus, static_cast<uint32_t>(verdict.code));
  verdictToken.setString(PT::eAuthMessage, verdict.message);
  verdictToken.setUInt(PT::eAuthPolicyValue, static_cast<uint32_t>(verdict.policyValue));
  token.setDynToken(MT::eSyncUserToken, user);
  token.setDynToken(MT::eProxyResponseToken, verdictToken);
  token.setDynTokenArray(MT::eDomainResponsesToken, domainAnswers);
  token.setUInt(MT::eTTL, static_cast<uint32_t>(timer_.getTimeRemaining()));

  token.dump(log, "Token for Client");
  const int64_t total = timer_.getTimeSinceStart();
  if (stream_) {
    stream_->setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(ioTimeoutMs_));
    token.send(*stream_);
    ASX_LOG(log, 7, fmt::format("Response successfully sent to client (Total time: {} ms)!", total));
    stream_->close();
  } else {
    if (reply) *reply = token;
    ASX_LOG(log, 7, fmt::format("Response successfully sent to internal client (Total time: {} ms)!", total));
  }

  if (AGWAnalytics* analytics = service_.analytics()) {
    analytics->writeMsgType2(messageId, static_cast<uint32_t>(APXListener::connectionCount()),
                             currentThreadId(), 0, token, user, verdictToken, domainAnswers,
                             timer_, static_cast<uint32_t>(clientConnectTime), static_cast<uint32_t>(verifyTime),
                             static_cast<uint32_t>(syncTime));
  }
}

}  // namespace asx
