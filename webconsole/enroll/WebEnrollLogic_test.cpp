// The enrolment logic against a token listener of ours scripted per case.
#include "webconsole/enroll/WebEnrollLogic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>

#include "common/config/ConfigHelper.h"
#include "common/util/Base64.h"
#include "tests/support/FakeTokenListener.h"
#include "tests/support/Fido2Authenticator.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"

namespace asx::webconsole {
namespace {

using namespace std::chrono_literals;
using namespace webapi;
using test::FakeTokenListener;
using Conn = FakeTokenListener::Connection;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The variables of a successful reply, chosen so that mix-ups show. OTPTypeInUse (hotp) differs
// from OTPType (totp), so swapping the current type and the type to enrol fails a test. " +1 " has
// to be read as 1, while "soon" has to be read as 0 and not fail the sign-in.
const std::vector<std::string> kTotpVars{"OTPTypeInUse=hotp", "OTPIssuer=ACME", "OTPType=totp", "OTPDigits=6",
                                         "OTPAlgorithm=SHA1", "OTPPeriod=30",   "OTPRequired= +1 ", "OTPUpdate=soon"};

// A clock that the test turns.
struct TestClock {
  // Atomic because a logic call may run on another thread than the test's own, as the std::async
  // call of SecondCallWhileOneRunsIsRefusedAtOnce does.
  std::atomic<int64_t> offsetSeconds{0};
  WebEnrollLogic::Now now() {
    // Real time keeps running under the offset: at offset 299 a session made at offset 0 has about
    // one second left of its 300. The lambda holds this, so the clock must stay in place for as
    // long as the logic lives.
    return [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(offsetSeconds.load()); };
  }
};

// The member order matters. Members are destroyed in reverse, so logic goes first, while the log
// it refers to and the clock its function points into still exist. For the same reason the tests
// declare their listener before the Portal: exchanges end while the listener is still there.
struct Portal {
  LogDispatcher log;
  test::SharedRecorder* lines;
  TestClock clock;
  std::unique_ptr<WebEnrollLogic> logic;

  explicit Portal(int port, std::function<void(EnrollSettings&)> adjust = {}) {
    auto l = std::make_unique<test::SharedRecorder>();
    // Taken before the move, since l is empty afterwards. The recorder then belongs to log, so
    // this pointer is good for as long as log is.
    lines = l.get();
    log.addTarget(std::move(l));
    const test::TestPki& pki = test::TestPki::shared();
    EnrollSettings s;
    s.proxyPort = port;
    s.syncClientPkcs12Name = pki.clientP12();
    s.syncClientPkcs12Password = pki.password();
    s.caFile = pki.caPem();
    // Short, so that unanswered events end soon: one that announces 1500 ms is waited for 1500 +
    // 500 = 2000 ms.
    s.exchangeMargin = 500ms;
    s.firstAnswerWait = 15s;
    // No background sweep, so the session count changes through the test's own calls and not at a
    // moment of the sweeper's choosing.
    s.sweepInterval = 0ms;
    // Runs after the defaults, so a test can override them, and before the logic is made, because
    // the logic keeps its settings const.
    if (adjust) adjust(s);
    logic = std::make_unique<WebEnrollLogic>(log, s, clock.now());
  }
  std::string errorLines() {
    // Exchange threads may still be logging while a test collects the lines, hence the recorder's
    // mutex.
    std::lock_guard<std::mutex> g(lines->m);
    std::string out;
    for (const auto& [lvl, line] : lines->got)
      if (lvl == 1) out += line + "\n";
    return out;
  }
  // Absent variables and an empty list are different inputs and are passed on as given. The fixed
  // password is the text that the first test looks for in the log.
  Answer signIn(std::optional<std::vector<std::optional<std::string>>> vars = std::nullopt,
                const char* user = "alice") {
    EnrollSignInRequest r;
    r.user = user;
    r.password = "Passw0rd!";
    r.variables = std::move(vars);
    return logic->enrollSignIn(r);
  }
};

template <class T>
const T& as(const Answer& a) {
  // A refusal is a bare GenericResponse, so the cast to a richer type gives null. Throwing with
  // the refusal's own text ends the test with the reason instead of a null access. The reference
  // points into a, so copy what is needed before a temporary answer goes.
  const T* t = dynamic_cast<const T*>(a.get());
  if (!t) throw std::runtime_error("answer of another type: " + a->result.value_or("") + " " + a->errorMessage.value_or(""));
  return *t;
}

// Both fields are optional, and an unset one equals no string, so a missing result or message
// fails here too.
void expectError(const Answer& a, std::string_view result, const std::string& message) {
  EXPECT_EQ(a->result, std::string(result));
  EXPECT_EQ(a->errorMessage, message);
}

// A session signed in without a second factor.
std::string signedIn(Portal& p) {
  // The check below is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value. After a refusal, as() throws, so no caller goes on with an empty ID.
  const Answer a = p.signIn();
  EXPECT_EQ(a->result, "SUCCESS") << a->errorMessage.value_or("") << "\n" << p.errorLines();
  return as<EnrollSignInResponse>(a).sessionID.value_or("");
}

TEST(EnrollSignIn, PlainSuccessSendsTheNotificationVariableFirst) {
  // The portal puts OTP_NOTIFICATION=1 in front of what the client sends. An absent and an empty
  // list both give that one entry, and A=1, B=2 follow it in their own order.
  struct Case {
    std::optional<std::vector<std::optional<std::string>>> vars;
    std::vector<std::string> sent;
  } cases[] = {
      {std::nullopt, {"OTP_NOTIFICATION=1"}},
      {std::vector<std::optional<std::string>>{}, {"OTP_NOTIFICATION=1"}},
      {std::vector<std::optional<std::string>>{"A=1", "B=2"}, {"OTP_NOTIFICATION=1", "A=1", "B=2"}},
  };
  for (const Case& c : cases) {
    FakeTokenListener l([](Conn& c) {
      c.read();
      c.send(FakeTokenListener::reply(0, 0, "", kTotpVars));
    });
    Portal p(l.port());
    const Answer a = p.signIn(c.vars);
    ASSERT_EQ(a->result, "SUCCESS") << a->errorMessage.value_or("");
    const auto& r = as<EnrollSignInResponse>(a);
    ASSERT_TRUE(l.waitReceived(1, 5s));
    const DynToken request = l.received()[0];
    EXPECT_EQ(FakeTokenListener::variablesOf(request), c.sent);
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(r.sessionID->size(), 36u);
    EXPECT_EQ(r.issuer, "ACME");
    EXPECT_EQ(r.enrollType, "totp");
    EXPECT_EQ(r.currentEnrolledType, "hotp");
    // Comes from "OTPRequired= +1 ": blanks and a plus sign around the number are accepted.
    EXPECT_EQ(r.enrollRequired, 1);
    EXPECT_EQ(r.updateRequired, 0) << "letters count as 0";
    ASSERT_TRUE(r.userData);
    EXPECT_EQ(r.userData->username, "alice");
    EXPECT_EQ(r.userData->givenName, "Alice");
    EXPECT_EQ(r.userData->uid, std::nullopt);
    ASSERT_TRUE(r.syncDomains);
    ASSERT_EQ(r.syncDomains->size(), 1u);
    EXPECT_EQ((*r.syncDomains)[0]->domainName, "corp");
    EXPECT_EQ((*r.syncDomains)[0]->agentName, "agent1");
    EXPECT_EQ((*r.syncDomains)[0]->responseCode, 2);
    EXPECT_EQ((*r.syncDomains)[0]->actionCode, 5);
    EXPECT_EQ(p.logic->sessionCount(), 1u);
    // The password and the session ID stay out of the log.
    for (const auto& [lvl, line] : p.lines->got) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("Passw0rd!")));
      EXPECT_THAT(line, ::testing::Not(HasSubstr(*r.sessionID)));
    }
  }
}

TEST(EnrollSignIn, RefusalsAndFailures) {
  // Status 19 gives APX_AUTH with the service's text and the name of the second status (2 becomes
  // WRONG_PWD), or its number where it has no name (4242). Another status gives APX with the
  // number alone: for 17 the text "Invalid credentials" is sent too but does not appear in the
  // answer.
  struct Case {
    const char* name;
    uint32_t status, authStatus;
    const char* result;
    const char* message;
  } cases[] = {
      {"wrong password", 19, 2, "APX_AUTH", "Ambrel Proxy authentication failure: Invalid credentials WRONG_PWD"},
      {"status with no name", 19, 4242, "APX_AUTH", "Ambrel Proxy authentication failure: Invalid credentials 4242"},
      {"other status", 17, 0, "APX", "Ambrel Proxy failure, rc: 17"},
  };
  for (const Case& c : cases) {
    FakeTokenListener l([&](Conn& conn) {
      conn.read();
      conn.send(FakeTokenListener::reply(c.status, c.authStatus, "Invalid credentials", {}));
    });
    Portal p(l.port());
    expectError(p.signIn(), c.result, c.message);
    EXPECT_EQ(p.logic->sessionCount(), 0u) << c.name;
  }
  // Nothing listens: the client's failed exchange.
  Portal nobody(test::freeTcpPort());
  expectError(nobody.signIn(), "APX_COMM", "Ambrel Proxy communication failed, rc: 1");
  // An event type the portal does not know: refused at once, the exchange ended.
  FakeTokenListener odd([](Conn& c) {
    c.read();
    c.send(FakeTokenListener::event(7, "x"));
    // Holds the connection open for up to 3 seconds, so that the refusal comes from the unknown
    // event type and not from a connection that broke.
    c.waitClosed(3s);
  });
  Portal p(odd.port());
  const auto start = std::chrono::steady_clock::now();
  expectError(p.signIn(), "APX", "Ambrel Proxy general failure (2)");
  // 10 seconds is less than the 15 of firstAnswerWait, so an answer within it did not come from
  // that wait running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EnrollSignInRequest empty;
  empty.user = "alice";
  expectError(p.logic->enrollSignIn(empty), "APX", "user or password are not set!");
  // A password that is set but empty is refused just like one that is missing.
  empty.password = "";
  expectError(p.logic->enrollSignIn(empty), "APX", "user or password are not set!");
  // An event whose time-out field is no number fails the call, and its exchange ends.
  FakeTokenListener bad([](Conn& c) {
    c.read();
    c.send(FakeTokenListener::event(3, "soon"));
    c.read();
    c.send(FakeTokenListener::reply(19, 98, "", {}));
  });
  Portal q(bad.port());
  const Answer a = q.signIn();
  EXPECT_EQ(a->result, "ERROR");
  EXPECT_THAT(a->errorMessage.value_or(""), StartsWith("Error: "));
  ASSERT_TRUE(bad.waitReceived(2, 5s)) << "the waiting exchange is told at once";
  // In the answer to event 3 the first field tells whether a code follows: "0;123456" hands one
  // over, "1;" ends the exchange without one.
  EXPECT_EQ(FakeTokenListener::answerOf(bad.received()[1]), "1;");
  EXPECT_EQ(q.logic->sessionCount(), 0u);
}

// Event 3: the code asked for; the phase 2 hands it over.
FakeTokenListener::Script otpNotification(const std::string& timeout, std::latch* beforeReply = nullptr) {
  return [timeout, beforeReply](Conn& c) {
    c.read();
    c.send(FakeTokenListener::event(3, timeout));
    const DynToken answer = c.read();
    // The code has been read by now, but the reply is held back, so the phase 2 call that sent it
    // stays in progress until the test lets go.
    if (beforeReply) beforeReply->wait();
    const bool right = FakeTokenListener::answerOf(answer) == "0;123456";
    c.send(FakeTokenListener::reply(right ? 0 : 19, right ? 0 : 2, right ? "" : "Wrong code", kTotpVars));
  };
}

TEST(EnrollSignInPhase2, OtpCodeAnswersTheEvent) {
  FakeTokenListener l(otpNotification("30000"));
  Portal p(l.port());
  const Answer a = p.signIn();
  ASSERT_EQ(a->result, "APX_AUTH_OTP_NOTIFICATION") << a->errorMessage.value_or("");
  const auto& pending = as<EnrollSignInResponse>(a);
  EXPECT_EQ(pending.otpTimeout, 30000);
  const std::string id = *pending.sessionID;
  // Pending sessions are not for enrolment.
  EnrollOTPPrepareRequest prep;
  prep.sessionID = id;
  // A session exists from the moment the second factor is asked for, but it counts as not
  // authenticated until phase 2 succeeds. Knowing its ID is not enough to enrol.
  expectError(p.logic->enrollOTPPrepare(prep), "SESSIONID", "Session authentication mismatch!");

  EnrollSignInRequestOTPPhase2 r;
  r.sessionID = id;
  r.otp = "123456";
  const Answer done = p.logic->enrollSignInOTPPhase2(r);
  ASSERT_EQ(done->result, "SUCCESS") << done->errorMessage.value_or("");
  const auto& ok = as<EnrollSignInResponse>(done);
  // The pending session itself becomes the signed-in one, so the client goes on with the ID it
  // already has.
  EXPECT_EQ(ok.sessionID, id);
  EXPECT_EQ(ok.enrollType, "totp");
  EXPECT_EQ(ok.issuer, "ACME");
  EXPECT_EQ(ok.currentEnrolledType, "hotp");
  // The answer after a second factor gives the session ID and the values of the reply variables.
  // User data is expected in the answer of a sign-in without a second factor, not here.
  EXPECT_FALSE(ok.userData);
  ASSERT_EQ(l.received().size(), 2u);
  EXPECT_EQ(FakeTokenListener::answerOf(l.received()[1]), "0;123456");
  // Authenticated now: no further phase 2, but enrolment.
  expectError(p.logic->enrollSignInOTPPhase2(r), "SESSIONID", "Session authentication mismatch!");
  EXPECT_EQ(p.logic->enrollOTPPrepare(prep)->result, "SUCCESS");
}

TEST(EnrollSignInPhase2, FailedPhase2LeavesThePendingSessionWithoutExchange) {
  FakeTokenListener l(otpNotification("30000"));
  Portal p(l.port());
  const std::string id = *as<EnrollSignInResponse>(p.signIn()).sessionID;
  EnrollSignInRequestOTPPhase2 r;
  r.sessionID = id;
  r.otp = "000000";
  expectError(p.logic->enrollSignInOTPPhase2(r), "APX_AUTH", "Ambrel Proxy authentication failure: Wrong code WRONG_PWD");
  const auto start = std::chrono::steady_clock::now();
  // An exchange takes one answer. The wrong code used it up, so a second try finds nothing to hand
  // a code to, although the session is still known. Another attempt needs a new sign-in, which
  // opens a new exchange.
  expectError(p.logic->enrollSignInOTPPhase2(r), "ERROR", WebEnrollLogic::kNothingPending);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "refused without waiting";
}

TEST(EnrollSignInPhase2, QotpWaitsForTheFinalReply) {
  FakeTokenListener l([](Conn& c) {
    c.read();
    c.send(FakeTokenListener::event(1, "30000;0"));
    // The pause gives the phase 2 call time to start, so that it normally has to wait for the
    // reply and does not find it already there.
    std::this_thread::sleep_for(300ms);  // the user confirms on the phone
    c.send(FakeTokenListener::reply(0, 0, "", kTotpVars));
  });
  Portal p(l.port());
  const Answer a = p.signIn();
  ASSERT_EQ(a->result, "APX_AUTH_QOTP_REQ") << a->errorMessage.value_or("");
  EXPECT_EQ(as<EnrollSignInResponse>(a).qotpTimeout, 30000);
  EnrollSignInRequestQOTPPhase2 r;
  r.sessionID = as<EnrollSignInResponse>(a).sessionID;
  const Answer done = p.logic->enrollSignInQOTPPhase2(r);
  EXPECT_EQ(done->result, "SUCCESS") << done->errorMessage.value_or("");
  EXPECT_EQ(as<EnrollSignInResponse>(done).sessionID, r.sessionID);
  EXPECT_EQ(l.received().size(), 1u) << "nothing is answered to a push";
}

// Turns standard Base64 into the URL form that browsers use: padding removed, + and / replaced.
// The bytes FB FF encode to "+/8=" and come out as "-_8".
std::string base64Url(const std::vector<uint8_t>& b) {
  std::string s = Base64::encode(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Empty fields are kept, the last one included, so field numbers stay fixed: "a;;b" gives three
// fields, and an empty text gives one empty field.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t end; (end = s.find(';', start)) != std::string::npos; start = end + 1) f.push_back(s.substr(start, end - start));
  f.push_back(s.substr(start));
  return f;
}

// The browser's form of the software authenticator's assertion.
PublicKeyCredentialData browserForm(const std::string& assertion) {
  // Field 1 is the client data as plain JSON, the fields used after it are Base64. Field 4 is
  // passed before field 3, because the constructor takes the two in the opposite order to the
  // text. A text with too few fields makes at() throw.
  const std::vector<std::string> f = split(assertion);
  std::vector<uint8_t> authData = ConfigHelper::fromBase64(f.at(2));
  // A browser gives the authenticator data bare, while the text wraps it in a CBOR byte string.
  // Its head takes two bytes for lengths from 24 to 255, which fits data without extensions: 32
  // bytes of hash, 1 of flags and 4 of counter make 37. Data of 256 bytes or more would need a
  // longer head removed.
  authData.erase(authData.begin(), authData.begin() + 2);  // the CBOR head
  const std::string& json = f.at(1);
  return PublicKeyCredentialData(
      "id", "id", "public-key", std::nullopt,
      AuthenticatorAssertionResponse(base64Url(std::vector<uint8_t>(json.begin(), json.end())), base64Url(authData),
                                     base64Url(ConfigHelper::fromBase64(f.at(4))),
                                     base64Url(ConfigHelper::fromBase64(f.at(3)))));
}

TEST(EnrollSignInPhase2, Fido2AssertionAnswersTheEvent) {
  test::Fido2Authenticator key;
  const std::vector<uint8_t> challenge(32, 0x5A);
  // The event's fields in order include the time-out, the challenge, the credential ID, the
  // relying party ID and the user handle. The answer of the sign-in is checked against the first
  // and the relying party ID below.
  const std::string eventData = "30000;" + Base64::encode(challenge) + ";0;" + test::Fido2Authenticator::base64(key.credentialId()) +
                                ";example.com;0;" + test::Fido2Authenticator::base64(key.userHandle());
  FakeTokenListener l([&](Conn& c) {
    c.read();
    c.send(FakeTokenListener::event(2, eventData));
    c.read();
    c.send(FakeTokenListener::reply(0, 0, "", kTotpVars));
  });
  Portal p(l.port());
  const Answer a = p.signIn();
  ASSERT_EQ(a->result, "APX_AUTH_FIDO2_REQ") << a->errorMessage.value_or("");
  const auto& pending = as<EnrollSignInResponse>(a);
  ASSERT_TRUE(pending.fido2AuthChallenge);
  EXPECT_EQ(pending.fido2AuthChallenge->Timeout, 30000);
  EXPECT_EQ(pending.fido2AuthChallenge->RelyingPartyId, "example.com");
  EXPECT_FALSE(pending.fido2AuthChallenge->IsEnrollment);

  test::Fido2Authenticator::Options o;
  o.rpId = "example.com";
  o.counter = 5;
  // The challenge is taken from the answer, as a browser would take it, and not from the local
  // variable that the event was built from.
  const std::string assertion = key.getAssertion(ConfigHelper::fromBase64(*pending.fido2AuthChallenge->Challenge), o);
  EnrollSignInRequestFIDO2Phase2 r;
  r.sessionID = pending.sessionID;
  r.fido2Assert = browserForm(assertion);
  const Answer done = p.logic->enrollSignInFIDO2Phase2(r);
  ASSERT_EQ(done->result, "SUCCESS") << done->errorMessage.value_or("");
  EXPECT_EQ(as<EnrollSignInResponse>(done).enrollType, "totp");
  ASSERT_EQ(l.received().size(), 2u);
  // browserForm removed the CBOR head, changed the Base64 alphabet and dropped the padding.
  // Equality here means that the portal put all of it back exactly, byte for byte.
  EXPECT_EQ(FakeTokenListener::answerOf(l.received()[1]), assertion) << "the service reads the authenticator's own text";
}

TEST(EnrollSignInPhase2, UnreadableAssertionIsNeverSent) {
  FakeTokenListener l([](Conn& c) {
    c.read();
    c.send(FakeTokenListener::event(2, "30000;Y2hhbGxlbmdl;0;Y3JlZA==;example.com;0;dXNlcg=="));
    c.read();
    c.send(FakeTokenListener::reply(19, 2, "FIDO2 error 0x2D", {}));
  });
  Portal p(l.port());
  const Answer a = p.signIn();
  ASSERT_EQ(a->result, "APX_AUTH_FIDO2_REQ");
  EnrollSignInRequestFIDO2Phase2 r;
  r.sessionID = as<EnrollSignInResponse>(a).sessionID;
  // "!!" lies outside the Base64 alphabets, so the third value cannot be read although the two
  // before it can. This is the case where part of an assertion would be at hand when the error is
  // found.
  r.fido2Assert = PublicKeyCredentialData(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          AuthenticatorAssertionResponse("e30", "AAAA", "!!"));
  const Answer refused = p.logic->enrollSignInFIDO2Phase2(r);
  EXPECT_EQ(refused->result, "ERROR");
  EXPECT_THAT(refused->errorMessage.value_or(""), StartsWith("Error parsing assertion: "));
  ASSERT_TRUE(l.waitReceived(2, 5s));
  // 45 is the 0x2D of the reply's text (2 * 16 + 13). The waiting exchange still has to be told
  // something, or the service would be left waiting for the user.
  EXPECT_EQ(FakeTokenListener::answerOf(l.received()[1]), "rc=45") << "a failure answer, no half-read assertion";
  expectError(p.logic->enrollSignInFIDO2Phase2(r), "ERROR", WebEnrollLogic::kNothingPending);
  EXPECT_TRUE(p.lines->waitFor(1, "Error parsing assertion: "));
}

TEST(EnrollSignInPhase2, WrongKindIsRefusedAtOnceAndTheRightOneStillWorks) {
  FakeTokenListener l(otpNotification("30000"));
  Portal p(l.port());
  const std::string id = *as<EnrollSignInResponse>(p.signIn()).sessionID;
  const auto start = std::chrono::steady_clock::now();
  EnrollSignInRequestQOTPPhase2 q;
  q.sessionID = id;
  // The refusal must neither take the exchange nor mark the session busy. Otherwise the code sent
  // at the end would meet kNothingPending or kBusy instead of succeeding.
  expectError(p.logic->enrollSignInQOTPPhase2(q), "ERROR", "The pending second factor is not a QOTP confirmation!");
  EnrollSignInRequestFIDO2Phase2 f;
  f.sessionID = id;
  // The request carries no assertion at all, yet the refusal names the kind: the kind is checked
  // before the assertion is looked at.
  expectError(p.logic->enrollSignInFIDO2Phase2(f), "ERROR", "The pending second factor is not a FIDO2 assertion!");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EnrollSignInRequestOTPPhase2 r;
  r.sessionID = id;
  r.otp = "123456";
  EXPECT_EQ(p.logic->enrollSignInOTPPhase2(r)->result, "SUCCESS");
}

TEST(EnrollSignInPhase2, SecondCallWhileOneRunsIsRefusedAtOnce) {
  std::latch release(1);
  FakeTokenListener l(otpNotification("30000", &release));
  Portal p(l.port());
  const std::string id = *as<EnrollSignInResponse>(p.signIn()).sessionID;
  EnrollSignInRequestOTPPhase2 r;
  r.sessionID = id;
  r.otp = "123456";
  auto first = std::async(std::launch::async, [&] { return p.logic->enrollSignInOTPPhase2(r); });
  // Two messages are the sign-in and the code. Once both are there, the first call has certainly
  // taken the exchange, so the calls below cannot overtake it.
  ASSERT_TRUE(l.waitReceived(2, 10s)) << "the first call's code reached the service";
  const auto start = std::chrono::steady_clock::now();
  expectError(p.logic->enrollSignInOTPPhase2(r), "ERROR", WebEnrollLogic::kBusy);
  EnrollSignInRequestQOTPPhase2 q;
  q.sessionID = id;
  // This call is also of the wrong kind, but busy is the reason given while another request runs.
  expectError(p.logic->enrollSignInQOTPPhase2(q), "ERROR", WebEnrollLogic::kBusy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release.count_down();
  EXPECT_EQ(first.get()->result, "SUCCESS");
}

TEST(EnrollSignInPhase2, UserWhoNeverAnswers) {
  std::thread([] {}).join();  // a sanitizer's helper thread, started with the first thread, is there from now on
  const std::vector<int> before = test::processThreadIds();
  // The code is never typed: the exchange tells the service by the event's time-out and ends.
  {
    FakeTokenListener l([](Conn& c) {
      c.read();
      c.send(FakeTokenListener::event(3, "1500"));
      c.read();
      c.send(FakeTokenListener::reply(19, 98, "User canceled", {}));
    });
    Portal p(l.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(p.signIn()->result, "APX_AUTH_OTP_NOTIFICATION");
    ASSERT_TRUE(l.waitReceived(2, 15s));
    // The event announces 1500 ms, and the exchange must not give up before the user has had them.
    // No phase 2 call is made here, so the exchange has to end by itself.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(FakeTokenListener::answerOf(l.received()[1]), "1;");
    // Waited for while the Portal still lives, so that the exchange ends by its own time-out and
    // not because the destructor ended it.
    EXPECT_TRUE(l.waitScriptsDone(10s));
  }
  // The push is never confirmed and the service never answers: the request ends by its bound.
  {
    FakeTokenListener l([](Conn& c) {
      c.read();
      c.send(FakeTokenListener::event(1, "1500;0"));
      // 4 seconds outlast the request's own bound of 1500 + 500 = 2000 ms, so it is this bound
      // that ends the request and not a closed connection.
      c.waitClosed(4s);  // then the service gives up too
    });
    Portal p(l.port());
    const Answer a = p.signIn();
    ASSERT_EQ(a->result, "APX_AUTH_QOTP_REQ");
    EnrollSignInRequestQOTPPhase2 r;
    r.sessionID = as<EnrollSignInResponse>(a).sessionID;
    const auto start = std::chrono::steady_clock::now();
    expectError(p.logic->enrollSignInQOTPPhase2(r), "ERROR", WebEnrollLogic::kNoAnswerInTime);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(l.waitScriptsDone(15s));
  }
  // Both blocks have destroyed their Portal and listener by now, so a thread that was not there at
  // the start and stays has been left behind.
  EXPECT_TRUE(test::threadsGoneSince(before, 20s)) << "an exchange thread is left";
}

TEST(EnrollSessions, AgePastTheValidityAndTheSweep) {
  FakeTokenListener l([](Conn& c) {
    const DynToken request = c.read();
    // Two variables are OTP_NOTIFICATION=1 and the test's "pending=1". A plain sign-in sends just
    // the first and gets its success at once.
    if (FakeTokenListener::variablesOf(request).size() == 2) {  // "pending" asks for a code
      c.send(FakeTokenListener::event(3, "30000"));
      c.read();
      c.send(FakeTokenListener::reply(19, 98, "", {}));
      return;
    }
    c.send(FakeTokenListener::reply(0, 0, "", kTotpVars));
  });
  Portal p(l.port());
  const std::string id = signedIn(p);
  p.clock.offsetSeconds = 299;
  EnrollOTPPrepareRequest prep;
  prep.sessionID = id;
  EXPECT_EQ(p.logic->enrollOTPPrepare(prep)->result, "SUCCESS");
  p.clock.offsetSeconds = 301;
  // The lookup that finds the session too old also removes it, without any sweep. That is why the
  // same ID is reported as expired once and as invalid from then on.
  expectError(p.logic->enrollOTPPrepare(prep), "SESSIONID", "Session expired!");
  expectError(p.logic->enrollOTPPrepare(prep), "SESSIONID", "Invalid sessionID!");  // removed
  EXPECT_EQ(p.logic->sessionCount(), 0u);

  // A pending session swept: its exchange is told at once, long before the event's time-out.
  const Answer a = p.signIn(std::vector<std::optional<std::string>>{"pending=1"});
  ASSERT_EQ(a->result, "APX_AUTH_OTP_NOTIFICATION");
  // Age counts from a session's own creation. This one was made at offset 301, so it takes another
  // 301 seconds to pass the validity of 300.
  p.clock.offsetSeconds = 301 + 301;
  const auto start = std::chrono::steady_clock::now();
  p.logic->sweep();
  EXPECT_EQ(p.logic->sessionCount(), 0u);
  // The three messages are the two sign-ins and the answer that ends the swept exchange.
  ASSERT_TRUE(l.waitReceived(3, 10s));
  EXPECT_EQ(FakeTokenListener::answerOf(l.received()[2]), "1;");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(l.waitScriptsDone(10s));
  // The session is gone at once, but its exchange runs until the service has replied, and a later
  // sweep lets go of it. The loop allows 100 * 50 ms = 5 seconds for that.
  for (int i = 0; i < 100 && p.logic->exchangeCount() > 0; ++i) {
    std::this_thread::sleep_for(50ms);
    p.logic->sweep();
  }
  EXPECT_EQ(p.logic->exchangeCount(), 0u);
}

TEST(EnrollSessions, TableHasACap) {
  FakeTokenListener l([](Conn& c) {
    c.read();
    c.send(FakeTokenListener::reply(0, 0, "", kTotpVars));
  });
  Portal p(l.port(), [](EnrollSettings& s) { s.maxEnrollSessions = 2; });
  const std::string first = signedIn(p);
  signedIn(p);
  expectError(p.signIn(), "ERROR", WebEnrollLogic::kTooManySessions);
  EXPECT_EQ(l.received().size(), 2u) << "refused before the service is asked";
  EnrollLogoffRequest off;
  off.sessionID = first;
  EXPECT_EQ(p.logic->enrollLogoff(off)->result, "SUCCESS");
  expectError(p.logic->enrollLogoff(off), "SESSIONID", "Invalid sessionID!");
  // The logoff freed a place, so with one of two sessions left a new sign-in is accepted.
  EXPECT_EQ(p.signIn()->result, "SUCCESS");
}

TEST(EnrollSessions, SessionIdChecks) {
  // No listener is needed: a missing, an empty and a well-formed but unknown ID are all refused
  // from the table, with the same text.
  Portal p(test::freeTcpPort());
  EnrollOTPPrepareRequest r;
  expectError(p.logic->enrollOTPPrepare(r), "SESSIONID", "Invalid sessionID!");
  r.sessionID = "";
  expectError(p.logic->enrollOTPPrepare(r), "SESSIONID", "Invalid sessionID!");
  r.sessionID = "00000000-0000-4000-8000-000000000000";
  expectError(p.logic->enrollOTPPrepare(r), "SESSIONID", "Invalid sessionID!");
}

// zbarimg's reading of the QR code of a prepare answer.
std::string qrText(const Answer& a) {
  const std::vector<uint8_t> bmp = ConfigHelper::fromBase64(*as<EnrollOTPPrepareResponse>(a).qrCode);
  test::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before zbarimg opens it.
  std::ofstream(dir.file("q.bmp"), std::ios::binary).write(reinterpret_cast<const char*>(bmp.data()), bmp.size());
  // Error output is dropped. If zbarimg is not installed or cannot read the code, the result is an
  // empty text, and the caller's match on the URI fails.
  test::RunResult r = test::run({"/bin/sh", "-c", "zbarimg --quiet --raw '" + dir.file("q.bmp") + "' 2>/dev/null"});
  // zbarimg ends its output with a newline, which would spoil the comparisons of the URI's end.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string secretOf(const std::string& uri) {
  const size_t at = uri.find("secret=") + 7;
  return uri.substr(at, uri.find('&', at) - at);
}

TEST(EnrollOTP, PrepareAndEnrolTotp) {
  FakeTokenListener l([](Conn& c) {
    const DynToken request = c.read();
    // One script serves both kinds of request: a sign-in carries no enrolment data, and in an
    // enrolment the user's code is the text after the "$".
    const std::string data = FakeTokenListener::enrolmentDataOf(request);
    if (data.empty()) {
      c.send(FakeTokenListener::reply(0, 0, "", kTotpVars));
      return;
    }
    const bool right = data.ends_with("$123456");
    c.send(FakeTokenListener::reply(right ? 0 : 19, right ? 0 : 2, right ? "" : "Wrong code", {}));
  });
  Portal p(l.port());
  const std::string id = signedIn(p);
  EnrollOTPPrepareRequest prep;
  prep.sessionID = id;
  const Answer first = p.logic->enrollOTPPrepare(prep);
  ASSERT_EQ(first->result, "SUCCESS") << first->errorMessage.value_or("");
  const std::string uri1 = qrText(first);
  EXPECT_THAT(uri1, StartsWith("otpauth://totp/alice?secret="));
  EXPECT_THAT(uri1, ::testing::EndsWith("&issuer=ACME&algorithm=SHA1&digits=6&period=30"));
  const std::string uri2 = qrText(p.logic->enrollOTPPrepare(prep));
  const std::string secret = secretOf(uri2);
  // 26 Base32 characters carry 16 bytes: 128 bits at 5 a character is 25.6, rounded up, with no
  // padding.
  EXPECT_EQ(secret.size(), 26u);
  EXPECT_NE(secretOf(uri1), secret) << "each prepare makes a new secret";

  EnrollOTPRequest e;
  e.sessionID = id;
  e.otp = "000000";
  // Enrolment gives the second status as a number, "(2)", where the sign-in would print WRONG_PWD
  // for the same value.
  expectError(p.logic->enrollOTP(e), "APX_AUTH", "Ambrel Proxy authentication failure: Wrong code (2)");
  // A wrong code leaves the prepared secret in the session, so the user can try again with the
  // authenticator already set up, without a new prepare.
  e.otp = "123456";
  EXPECT_EQ(p.logic->enrollOTP(e)->result, "SUCCESS");
  e.otp = "";
  p.logic->enrollOTP(e);
  const std::vector<DynToken> got = l.received();
  // One sign-in and three enrolments. The two prepares add nothing, as they are answered without
  // asking the service.
  ASSERT_EQ(got.size(), 4u);
  // The secret sent is the one of the second prepare: a new QR code replaces the earlier one, and
  // codes from the first no longer belong to this session.
  EXPECT_EQ(FakeTokenListener::enrolmentDataOf(got[2]), "alice;totp;6;SHA1;30;0;" + secret + "$123456");
  EXPECT_EQ(FakeTokenListener::enrolmentDataOf(got[3]), "alice;totp;6;SHA1;30;0;" + secret + "$") << "empty code goes on";
  EXPECT_EQ(FakeTokenListener::variablesOf(got[2]), std::vector<std::string>{});
  EXPECT_EQ(FakeTokenListener::messageIdOf(got[2]), FakeTokenListener::messageIdOf(got[3])) << "the session's syncUUID";
  for (const auto& [lvl, line] : p.lines->got) EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
}

TEST(EnrollOTP, QotpConfirmationAndItsWait) {
  // The value of OTPqotpData itself contains "=" and "&". It has to be cut at the first "=" alone
  // and put at the end of the URI unchanged, as the check of the URI's end shows.
  const std::vector<std::string> qotpVars{"OTPIssuer=ACME", "OTPType=qotp", "OTPDigits=6", "OTPAlgorithm=SHA256",
                                          "OTPPeriod=30", "OTPqotpDomainName=corp", "OTPqotpDomainUUID=d-u-i-d",
                                          "OTPqotpData=&PK=KEY&S=SIG"};
  FakeTokenListener l([&](Conn& c) {
    const DynToken request = c.read();
    if (FakeTokenListener::enrolmentDataOf(request).empty()) {
      c.send(FakeTokenListener::reply(0, 0, "", qotpVars));
      return;
    }
    c.send(FakeTokenListener::event(1, "30000;1"));
    std::this_thread::sleep_for(200ms);
    c.send(FakeTokenListener::reply(0, 0, "", {}));
  });
  Portal p(l.port());
  const std::string id = signedIn(p);
  EnrollOTPPrepareRequest prep;
  prep.sessionID = id;
  const std::string uri = qrText(p.logic->enrollOTPPrepare(prep));
  EXPECT_THAT(uri, StartsWith("otpauth://qotp/alice@corp:d-u-i-d?issuer=ACME&secret="));
  EnrollOTPRequest e;
  e.sessionID = id;
  e.otp = "";
  // For qotp an empty code is refused by the portal itself, whereas for totp it is passed on. The
  // count of two messages below confirms that this call did not reach the service.
  expectError(p.logic->enrollOTP(e), "ERROR", "Empty OTP!");
  e.otp = "push";
  const Answer a = p.logic->enrollOTP(e);
  ASSERT_EQ(a->result, "APX_AUTH_QOTP_REQ") << a->errorMessage.value_or("");
  ASSERT_EQ(l.received().size(), 2u);
  const std::string syncUUID = FakeTokenListener::messageIdOf(l.received()[1]);
  EXPECT_THAT(uri, ::testing::EndsWith("&syncUUID=" + syncUUID + "&PK=KEY&S=SIG")) << "the enrolment is tied to it";
  EnrollQOTPPhase2Request q;
  q.sessionID = id;
  EXPECT_EQ(p.logic->enrollQOTPPhase2(q)->result, "SUCCESS");
  const auto start = std::chrono::steady_clock::now();
  // The final reply used up the exchange, so a repeated call is refused at once instead of waiting
  // for an outcome that cannot come.
  expectError(p.logic->enrollQOTPPhase2(q), "ERROR", WebEnrollLogic::kNothingPending);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(EnrollOTP, TypeAndPreparationChecks) {
  FakeTokenListener l([](Conn& c) {
    c.read();
    c.send(FakeTokenListener::reply(0, 0, "", {"OTPType=TOTP", "OTPIssuer=ACME"}));
  });
  Portal p(l.port());
  const std::string id = signedIn(p);
  EnrollOTPPrepareRequest prep;
  prep.sessionID = id;
  // Types are compared with regard to case. The sign-in still succeeds with "TOTP", and the
  // refusal comes when an authenticator is to be prepared.
  expectError(p.logic->enrollOTPPrepare(prep), "ERROR", "Invalid otpType (TOTP)!");
  // A totp enrolment without a prepared secret is refused before the service is asked.
  FakeTokenListener t([](Conn& c) {
    c.read();
    c.send(FakeTokenListener::reply(0, 0, "", kTotpVars));
  });
  Portal q(t.port());
  EnrollOTPRequest e;
  e.sessionID = signedIn(q);
  e.otp = "123456";
  expectError(q.logic->enrollOTP(e), "ERROR", "No authenticator has been prepared for this session!");
  // The one message is the sign-in, so the enrolment was stopped inside the portal.
  EXPECT_EQ(t.received().size(), 1u);
}

TEST(EnrollOTP, ReadOnlyModeRefusesEveryEnrolmentStep) {
  FakeTokenListener l([](Conn& c) {
    c.read();
    c.send(FakeTokenListener::reply(0, 0, "", kTotpVars));
  });
  Portal p(l.port(), [](EnrollSettings& s) { s.ldapReadOnlyMode = 1; });
  const std::string id = signedIn(p);
  EnrollOTPPrepareRequest prep;
  prep.sessionID = id;
  EnrollOTPRequest e;
  e.sessionID = id;
  e.otp = "123456";
  EnrollQOTPPhase2Request q;
  q.sessionID = id;
  // No secret is prepared and no exchange is pending, so two of these calls would be refused
  // anyway with other texts. Getting kReadOnly from all three shows that the mode is checked
  // before them.
  for (const Answer& a : {p.logic->enrollOTPPrepare(prep), p.logic->enrollOTP(e), p.logic->enrollQOTPPhase2(q)})
    expectError(a, "ERROR", WebEnrollLogic::kReadOnly);
  EXPECT_EQ(l.received().size(), 1u);
  // The session check comes first.
  prep.sessionID = "nope";
  // An unknown session is told about its ID and not about the mode, so the read-only text is given
  // to signed-in sessions.
  expectError(p.logic->enrollOTPPrepare(prep), "SESSIONID", "Invalid sessionID!");
}

}  // namespace
}  // namespace asx::webconsole
