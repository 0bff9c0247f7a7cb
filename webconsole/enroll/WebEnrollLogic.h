#pragma once
// The enrolment portal's logic: an end user signs in through the gateway
// service (with a second factor when it asks for one, over an exchange that
// stays open between the HTTP requests) and then enrols an authenticator
// app for TOTP, HOTP or QOTP from a QR code. Knows nothing of HTTP: each
// operation takes the request record and returns the answer record (an
// error answer is a bare GenericResponse).
//
// Sessions live in one table under one lock and are swept: an entry older
// than sessionValidityEnroll goes with its exchange ended and its secrets
// wiped, and the table holds at most maxEnrollSessions entries. Each session
// has a lock of its own for its changing state; the two locks are never held
// at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log/Log.h"
#include "common/token/SyncClient.h"
#include "webapi/EnrollMessages.h"
#include "webconsole/enroll/EnrollAnswers.h"
#include "webconsole/enroll/SyncClientThread.h"

namespace asx::webconsole {

// What the portal takes from the console's configuration.
struct EnrollSettings {
  std::string proxyHost = "127.0.0.1";
  int32_t proxyPort = 2003;
  std::string syncClientPkcs12Name;
  std::string syncClientPkcs12Password;
  std::string caFile;  // a further CA the gateway service's certificate may chain to ("" none)
  uint32_t enabledSslProtocolsSyncClient = 3072;
  uint32_t sessionValidityEnroll = 300;  // seconds from a session's creation
  uint32_t ldapReadOnlyMode = 0;         // non-zero: no enrolment
  size_t maxEnrollSessions = 1000;       // sign-ins past it are refused
  // Added to the time-out an event announces, for the exchange's wait for the
  // user's answer and for the request's wait for the outcome.
  std::chrono::milliseconds exchangeMargin{2000};
  // A request's wait for the gateway service's first answer: the client's
  // connect time-out and its socket time-out, and a margin.
  std::chrono::milliseconds firstAnswerWait{37000};
  // The background sweep's period; 0 runs none (callers sweep).
  std::chrono::milliseconds sweepInterval{5000};
};

class WebEnrollLogic {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // log must outlive the object. now: the clock of session ages (tests turn it).
  WebEnrollLogic(const LogDispatcher& log, EnrollSettings settings, Now now = Clock::now);
  // Ends every exchange and waits for them (each within the client's own time-outs).
  ~WebEnrollLogic();
  WebEnrollLogic(const WebEnrollLogic&) = delete;
  WebEnrollLogic& operator=(const WebEnrollLogic&) = delete;

  Answer enrollSignIn(const webapi::EnrollSignInRequest& request);
  Answer enrollSignInOTPPhase2(const webapi::EnrollSignInRequestOTPPhase2& request);
  Answer enrollSignInQOTPPhase2(const webapi::EnrollSignInRequestQOTPPhase2& request);
  Answer enrollSignInFIDO2Phase2(const webapi::EnrollSignInRequestFIDO2Phase2& request);
  Answer enrollLogoff(const webapi::EnrollLogoffRequest& request);
  Answer enrollOTPPrepare(const webapi::EnrollOTPPrepareRequest& request);
  Answer enrollOTP(const webapi::EnrollOTPRequest& request);
  Answer enrollQOTPPhase2(const webapi::EnrollQOTPPhase2Request& request);

  // Removes the sessions older than sessionValidityEnroll (their exchanges
  // ended, their secrets wiped) and lets go of exchanges that have ended.
  void sweep();
  size_t sessionCount() const;
  // Exchanges that still run (held by a session, a request, or ending).
  size_t exchangeCount() const;

  // Refusal texts of this portal.
  static constexpr const char* kTooManySessions = "Too many enrolment sessions are open, please try again later!";
  static constexpr const char* kNothingPending = "No second factor is pending for this session!";
  static constexpr const char* kBusy = "Another request of this session is still running!";
  static constexpr const char* kNoAnswerInTime = "The gateway service did not answer in time!";
  static constexpr const char* kReadOnly = "This function is not available in LDAP read only mode!";

 private:
  struct EnrollSession;
  using SessionPtr = std::shared_ptr<EnrollSession>;
  using Exchange = std::shared_ptr<SyncClientThread>;
  enum class Kind { Otp, Qotp, Fido2 };

  SessionPtr getEnrollSession(const std::optional<std::string>& sessionID, Answer& error, bool authenticated);
  // A signed-in session that may enrol (not in read-only mode), or null and the refusal in error.
  SessionPtr getEnrolmentSession(const std::optional<std::string>& sessionID, Answer& error);
  SessionPtr newSession(const webapi::EnrollSignInRequest& request, bool authenticated);
  Answer addSession(const SessionPtr& s);
  SyncClientRequestConfig clientConfig() const;
  Exchange newExchange();
  // Starts an exchange for request (its secrets wiped afterwards) and waits
  // for its first answer; the error answer when none came or it failed
  // outside the client (the exchange then ended), else null.
  Answer startExchange(SyncClientUserData& request, const std::string& messageId, Exchange& x, int32_t& rc,
                       std::optional<SyncClientResponse>& r, std::optional<SyncClientThread::Event>& ev);
  // A session taken out of the table: its exchange ended, its secret wiped
  // (the password goes with the last owner of the session).
  void end(EnrollSession& s);
  // Ends an exchange nobody waits for; it is let go of once it has ended.
  void retire(Exchange exchange);
  // Takes the session's pending exchange for a phase 2 of that kind, or gives the refusal.
  Exchange takePending(EnrollSession& s, Kind kind, SyncClientThread::Event& event, Answer& error);
  void release(EnrollSession& s);
  // Keeps x in s, waiting for the answer to the event ev of that kind.
  static void holdPending(EnrollSession& s, Exchange x, std::optional<SyncClientThread::Event>& ev, Kind kind);
  // The refusal of a sign-in without user or password, or when the table is full; else null.
  Answer checkSignIn(const webapi::EnrollSignInRequest& request);
  // The second factor the event of a sign-in asks for, its fields set in a;
  // none for an event of no known type.
  std::optional<Kind> signInFactor(const SyncClientThread::Event& ev, webapi::EnrollSignInResponse& a) const;
  // Keeps x, waiting for ev's answer, in a new session not yet signed in, and
  // gives its ID in a; on a refusal (returned) x has ended.
  Answer holdSignIn(const webapi::EnrollSignInRequest& request, std::optional<SyncClientThread::Event>& ev,
                    Exchange& x, webapi::EnrollSignInResponse& a);
  // Marks s signed in with the variables of r, and fills a from them.
  static void recordSignIn(EnrollSession& s, const SyncClientResponse& r, webapi::EnrollSignInResponse& a);
  // Adds a signed-in session for the reply r and fills a; the refusal when the table is full.
  Answer completeSignIn(const webapi::EnrollSignInRequest& request, const SyncClientResponse& r,
                        webapi::EnrollSignInResponse& a);
  // Checks an enrolment request against s and marks s busy; fills the
  // request u for the gateway service and hands over s's earlier exchange.
  Answer takeEnrolment(EnrollSession& s, const webapi::EnrollOTPRequest& request, SyncClientUserData& u,
                       std::optional<std::string>& messageId, Exchange& earlier);
  // A sign-in's phase 2 of that kind: answerFor gives what the waiting
  // exchange is handed (none for a push) or a refusal, which ends the exchange.
  using AnswerFor = std::function<Answer(std::optional<std::string>& answer)>;
  Answer phase2(const std::optional<std::string>& sessionID, Kind kind, const AnswerFor& answerFor);
  Answer finishPhase2(const SessionPtr& s, Exchange exchange, const SyncClientThread::Event& event);
  static void storeVariables(EnrollSession& s, const SyncClientResponse& r);
  static void fillSignInAnswer(const EnrollSession& s, const SyncClientResponse& r, webapi::EnrollSignInResponse& a);
  Answer failedReply(int32_t rc, const std::optional<SyncClientResponse>& r, bool numericStatus);
  void sweepLoop();

  const LogDispatcher& log_;
  const EnrollSettings settings_;
  const Now now_;

  mutable std::mutex lock_;  // the enrolment lock: the table and the retired exchanges
  std::map<std::string, SessionPtr> sessions_;
  std::vector<Exchange> retired_;
  std::atomic<size_t> live_{0};  // exchanges made and not yet destroyed

  std::mutex sweepMutex_;
  std::condition_variable sweepWake_;
  bool stopping_ = false;  // guarded by sweepMutex_
  std::thread sweeper_;
};

}  // namespace asx::webconsole
