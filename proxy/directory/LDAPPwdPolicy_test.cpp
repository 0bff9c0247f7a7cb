/*
 * Checks that the policy verdict comes out the same however a directory's answer reaches the code.
 * Hand-built BER goes through verdict() and, wrapped as a whole LDAPMessage, through
 * verdictOfMessage(). An in-memory stream then drives bind() alone, and the last tests run the
 * full connect, bind and unbind against loopback listeners and a sample directory. Failures are
 * expected to end as code ERROR plus a log line, so most tests check both the verdict and the
 * recorded log.
 */
#include "proxy/directory/LDAPPwdPolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "common/ber/Asn1Parser.h"
#include "common/log/Log.h"
#include "proxy/config/APXConfigLDAP.h"
#include "tests/support/SilentListener.h"
#include "tests/support/Slapd.h"
#include "tests/support/SharedRecorder.h"

namespace asx {
namespace {

using test::Slapd;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

using Lines = test::SharedRecorder;

// Each check makes its own instance, so a line logged for one case cannot satisfy the expectation
// of another.
struct Logged {
  LogDispatcher log;
  Lines* lines;
  Logged() {
    auto l = std::make_unique<Lines>(7, 0x7FFFFFF0);
    // The pointer is taken before the move because log owns the recorder afterwards. It is usable
    // only while this object lives.
    lines = l.get();
    log.addTarget(std::move(l));
  }
};

// The OID travels as its dotted text, 25 octets without a terminating zero, not as a BER-encoded
// object identifier.
Bytes oidBytes() {
  const std::string oid = LDAPPwdPolicy::kControlOid;
  return Bytes(oid.begin(), oid.end());
}

// An LDAPMessage 1 with a BindResponse of resultCode and, when value is
// given, the password-policy response control holding it.
Bytes bindResponse(uint8_t resultCode, const Bytes* value) {
  // The seven octets of content are the enumerated result code (three), an empty matchedDN (two)
  // and an empty diagnostic message (two). The code must stay below 128, since a single octet with
  // its top bit set reads as a negative number.
  Bytes op = {0x61, 0x07, 0x0A, 0x01, resultCode, 0x04, 0x00, 0x04, 0x00};
  Bytes body = {0x02, 0x01, 0x01};
  body.insert(body.end(), op.begin(), op.end());
  // A null pointer leaves out the controls altogether, while a value such as 30 00 still sends the
  // control, only with nothing in it.
  if (value) {
    // Lengths are built from the inside out, each as a single octet, which BER allows only up to
    // 127. A five-octet value gives a control of 34, controls of 36 and a body of 50; a value
    // above 82 octets would push the body past the limit.
    Bytes control = {0x04, static_cast<uint8_t>(oidBytes().size())};
    const Bytes oid = oidBytes();
    control.insert(control.end(), oid.begin(), oid.end());
    control.push_back(0x04);
    control.push_back(static_cast<uint8_t>(value->size()));
    control.insert(control.end(), value->begin(), value->end());
    Bytes seq = {0x30, static_cast<uint8_t>(control.size())};
    seq.insert(seq.end(), control.begin(), control.end());
    body.push_back(0xA0);
    body.push_back(static_cast<uint8_t>(seq.size()));
    body.insert(body.end(), seq.begin(), seq.end());
  }
  Bytes out = {0x30, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(LDAPPwdPolicy, BindRequestBytes) {
  const Bytes b = LDAPPwdPolicy::bindRequest("cn=a", "pw");
  // The outer 0x31 is 49: three octets of message ID, 15 of bind request and 31 of controls. The
  // control holds just its OID, with neither a criticality flag nor a value.
  Bytes want = {0x30, 0x31, 0x02, 0x01, 0x01, 0x60, 0x0D, 0x02, 0x01, 0x03, 0x04, 0x04, 'c', 'n', '=', 'a', 0x80,
                0x02, 'p',  'w',  0xA0, 0x1D, 0x30, 0x1B, 0x04, 0x19};
  const Bytes oid = oidBytes();
  want.insert(want.end(), oid.begin(), oid.end());
  EXPECT_EQ(b, want);
  EXPECT_EQ(Bytes(LDAPPwdPolicy::kUnbindRequest.begin(), LDAPPwdPolicy::kUnbindRequest.end()),
            (Bytes{0x30, 0x05, 0x02, 0x01, 0x02, 0x42, 0x00}));
}

// The response control's value (golden bytes of the behera encoding) and
// the bind's result code give the verdict.
TEST(LDAPPwdPolicy, VerdictOfTheResponseControl) {
  // In the values, A0 wraps a warning whose inner tag is its choice, and a bare 81 is an error. So
  // A0 04 80 02 0E 10 is warning 0 with 0x0E10 = 3600 seconds, and 81 01 01 is error 1, a locked
  // account.
  struct Case {
    const char* what;
    uint8_t rc;
    Bytes value;
    CLDAPReturnCode code;
    int32_t policyValue;
    const char* logged;
  } cases[] = {
      {"no warning, no error", 0, {0x30, 0x00}, CLDAPReturnCode::SUCCESS, 0, ""},
      {"timeBeforeExpiration 3600", 0, {0x30, 0x06, 0xA0, 0x04, 0x80, 0x02, 0x0E, 0x10}, CLDAPReturnCode::IETF_WARN_EXPIRE, 3600, ""},
      {"timeBeforeExpiration 864000", 0, {0x30, 0x07, 0xA0, 0x05, 0x80, 0x03, 0x0D, 0x2F, 0x00}, CLDAPReturnCode::IETF_WARN_EXPIRE, 864000, ""},
      {"graceAuthNsRemaining 2", 0, {0x30, 0x05, 0xA0, 0x03, 0x81, 0x01, 0x02}, CLDAPReturnCode::IETF_WARN_GRACE, 2, ""},
      {"graceAuthNsRemaining 0", 0, {0x30, 0x05, 0xA0, 0x03, 0x81, 0x01, 0x00}, CLDAPReturnCode::IETF_WARN_GRACE, 0, ""},
      {"expired", 49, {0x30, 0x03, 0x81, 0x01, 0x00}, CLDAPReturnCode::IETF_ERROR_EXPIRED, 0, "rc 0x31"},
      {"accountLocked", 49, {0x30, 0x03, 0x81, 0x01, 0x01}, CLDAPReturnCode::IETF_ERROR_ACC_LOCKED, 0, "rc 0x31"},
      {"changeAfterReset on a good bind", 0, {0x30, 0x03, 0x81, 0x01, 0x02}, CLDAPReturnCode::IETF_ERROR_CHG_RESET, 0, ""},
      {"passwordInHistory", 19, {0x30, 0x03, 0x81, 0x01, 0x08}, CLDAPReturnCode::IETF_ERROR_PWD_IN_HISTORY, 0, "rc 0x13"},
      {"error value 9", 49, {0x30, 0x03, 0x81, 0x01, 0x09}, CLDAPReturnCode::WRONG_PWD, 0, "Undefined password policy error value: 9"},
      {"warning choice 2", 0, {0x30, 0x05, 0xA0, 0x03, 0x82, 0x01, 0x05}, CLDAPReturnCode::SUCCESS, 0, "Undefined password policy warning value: 2"},
      {"tag 2", 0, {0x30, 0x03, 0x82, 0x01, 0x00}, CLDAPReturnCode::SUCCESS, 0, "Undefined password policy tag value: 2"},
      // Only the first element counts: a warning hides an error after it.
      {"warning before error", 0, {0x30, 0x08, 0xA0, 0x03, 0x81, 0x01, 0x01, 0x81, 0x01, 0x00}, CLDAPReturnCode::IETF_WARN_GRACE, 1, ""},
      {"wrong password, empty value", 49, {0x30, 0x00}, CLDAPReturnCode::WRONG_PWD, 0, "rc 0x31"},
      {"other failure", 53, {0x30, 0x00}, CLDAPReturnCode::ERROR, 0, "rc 0x35"},
      {"truncated value", 0, {0x30, 0x05, 0xA0, 0x03, 0x81}, CLDAPReturnCode::ERROR, 0, ": "},
      {"empty error", 0, {0x30, 0x02, 0x81, 0x00}, CLDAPReturnCode::ERROR, 0, "without a value"},
      {"five-octet warning", 0, {0x30, 0x09, 0xA0, 0x07, 0x80, 0x05, 0x01, 0, 0, 0, 0}, CLDAPReturnCode::ERROR, 0, ": "},
  };
  // A known warning or error outranks the bind's result code: changeAfterReset wins over result 0,
  // and expired over 49. An unknown one is logged and the result code decides, so error 9 after 49
  // is WRONG_PWD. A value that does not parse gives ERROR even after a successful bind.
  for (const auto& c : cases) {
    Logged l;
    const CLDAPReturn v = LDAPPwdPolicy(l.log).verdict(c.rc, LDAPPwdPolicy::kControlOid, c.value);
    EXPECT_EQ(v.code, c.code) << c.what;
    EXPECT_EQ(v.policyValue, c.policyValue) << c.what;
    EXPECT_THAT(l.lines->all(), HasSubstr(c.logged)) << c.what;
    // The whole answer, as the directory sends it, gives the same verdict.
    Logged m;
    Asn1Parser parsed;
    parsed.LoadData(bindResponse(c.rc, &c.value));
    const CLDAPReturn w = LDAPPwdPolicy(m.log).verdictOfMessage(parsed.RootNode());
    EXPECT_EQ(w.code, c.code) << c.what;
    EXPECT_EQ(w.policyValue, c.policyValue) << c.what;
  }
}

TEST(LDAPPwdPolicy, AnswerWithoutTheControl) {
  Logged l;
  Asn1Parser parsed;
  parsed.LoadData(bindResponse(49, nullptr));
  const CLDAPReturn v = LDAPPwdPolicy(l.log).verdictOfMessage(parsed.RootNode());
  EXPECT_EQ(v.code, CLDAPReturnCode::WRONG_PWD);
  EXPECT_THAT(l.lines->all(), HasSubstr("Unknown pwd policy response: \n"));
  // Another control type is shown with its control characters folded.
  Logged o;
  const Bytes none;
  // The two adjacent control characters are expected as one dot, which with the dot after them
  // makes "1.2..3". An unknown control type leaves the successful result standing.
  EXPECT_EQ(LDAPPwdPolicy(o.log).verdict(0, std::string("1.2\x01\x02.3", 7), none).code, CLDAPReturnCode::SUCCESS);
  EXPECT_THAT(o.lines->all(), HasSubstr("Unknown pwd policy response: 1.2..3"));
  // No BindResponse at all.
  Logged n;
  Asn1Parser bare;
  // A well-formed message holding nothing but its message ID, so parsing succeeds and the missing
  // result code is what fails.
  bare.LoadData(Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  EXPECT_EQ(LDAPPwdPolicy(n.log).verdictOfMessage(bare.RootNode()).code, CLDAPReturnCode::ERROR);
  EXPECT_THAT(n.lines->all(), HasSubstr("Pwd policy bind failed(2)"));
  // A result code of five octets.
  Logged f;
  Asn1Parser odd;
  // The octets are all zero, yet the code must not pass as 0, which would mean success: an integer
  // wider than four octets is refused by its length.
  odd.LoadData(Bytes{0x30, 0x0E, 0x02, 0x01, 0x01, 0x61, 0x09, 0x0A, 0x05, 0, 0, 0, 0, 0, 0x04, 0x00});
  EXPECT_EQ(LDAPPwdPolicy(f.log).verdictOfMessage(odd.RootNode()).code, CLDAPReturnCode::ERROR);
  EXPECT_THAT(f.lines->all(), HasSubstr("The bind result code is no integer"));
}

// Hands out its input one byte per read, as a directory may split an answer.
class TrickleStream : public ByteStream {
 public:
  explicit TrickleStream(Bytes in) : in_(std::move(in)) {}
  void write(std::span<const uint8_t> d) override { written.insert(written.end(), d.begin(), d.end()); }
  size_t readSome(std::span<uint8_t> d) override {
    // Zero octets stands for a closed stream, which the reader has to tell apart from a short
    // read.
    if (pos_ >= in_.size() || d.empty()) return 0;
    d[0] = in_[pos_++];
    return 1;
  }
  Bytes written;

 private:
  Bytes in_;
  size_t pos_ = 0;
};

TEST(LDAPPwdPolicy, AnswerReadByItsLengthHoweverSplit) {
  const Bytes locked = {0x30, 0x03, 0x81, 0x01, 0x01};
  Bytes answer = bindResponse(49, &locked);
  const size_t whole = answer.size();
  answer.insert(answer.end(), {0x30, 0x05});  // the start of something else: not read as part of it
  Logged l;
  LDAPPwdPolicy p(l.log);
  auto s = std::make_unique<TrickleStream>(answer);
  // Kept to inspect what was written after ownership has moved. It relies on p still holding the
  // stream once bind() returns.
  TrickleStream* raw = s.get();
  p.setStream(std::move(s));
  EXPECT_EQ(p.bind("uid=x", "secret").code, CLDAPReturnCode::IETF_ERROR_ACC_LOCKED);
  // Equality also shows that bind() sends no unbind of its own; that is a separate step.
  EXPECT_EQ(raw->written, LDAPPwdPolicy::bindRequest("uid=x", "secret"));
  // The answer is 52 octets, so the ten taken below are certain to be a part of it.
  EXPECT_GT(whole, 10u);
  // A closed stream before the whole answer: code 1, the failure logged.
  Logged c;
  LDAPPwdPolicy q(c.log);
  // Ten octets end just after the result code 49. The verdict must still be ERROR, not WRONG_PWD,
  // because nothing is judged before the announced length has arrived.
  q.setStream(std::make_unique<TrickleStream>(Bytes(answer.begin(), answer.begin() + 10)));
  EXPECT_EQ(q.bind("uid=x", "secret").code, CLDAPReturnCode::ERROR);
  EXPECT_THAT(c.lines->all(), HasSubstr(": The LDAP server closed the connection"));
}

TEST(LDAPPwdPolicy, NoConnectionInTime) {
  Logged l;
  APXConfigLDAP server;
  server.hostname = "127.0.0.1";
  server.port = 9;
  // A limit of zero is used up at once, so the outcome does not depend on whether something
  // listens on the port.
  TTLTimer timer(0);
  const CLDAPReturn v = LDAPPwdPolicy(l.log).bindAndGetPwdPolicy(server, timer, "uid=x", "pw");
  EXPECT_EQ(v.code, CLDAPReturnCode::ERROR);
  // The reason goes to the log only; the caller gets a code without text.
  EXPECT_EQ(v.message, "");
  const std::string log = l.lines->all();
  EXPECT_THAT(log, HasSubstr("Connecting to LDAP server (PwdPolicy): 127.0.0.1:9 without SSL"));
  EXPECT_THAT(log, HasSubstr("Connection to LDAP server timeout."));
  EXPECT_THAT(log, HasSubstr(": LDAP connection failed!"));
}

TEST(LDAPPwdPolicy, SilentServerEndsAtTheTimeLimit) {
  test::SilentListener silent;
  Logged l;
  APXConfigLDAP server;
  server.hostname = "127.0.0.1";
  server.port = static_cast<uint32_t>(silent.port());
  const auto t0 = std::chrono::steady_clock::now();
  const CLDAPReturn v = LDAPPwdPolicy(l.log).bindAndGetPwdPolicy(server, TTLTimer(400), "uid=x", "pw");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(v.code, CLDAPReturnCode::ERROR);
  // The bound is far above the 400 ms limit to allow for a slow machine, but still fails if the
  // read waits without regard to the timer.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_THAT(l.lines->all(), HasSubstr("Connected to LDAP server."));
}

// The exchange of its own against the sample directory, plain and LDAPS.
TEST(LDAPPwdPolicy, OwnConnectionToTheDirectory) {
  Slapd d;
  ::setenv("LDAPTLS_CACERT", d.caFile().c_str(), 1);
  // Every user binds with the same password, so the differing verdicts come from the state of each
  // account. Both transports are covered by at least one policy error.
  struct Case {
    const char* user;
    uint32_t sslMode;
    CLDAPReturnCode code;
  } cases[] = {
      {"alice", 0, CLDAPReturnCode::SUCCESS},
      {"frank", 0, CLDAPReturnCode::IETF_WARN_EXPIRE},
      {"carol", 0, CLDAPReturnCode::IETF_ERROR_EXPIRED},
      {"erin", 1, CLDAPReturnCode::IETF_ERROR_ACC_LOCKED},
      {"dave", 1, CLDAPReturnCode::IETF_ERROR_CHG_RESET},
  };
  for (const auto& c : cases) {
    Logged l;
    APXConfigLDAP server;
    server.hostname = "127.0.0.1";
    server.sslMode = c.sslMode;
    // The directory listens on separate ports for plain and TLS connections, so the port has to
    // follow sslMode.
    server.port = static_cast<uint32_t>(c.sslMode ? d.tlsPort() : d.port());
    const CLDAPReturn v =
        LDAPPwdPolicy(l.log).bindAndGetPwdPolicy(server, TTLTimer(5000), Slapd::userDn(c.user), Slapd::kUserPassword);
    EXPECT_EQ(v.code, c.code) << c.user << "\n" << l.lines->all();
    EXPECT_THAT(l.lines->all(), HasSubstr("PwdPolicy: ")) << c.user;
  }
  ::unsetenv("LDAPTLS_CACERT");
}

}  // namespace
}  // namespace asx
