/*
 * Runs the enrolment portal's sign-ins and one-time code enrolments against the gateway service. A
 * sign-in opens an exchange on its own thread; a final reply yields an authenticated session,
 * while an event asking for a second factor parks the exchange in an unauthenticated one until the
 * matching phase 2 request takes it out. Enrolment then needs an authenticated session: prepare
 * creates the secret, enrollOTP sends it. lock_ guards the session map and the retired exchanges,
 * each session's own lock its changing fields; the two are not held together. Exchanges that are
 * done with go through retire, so that requests need not wait for their threads.
 */
#include "webconsole/enroll/WebEnrollLogic.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/token/StatusAuth.h"
#include "common/util/Base64.h"
#include "common/util/DecimalText.h"
#include "common/util/Error.h"
#include "webconsole/enroll/OtpEnrollment.h"
#include "webconsole/enroll/QrCodeBitmap.h"
#include "webconsole/enroll/WebAuthnAssertion.h"
#include "common/log/LogOrigin.h"

namespace asx::webconsole {

using namespace webapi;
using Event = SyncClientThread::Event;

namespace {

// Overwrites the characters before clearing, since clear() alone leaves them in the buffer.
// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}
// Leaves the optional unset, not empty: takeEnrolment takes an unset secret to mean that none was
// prepared.
void wipe(std::optional<std::string>& s) {
  if (s) wipe(*s);
  s.reset();
}

// Field 0 of an event's data: the time-out it announces, in milliseconds.
int32_t eventTimeout(const std::string& data) {
  // "30000;abc" gives 30000. Without a ";" find returns npos and the whole text is parsed.
  const DecimalText n = DecimalText::parseInt32(std::string_view(data).substr(0, data.find(';')));
  if (!n.value) throw FormatError("The time-out of the event data is not a 32-bit decimal number: '" + data + "'");
  return *n.value;
}

// Missing text and text that is no 32-bit number both count as 0, so a malformed variable does not
// fail the sign-in.
int32_t intOrZero(const std::optional<std::string>& text) {
  if (!text) return 0;
  return DecimalText::parseInt32(*text).value.value_or(0);
}

std::string statusName(uint32_t status) {
  // A status without a known name is shown as its number.
  const auto name = statusAuthName(static_cast<int32_t>(status));
  return name ? std::string(*name) : std::to_string(status);
}

std::string wallText(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

}  // namespace

// Shared between the map and the requests working on it, so a session removed by a sweep or a
// logoff stays valid until the last request lets go. The fields above the lock are read without it
// and must not change after creation.
struct WebEnrollLogic::EnrollSession {
  // Fixed at creation.
  std::string sessionID;
  std::string user;
  std::string password;  // for the enrolment request; never logged or written
  Clock::time_point created;
  std::chrono::system_clock::time_point createdWall;  // for the log

  std::mutex lock;  // guards everything below
  std::optional<std::string> otpTypeInUse, otpIssuer, otpType, otpDigits, otpAlgorithm, otpPeriod, qotpDomainName,
      qotpDomainUUID, qotpData, otpSecret, syncUUID;
  Exchange syncThread;  // the open exchange waiting for pending
  std::optional<Event> pending;
  Kind pendingKind = Kind::Otp;
  bool authenticated = false;
  bool busy = false;  // a request of this session talks to the gateway service

  // Takes no lock: the last owner is gone, so no other thread can reach the fields.
  ~EnrollSession() {
    wipe(password);
    wipe(otpSecret);
  }
};

namespace {

// Marks a session busy for one request; the mark goes with the object.
template <class S>
struct BusyMark {
  // A reference, not an owner: declare the mark after the SessionPtr, so that it is destroyed
  // first and the session still exists when the mark is cleared.
  S& s;
  ~BusyMark() {
    std::lock_guard<std::mutex> g(s.lock);
    s.busy = false;
  }
};

const char* kindText(int kind) {
  // Indexed by the Kind value cast to int, so the order has to follow that enumeration; a new kind
  // needs a text here.
  static const char* const kTexts[] = {"a one-time code", "a QOTP confirmation", "a FIDO2 assertion"};
  return kTexts[kind];
}

template <class T>
std::unique_ptr<T> startSignInAnswer() {
  auto a = std::make_unique<T>();
  // These start as empty text or 0 instead of unset. An answer asking for a second factor keeps
  // the empty issuer and the zeros; a completed sign-in overwrites them.
  a->sessionID = std::string();
  a->issuer = std::string();
  a->enrollRequired = 0;
  a->updateRequired = 0;
  return a;
}

// The gateway service's request for a sign-in: the user's credentials and
// the client variables of the request, after the portal's own.
SyncClientUserData signInUserData(const EnrollSignInRequest& request) {
  SyncClientUserData u;
  u.user = request.user;
  u.password = request.password;
  // Unset entries are skipped: the variables {"A=1", unset, "B=2"} become {"OTP_NOTIFICATION=1",
  // "A=1", "B=2"}.
  std::vector<std::string> vars{"OTP_NOTIFICATION=1"};
  if (request.variables)
    for (const auto& v : *request.variables)
      if (v) vars.push_back(*v);
  u.syncAttributes = std::move(vars);
  return u;
}

// Copies the user's data and the domains' answers of a completed sign-in into a.
void copyUserAndDomains(const SyncClientResponse& r, EnrollSignInResponse& a) {
  UserData d;
  if (r.userData) {
    const SyncClientUserData& ud = *r.userData;
    d.username = ud.returnedUser;
    d.surname = ud.surname;
    d.givenName = ud.givenName;
    // The group list is created even when it stays empty, whereas the attributes stay unset if the
    // reply has none. Without user data in the reply, the answer still gets an empty UserData.
    d.groups.emplace();
    for (const auto& gname : ud.groups) d.groups->push_back(gname);
    if (ud.syncAttributes) {
      d.syncAttributes.emplace();
      for (const auto& v : *ud.syncAttributes) d.syncAttributes->push_back(v);
    }
  }
  a.userData = std::move(d);
  a.syncDomains.emplace();
  for (const SyncClientResponseDomain& dom : r.domains) {
    SyncDomain sd;
    sd.domainName = dom.domainName;
    sd.agentName = dom.domainServer;
    sd.responseCode = static_cast<int32_t>(dom.responseFlags);
    sd.actionCode = static_cast<int32_t>(dom.actionFlags);
    a.syncDomains->push_back(std::move(sd));
  }
}

}  // namespace

WebEnrollLogic::WebEnrollLogic(const LogDispatcher& log, EnrollSettings settings, Now now)
    : log_(log), settings_(std::move(settings)), now_(std::move(now)) {
  // Started in the body, when the members the loop uses are initialised. An interval of 0 starts
  // no thread; expired sessions then go when a sign-in or the use of an expired session sweeps.
  if (settings_.sweepInterval.count() > 0) sweeper_ = std::thread(&WebEnrollLogic::sweepLoop, this);
}

WebEnrollLogic::~WebEnrollLogic() {
  {
    std::lock_guard<std::mutex> g(sweepMutex_);
    // Set under the mutex so that the loop cannot miss it between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  sweepWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  // Both containers are emptied into locals, so the exchanges are joined without lock_ held and
  // while live_, which their deleter counts down, still exists.
  std::map<std::string, SessionPtr> sessions;
  std::vector<Exchange> retired;
  {
    std::lock_guard<std::mutex> g(lock_);
    sessions.swap(sessions_);
    retired.swap(retired_);
  }
  // Every exchange is cancelled before the first is joined, so their threads wind down side by
  // side and not one after the other.
  for (auto& [id, s] : sessions) {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->syncThread) s->syncThread->cancel();
  }
  for (auto& x : retired) x->cancel();
  // Leaving scope joins every exchange.
}

void WebEnrollLogic::sweepLoop() {
  std::unique_lock<std::mutex> g(sweepMutex_);
  while (!stopping_) {
    // The predicate ends the wait early on shutdown and sends a spurious wake-up back to waiting.
    sweepWake_.wait_for(g, settings_.sweepInterval, [&] { return stopping_; });
    if (stopping_) break;
    // Released during the sweep, so the destructor can set the flag without waiting for it to end.
    g.unlock();
    sweep();
    g.lock();
  }
}

void WebEnrollLogic::sweep() {
  const auto validity = std::chrono::seconds(settings_.sessionValidityEnroll);
  const Clock::time_point now = now_();
  // Sessions and exchanges are moved out under lock_ and dealt with after it is released: end()
  // leads to retire(), which takes lock_ itself, and deleting an exchange joins its thread.
  std::vector<SessionPtr> expired;
  std::vector<Exchange> ended;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Age counts from creation, and use does not extend it. With a validity of 600 s, a session
      // of exactly 600 s is kept and an older one goes.
      if (now - it->second->created > validity) {
        expired.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    // The predicate moves a finished exchange into ended before the emptied element is erased, so
    // it is destroyed at the end of sweep().
    std::erase_if(retired_, [&](Exchange& x) {
      if (!x->finished()) return false;
      ended.push_back(std::move(x));
      return true;
    });
  }
  for (const SessionPtr& s : expired) end(*s);
  if (!expired.empty()) ASX_LOG(log_, 7, fmt::format("Removed {} expired enrolment session(s)", expired.size()));
  // The expired sessions' passwords are wiped as the last owner lets go of them.
}

void WebEnrollLogic::end(EnrollSession& s) {
  // Taken out under the session's lock but retired after it, because retire() takes lock_. The
  // password stays, since a request still running may read it without the lock.
  Exchange x;
  {
    std::lock_guard<std::mutex> g(s.lock);
    x = std::move(s.syncThread);
    s.pending.reset();
    wipe(s.otpSecret);
  }
  if (x) retire(std::move(x));
}

size_t WebEnrollLogic::sessionCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_.size();
}

// Counts exchanges from creation until their deletion is complete, retired ones included.
size_t WebEnrollLogic::exchangeCount() const { return live_.load(); }

void WebEnrollLogic::retire(Exchange exchange) {
  exchange->cancel();
  // Deleting an unfinished exchange would make the caller wait for its thread, so such a one is
  // parked in retired_ until a sweep finds it finished.
  if (exchange->finished()) return;  // joined right here, at once
  std::lock_guard<std::mutex> g(lock_);
  retired_.push_back(std::move(exchange));
}

WebEnrollLogic::Exchange WebEnrollLogic::newExchange() {
  ++live_;
  // The deleter counts down after the delete, so an exchange still being joined is counted. It
  // uses this, so no exchange may outlive the object.
  return Exchange(new SyncClientThread(log_, settings_.exchangeMargin), [this](SyncClientThread* x) {
    delete x;
    --live_;
  });
}

SyncClientRequestConfig WebEnrollLogic::clientConfig() const {
  SyncClientRequestConfig c;
  c.host = settings_.proxyHost;
  c.port = settings_.proxyPort;
  c.pkcs12File = settings_.syncClientPkcs12Name;
  c.pkcs12Password = settings_.syncClientPkcs12Password;
  c.caFile = settings_.caFile;
  c.sslProtocols = settings_.enabledSslProtocolsSyncClient;
  return c;
}

// Returns null exactly when error has been set. The authenticated argument keeps the two stages
// apart: a session awaiting its second factor cannot enrol, and a signed-in one cannot answer a
// factor again.
WebEnrollLogic::SessionPtr WebEnrollLogic::getEnrollSession(const std::optional<std::string>& sessionID,
                                                            Answer& error, bool authenticated) {
  if (!sessionID || sessionID->empty()) {
    error = setAndLogError(log_, RESULT::SESSIONID, "Invalid sessionID!");
    return nullptr;
  }
  SessionPtr s;
  bool expired = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(*sessionID);
    if (it != sessions_.end()) {
      // The copied pointer keeps the session alive once lock_ is released, even if a sweep removes
      // it meanwhile.
      s = it->second;
      expired = now_() - s->created > std::chrono::seconds(settings_.sessionValidityEnroll);
    }
  }
  if (!s) {
    error = setAndLogError(log_, RESULT::SESSIONID, "Invalid sessionID!");
    return nullptr;
  }
  if (expired) {
    // Called after lock_ is released, since sweep() takes it. It removes this session along with
    // the other expired ones.
    sweep();
    error = setAndLogError(log_, RESULT::SESSIONID, "Session expired!");
    return nullptr;
  }
  std::lock_guard<std::mutex> g(s->lock);
  if (s->authenticated != authenticated) {
    error = setAndLogError(log_, RESULT::SESSIONID, "Session authentication mismatch!");
    return nullptr;
  }
  ASX_LOG(log_, 7,
          fmt::format("Enroll session: user: {}, created: {}, lastUsed: {}, syncUUID: {}", s->user,
                      wallText(s->createdWall), wallText(s->createdWall), s->syncUUID.value_or("")));
  return s;
}

WebEnrollLogic::SessionPtr WebEnrollLogic::getEnrolmentSession(const std::optional<std::string>& sessionID,
                                                                Answer& error) {
  SessionPtr s = getEnrollSession(sessionID, error, true);
  if (!s) return nullptr;
  // Tested after the session, so a caller without a valid one gets the session error and does not
  // learn of the read-only mode.
  if (settings_.ldapReadOnlyMode != 0) {
    error = std::make_unique<GenericResponse>(GenericResponse::error(kReadOnly));
    return nullptr;
  }
  return s;
}

WebEnrollLogic::SessionPtr WebEnrollLogic::newSession(const EnrollSignInRequest& request, bool authenticated) {
  auto s = std::make_shared<EnrollSession>();
  s->sessionID = SyncClient::newGuid();
  // Dereferenced unchecked: checkSignIn has to have accepted the request first.
  s->user = *request.user;
  s->password = *request.password;
  // Expiry is measured with the now_ clock; the wall-clock time below serves the log.
  s->created = now_();
  s->createdWall = std::chrono::system_clock::now();
  s->authenticated = authenticated;
  return s;
}

Answer WebEnrollLogic::addSession(const SessionPtr& s) {
  std::lock_guard<std::mutex> g(lock_);
  // Checked again although checkSignIn did so: the lock was free during the exchange, and other
  // sign-ins may have taken the last places. Null means that the session was added.
  if (sessions_.size() >= settings_.maxEnrollSessions) return setAndLogError(log_, RESULT::ERROR, kTooManySessions);
  sessions_.emplace(s->sessionID, s);
  return nullptr;
}

// The caller holds the session's lock. A reply without user data is read like one without
// variables.
void WebEnrollLogic::storeVariables(EnrollSession& s, const SyncClientResponse& r) {
  const std::optional<std::vector<std::string>> none;
  const auto& vars = r.userData ? r.userData->syncAttributes : none;
  auto get = [&](const char* name) { return SyncClient::getSingleValueVariable(vars, name); };
  s.otpTypeInUse = get("OTPTypeInUse");
  s.otpIssuer = get("OTPIssuer");
  s.otpType = get("OTPType");
  s.otpDigits = get("OTPDigits");
  s.otpAlgorithm = get("OTPAlgorithm");
  s.otpPeriod = get("OTPPeriod");
  s.qotpDomainName = get("OTPqotpDomainName");
  s.qotpDomainUUID = get("OTPqotpDomainUUID");
  s.qotpData = get("OTPqotpData");
}

// Reads the session fields that storeVariables fills, so it has to run after it, under the same
// lock.
void WebEnrollLogic::fillSignInAnswer(const EnrollSession& s, const SyncClientResponse& r, EnrollSignInResponse& a) {
  const std::optional<std::vector<std::string>> none;
  const auto& vars = r.userData ? r.userData->syncAttributes : none;
  a.result = std::string(RESULT::SUCCESS);
  a.sessionID = s.sessionID;
  a.issuer = s.otpIssuer;
  a.enrollRequired = intOrZero(SyncClient::getSingleValueVariable(vars, "OTPRequired"));
  a.updateRequired = intOrZero(SyncClient::getSingleValueVariable(vars, "OTPUpdate"));
  a.enrollType = s.otpType;
  a.currentEnrolledType = s.otpTypeInUse.value_or("");
}

// Returns null when the reply is a success, in which case r is known to hold a value and callers
// may dereference it. The order matters: r->status can be read once a time-out and a missing reply
// are ruled out.
Answer WebEnrollLogic::failedReply(int32_t rc, const std::optional<SyncClientResponse>& r, bool numericStatus) {
  if (rc == SyncClientThread::kTimedOut) return setAndLogError(log_, RESULT::ERROR, kNoAnswerInTime);
  if (rc != 0 || !r) return setAndLogError(log_, RESULT::APX_COMM, "Ambrel Proxy communication failed, rc: " + std::to_string(rc));
  if (r->status != 0 && r->status != 19)
    return setAndLogError(log_, RESULT::APX, "Ambrel Proxy failure, rc: " + std::to_string(r->status));
  // With message "Denied" and authStatus 5, numericStatus gives "Denied (5)"; otherwise the status
  // name, if there is one, follows the message.
  if (r->status == 19)
    return setAndLogError(log_, RESULT::APX_AUTH,
                          "Ambrel Proxy authentication failure: " + r->authMessage +
                              (numericStatus ? " (" + std::to_string(r->authStatus) + ")" : " " + statusName(r->authStatus)));
  return nullptr;
}

Answer WebEnrollLogic::startExchange(SyncClientUserData& request, const std::string& messageId, Exchange& x,
                                     int32_t& rc, std::optional<SyncClientResponse>& r, std::optional<Event>& ev) {
  // Stored in the caller's variable before run(), so that the caller's catch block can retire the
  // exchange if run() throws.
  x = newExchange();
  rc = x->run(clientConfig(), request, r, ev, true, std::nullopt, messageId, Clock::now() + settings_.firstAnswerWait);
  // The request has been handed over by now, so the caller's copies of the password and the
  // enrolment record, which holds the secret, are cleared whatever the outcome.
  wipe(request.password);
  wipe(request.otpEnrollmentData);
  if (rc == SyncClientThread::kTimedOut) {
    retire(std::move(x));
    return setAndLogError(log_, RESULT::ERROR, kNoAnswerInTime);
  }
  // Without a reply or an event there is nothing to go on with. A null return therefore promises
  // at least one of them; rc may still be non-zero and is judged by failedReply.
  if (!r && !ev) {
    retire(std::move(x));
    return setAndLogError(log_, RESULT::APX, "Ambrel Proxy general failure, rc: " + std::to_string(rc));
  }
  if (ev) ASX_LOG(log_, 7, fmt::format("Got an EventData response, id: {}, data: {}", ev->type, ev->data));
  return nullptr;
}

Answer WebEnrollLogic::checkSignIn(const EnrollSignInRequest& request) {
  if (!request.user || request.user->empty() || !request.password || request.password->empty())
    return setAndLogError(log_, RESULT::APX, "user or password are not set!");
  // Sweeping first frees the places of expired sessions. The limit is then tested before the
  // gateway service is contacted, which spares an exchange whose session could not be kept.
  sweep();
  std::lock_guard<std::mutex> g(lock_);
  if (sessions_.size() >= settings_.maxEnrollSessions) return setAndLogError(log_, RESULT::ERROR, kTooManySessions);
  return nullptr;
}

// A step of enrollSignIn: its line logs as enrollSignIn(), where it always stood.
#undef ASX_LOG_FUNC
#define ASX_LOG_FUNC "enrollSignIn"

// Picks the second factor by event type and fills the matching part of the answer. An unknown type
// gives nullopt; malformed event data throws, and enrollSignIn retires the exchange.
std::optional<WebEnrollLogic::Kind> WebEnrollLogic::signInFactor(const Event& ev, EnrollSignInResponse& a) const {
  if (ev.type == 1) {
    a.qotpTimeout = eventTimeout(ev.data);
    a.result = std::string(RESULT::APX_AUTH_QOTP_REQ);
    return Kind::Qotp;
  }
  if (ev.type == 2) {
    a.fido2AuthChallenge = Fido2AuthChallenge::Parse(ev.data);
    ASX_LOG(log_, 7, "Received a FIDO2 auth event: " + a.fido2AuthChallenge->ToString());
    a.result = std::string(RESULT::APX_AUTH_FIDO2_REQ);
    return Kind::Fido2;
  }
  if (ev.type == 3) {
    a.otpTimeout = eventTimeout(ev.data);
    a.result = std::string(RESULT::APX_AUTH_OTP_NOTIFICATION);
    return Kind::Otp;
  }
  return std::nullopt;
}

#undef ASX_LOG_FUNC
// The functions below log under their own names again.
#define ASX_LOG_FUNC __func__

// Exchange, event and kind change together under one lock, since takePending judges them as a
// unit.
void WebEnrollLogic::holdPending(EnrollSession& s, Exchange x, std::optional<Event>& ev, Kind kind) {
  std::lock_guard<std::mutex> g(s.lock);
  s.syncThread = std::move(x);
  s.pending = std::move(ev);
  s.pendingKind = kind;
}

Answer WebEnrollLogic::holdSignIn(const EnrollSignInRequest& request, std::optional<Event>& ev, Exchange& x,
                                  EnrollSignInResponse& a) {
  const std::optional<Kind> kind = signInFactor(*ev, a);
  if (!kind) {
    retire(std::move(x));
    return setAndLogError(log_, RESULT::APX, "Ambrel Proxy general failure (2)");
  }
  SessionPtr s = newSession(request, false);
  // Done before the session enters the map, so no request can find it without its exchange. x is
  // passed as a copy and still refers to the exchange if addSession refuses.
  holdPending(*s, x, ev, *kind);
  if (Answer refused = addSession(s)) {
    retire(std::move(x));
    return refused;
  }
  // Gives up this share and leaves the exchange to the session.
  x.reset();
  a.sessionID = s->sessionID;
  return nullptr;
}

// Locked because in phase 2 the session is already in the map. The new syncUUID later serves as
// the message id of the enrolment and goes into the authenticator's URI, so both carry the same
// value.
void WebEnrollLogic::recordSignIn(EnrollSession& s, const SyncClientResponse& r, EnrollSignInResponse& a) {
  std::lock_guard<std::mutex> g(s.lock);
  s.authenticated = true;
  storeVariables(s, r);
  s.syncUUID = SyncClient::newGuid();
  fillSignInAnswer(s, r, a);
}

Answer WebEnrollLogic::completeSignIn(const EnrollSignInRequest& request, const SyncClientResponse& r,
                                      EnrollSignInResponse& a) {
  SessionPtr s = newSession(request, true);
  // The session is filled before it is added, so other requests never see it half signed in. If it
  // is refused, it ends here and its destructor wipes the password.
  recordSignIn(*s, r, a);
  if (Answer refused = addSession(s)) return refused;
  copyUserAndDomains(r, a);
  return nullptr;
}

Answer WebEnrollLogic::enrollSignIn(const EnrollSignInRequest& request) {
  // Declared outside the try block so the catch can retire it. Moving it into retire() leaves it
  // null, which is why the catch tests it first.
  Exchange x;
  try {
    auto a = startSignInAnswer<EnrollSignInResponse>();
    if (Answer refused = checkSignIn(request)) return refused;
    SyncClientUserData u = signInUserData(request);
    std::optional<SyncClientResponse> r;
    std::optional<Event> ev;
    int32_t rc = 0;
    if (Answer failed = startExchange(u, "", x, rc, r, ev)) return failed;
    // An event means that the gateway service waits for a second factor: the exchange stays open
    // in the session, and the answer tells the client which phase 2 to call.
    if (ev) {
      if (Answer refused = holdSignIn(request, ev, x, *a)) return refused;
      return a;
    }
    retire(std::move(x));
    if (Answer failed = failedReply(rc, r, false)) return failed;
    ASX_LOG(log_, 7, "Ambrel Proxy authentication success.");
    if (Answer refused = completeSignIn(request, *r, *a)) return refused;
    return a;
  } catch (const std::exception& e) {
    if (x) retire(std::move(x));
    return errorHandler(log_, e);
  }
}

// Takes the exchange out of the session, so one request at a time can answer it. The checks come
// before any change: a request of the wrong kind leaves the pending factor in place. After success
// the caller has to set up a BusyMark, which clears busy again.
WebEnrollLogic::Exchange WebEnrollLogic::takePending(EnrollSession& s, Kind kind, Event& event, Answer& error) {
  std::lock_guard<std::mutex> g(s.lock);
  if (s.busy) {
    error = setAndLogError(log_, RESULT::ERROR, kBusy);
    return nullptr;
  }
  if (!s.syncThread || !s.pending) {
    error = setAndLogError(log_, RESULT::ERROR, kNothingPending);
    return nullptr;
  }
  if (s.pendingKind != kind) {
    error = setAndLogError(log_, RESULT::ERROR,
                           std::string("The pending second factor is not ") + kindText(static_cast<int>(kind)) + "!");
    return nullptr;
  }
  s.busy = true;
  event = std::move(*s.pending);
  s.pending.reset();
  return std::move(s.syncThread);
}

Answer WebEnrollLogic::finishPhase2(const SessionPtr& s, Exchange x, const Event& event) {
  std::optional<SyncClientResponse> r;
  // Waits until the due time that came with the event, not for the first-answer wait of a new
  // exchange.
  const int32_t rc = x->getResponse(r, event.due);
  retire(std::move(x));
  if (Answer failed = failedReply(rc, r, false)) return failed;
  ASX_LOG(log_, 7, "Ambrel Proxy authentication success.");
  auto a = startSignInAnswer<EnrollSignInResponse>();
  // Turns the waiting session into an authenticated one under the same session ID. After a failed
  // reply this is not reached, and with the exchange gone the client has to sign in anew.
  recordSignIn(*s, *r, *a);
  return a;
}

// The common path of the three second factors. answerFor either returns a refusal, or returns null
// with the text to send in its argument; leaving that unset sends nothing and just waits for the
// reply.
Answer WebEnrollLogic::phase2(const std::optional<std::string>& sessionID, Kind kind, const AnswerFor& answerFor) {
  try {
    Answer error;
    SessionPtr s = getEnrollSession(sessionID, error, false);
    if (!s) return error;
    Event ev;
    Exchange x = takePending(*s, kind, ev, error);
    if (!x) return error;
    // Created right after takePending set busy, so the returns and exceptions from here on clear
    // it.
    BusyMark<EnrollSession> mark{*s};
    std::optional<std::string> answer;
    if (Answer refused = answerFor(answer)) {
      retire(std::move(x));  // the gateway service is told at once that no answer comes
      return refused;
    }
    if (answer) x->putAnswer(std::move(*answer));
    return finishPhase2(s, std::move(x), ev);
  } catch (const std::exception& e) {
    return errorHandler(log_, e);
  }
}

Answer WebEnrollLogic::enrollSignInOTPPhase2(const EnrollSignInRequestOTPPhase2& request) {
  return phase2(request.sessionID, Kind::Otp, [&](std::optional<std::string>& answer) {
    // A missing code is sent as an empty one, so the gateway service decides on it.
    answer = request.otp.value_or("");
    return Answer();
  });
}

Answer WebEnrollLogic::enrollSignInQOTPPhase2(const EnrollSignInRequestQOTPPhase2& request) {
  // Nothing to send: the confirmation does not come through this request, which waits for the
  // outcome.
  return phase2(request.sessionID, Kind::Qotp, [](std::optional<std::string>&) { return Answer(); });
}

Answer WebEnrollLogic::enrollSignInFIDO2Phase2(const EnrollSignInRequestFIDO2Phase2& request) {
  return phase2(request.sessionID, Kind::Fido2, [&](std::optional<std::string>& answer) {
    // Caught here and not in phase2, so that a bad assertion becomes a refusal and phase2 retires
    // the exchange on its regular path.
    try {
      if (!request.fido2Assert) throw FormatError("The request holds no FIDO2 answer");
      const FIDO2Assert parsed = ParseWebAuthnAssertion(*request.fido2Assert);
      ASX_LOG(log_, 7,
              fmt::format("Parsed authenticator data: {} bytes, signature: {} bytes, client data hash: {} bytes",
                          parsed.authenticatorData.size(), parsed.signature.size(), parsed.clientDataHash.size()));
      answer = parsed.Serialize();
      return Answer();
    } catch (const std::exception& e) {
      return setAndLogError(log_, RESULT::ERROR, std::string("Error parsing assertion: ") + e.what());
    }
  });
}

Answer WebEnrollLogic::enrollLogoff(const EnrollLogoffRequest& request) {
  Answer error;
  SessionPtr s = getEnrollSession(request.sessionID, error, true);
  if (!s) return error;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(s->sessionID);
    // Compares the pointer as well as the ID, so that just the very session looked up above is
    // removed.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  // After the removal, so no new request can find the session while its exchange is cancelled and
  // its secret wiped.
  end(*s);
  return std::make_unique<GenericResponse>(GenericResponse::success());
}

Answer WebEnrollLogic::enrollOTPPrepare(const EnrollOTPPrepareRequest& request) {
  try {
    Answer error;
    SessionPtr s = getEnrolmentSession(request.sessionID, error);
    if (!s) return error;
    auto a = std::make_unique<EnrollOTPPrepareResponse>();
    a->qrCode = std::string();
    OtpAuthFields f;
    {
      std::lock_guard<std::mutex> g(s->lock);
      // Each call makes a new secret, so a QR code from an earlier call no longer matches what
      // enrollOTP will send. The fields are copied under the lock, and the slower rendering runs
      // without it.
      wipe(s->otpSecret);
      s->otpSecret = newOtpSecret();
      f = {s->otpType,   s->user,           s->otpSecret,      s->otpIssuer, s->otpAlgorithm, s->otpDigits,
           s->otpPeriod, s->qotpDomainName, s->qotpDomainUUID, s->syncUUID,  s->qotpData};
    }
    std::optional<std::string> uri = otpAuthUri(f);
    // Wiped before the type error is returned, so that path leaves no copy in f either.
    wipe(f.secret);
    if (!uri) return setAndLogError(log_, RESULT::ERROR, "Invalid otpType (" + f.type.value_or("") + ")!");
    const std::vector<uint8_t> bmp = QrCodeBitmap::render(*uri);
    // The URI contains the secret in readable form and is not needed once the image is drawn.
    wipe(*uri);
    a->qrCode = Base64::encode(bmp);
    return a;
  } catch (const std::exception& e) {
    return errorHandler(log_, e);
  }
}

Answer WebEnrollLogic::takeEnrolment(EnrollSession& s, const EnrollOTPRequest& request, SyncClientUserData& u,
                                     std::optional<std::string>& messageId, Exchange& earlier) {
  std::lock_guard<std::mutex> g(s.lock);
  // For totp and hotp an empty code is accepted; for other types a present but empty one is
  // refused. An unset type equals none of these texts.
  const bool codeless = s.otpType == "totp" || s.otpType == "hotp";
  if (request.otp && request.otp->empty() && !codeless) return setAndLogError(log_, RESULT::ERROR, "Empty OTP!");
  const bool withSecret = codeless || s.otpType == "qotp";
  // enrollOTPPrepare has to come first for the types that work with a secret; otherwise there
  // would be none to send.
  if (withSecret && !s.otpSecret)
    return setAndLogError(log_, RESULT::ERROR, "No authenticator has been prepared for this session!");
  // The gateway service reads the record by these separators.
  if (s.user.find_first_of(";:$") != std::string::npos)
    return setAndLogError(log_, RESULT::ERROR, "This user name cannot be enrolled: it holds \";\", \":\" or \"$\"!");
  if (s.busy) return setAndLogError(log_, RESULT::ERROR, kBusy);
  // Set after the last refusal, so a refused request leaves neither the mark nor a changed session
  // behind.
  s.busy = true;
  // A new enrolment replaces a QOTP confirmation still pending.
  earlier = std::move(s.syncThread);
  s.pending.reset();
  u.user = s.user;
  u.password = s.password;
  u.otpEnrollmentData = getOTPEnrollmentData(s.otpType, s.user, s.otpDigits, s.otpAlgorithm, s.otpPeriod,
                                             s.otpSecret, request.otp, std::string());
  // The identifier made at sign-in, which enrollOTPPrepare also put into the URI.
  messageId = s.syncUUID;
  return nullptr;
}

Answer WebEnrollLogic::enrollOTP(const EnrollOTPRequest& request) {
  Exchange x;
  try {
    Answer error;
    SessionPtr s = getEnrolmentSession(request.sessionID, error);
    if (!s) return error;
    SyncClientUserData u;
    std::optional<std::string> messageId;
    Exchange earlier;
    if (Answer refused = takeEnrolment(*s, request, u, messageId, earlier)) return refused;
    BusyMark<EnrollSession> mark{*s};
    // Retired here and not in takeEnrolment, which holds the session's lock while retire() takes
    // lock_.
    if (earlier) retire(std::move(earlier));
    auto a = std::make_unique<EnrollOTPResponse>();
    std::optional<SyncClientResponse> r;
    std::optional<Event> ev;
    int32_t rc = 0;
    if (Answer failed = startExchange(u, messageId.value_or(""), x, rc, r, ev)) return failed;
    if (ev) {
      // A QOTP confirmation is the one second step an enrolment can lead to; other events end the
      // exchange.
      if (ev->type != 1) {
        retire(std::move(x));
        return setAndLogError(log_, RESULT::APX, "Ambrel Proxy general failure (2)");
      }
      // The session is authenticated, so this pending confirmation is reached through
      // enrollQOTPPhase2, not through the sign-in's phase 2, which demands an unauthenticated one.
      holdPending(*s, std::move(x), ev, Kind::Qotp);
      a->result = std::string(RESULT::APX_AUTH_QOTP_REQ);
      return a;
    }
    retire(std::move(x));
    // Here the authentication status is reported as a number, unlike in the sign-in.
    if (Answer failed = failedReply(rc, r, true)) return failed;
    ASX_LOG(log_, 7, "Ambrel Proxy authentication success.");
    return a;
  } catch (const std::exception& e) {
    if (x) retire(std::move(x));
    return errorHandler(log_, e);
  }
}

Answer WebEnrollLogic::enrollQOTPPhase2(const EnrollQOTPPhase2Request& request) {
  try {
    Answer error;
    SessionPtr s = getEnrolmentSession(request.sessionID, error);
    if (!s) return error;
    Event ev;
    // Finds the exchange that enrollOTP parked. It is taken out for good, so after a failed or
    // late confirmation enrollOTP has to be called again.
    Exchange x = takePending(*s, Kind::Qotp, ev, error);
    if (!x) return error;
    BusyMark<EnrollSession> mark{*s};
    std::optional<SyncClientResponse> r;
    // As with the QOTP sign-in, no answer is sent; the call waits for the reply until the event is
    // due.
    const int32_t rc = x->getResponse(r, ev.due);
    retire(std::move(x));
    if (Answer failed = failedReply(rc, r, false)) return failed;
    ASX_LOG(log_, 7, "Ambrel Proxy authentication success.");
    return std::make_unique<EnrollOTPResponse>();
  } catch (const std::exception& e) {
    return errorHandler(log_, e);
  }
}

}  // namespace asx::webconsole
