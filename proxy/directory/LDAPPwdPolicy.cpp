/*
 * Binds to a directory over a socket of its own with the password policy control attached, and
 * turns the answer into one CLDAPReturn. bindAndGetPwdPolicy runs connect, bind and unbind in that
 * order; connect sets stream_, fd_ and deadline_, which the later steps rely on. Inside bind, the
 * request is built as BER, readMessage collects one whole answer, verdictOfMessage finds the
 * result code and the control in it, and verdict merges the two. Failures to connect, exchange or
 * decode are logged and come back as the code ERROR, not as exceptions.
 */
#include "proxy/directory/LDAPPwdPolicy.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BERDecoder.h"
#include "common/ber/BEREncoder.h"
#include "common/ber/BerStream.h"
#include "common/log/Log.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "proxy/config/APXConfig.h"
#include "proxy/config/APXConfigLDAP.h"

namespace asx {

namespace {

// The most one socket read or write may wait; readMessage shortens the read side as the caller's
// deadline comes near.
constexpr int kSocketTimeoutMs = 5000;
// A control value is small: a few nested elements.
const Asn1Limits kValueLimits{.maxDepth = 8, .maxElements = 64, .maxSize = 1024};
const Asn1Limits kMessageLimits{.maxDepth = 16, .maxElements = 1024, .maxSize = LDAPPwdPolicy::kMaxResponse};

// Every run of control characters becomes one ".".
std::string printable(const std::string& text) {
  std::string out;
  bool inRun = false;
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn
  // negative and count as control characters. "a", CR, LF, "b" becomes "a.b".
  for (unsigned char c : text) {
    const bool control = c < 0x20 || c == 0x7F;
    if (control && !inRun) out += '.';
    if (!control) out += static_cast<char>(c);
    inRun = control;
  }
  return out;
}

// The certificates of the system's LDAP client trust (LDAPTLS_CACERT), else
// of the system's default store.
std::vector<X509Ptr> trustedCas() {
  // A variable that is set but empty counts as not set.
  const char* env = std::getenv("LDAPTLS_CACERT");
  const std::string path = env && *env ? env : "/etc/ssl/certs/ca-certificates.crt";
  std::vector<X509Ptr> out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw Error("Cannot read the trusted CAs '" + path + "'");
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) out.emplace_back(x);
  std::fclose(f);
  // A file without a usable certificate is an error here, not an empty trust list.
  if (out.empty()) throw Error("No trusted CA in '" + path + "'");
  return out;
}

}  // namespace

// Builds SEQUENCE { message ID 1, [APPLICATION 0] { version 3, DN, [0] password }, [0] { SEQUENCE
// { control OID } } }. The fixed ID is enough because a connection carries a single bind. The
// control states no criticality, which in LDAP means false, so a server that does not know it
// still processes the bind.
std::vector<uint8_t> LDAPPwdPolicy::bindRequest(const std::string& bindDN, const std::string& password) {
  auto message = BEREncoder::createSequence(true);
  message->setAutoRecalculate(false);
  message->AddChild(BEREncoder::createInt(1));
  Asn1Node& bind = message->AddChild(BEREncoder::createApplication(0));
  bind.AddChild(BEREncoder::createInt(3));
  bind.AddChild(BEREncoder::createOctetString(bindDN));
  bind.AddChild(BEREncoder::createContextSpecific(password, 0));
  auto controls = BEREncoder::createSequence(true);
  // 0xA0 is the constructed context tag [0] (0x80 + 0x20 + 0), which marks the element as the
  // message's controls; verdictOfMessage tests for the same byte in the answer.
  controls->setTagByte(0xA0);
  Asn1Node& control = controls->AddChild(BEREncoder::createSequence(true));
  control.AddChild(BEREncoder::createOctetString(kControlOid));
  message->AddChild(std::move(controls));
  return message->SaveData();
}

// Only the first element in the outer sequence is looked at, and an empty sequence gives Unset.
// For a warning, number is the value inside the choice; for an error it is the error code. The
// bytes 30 03 81 01 02 hold an element with tag 1 and content 2, so number is 2 and the result 128
// + 2 = 130.
LDAPPwdPolicy::CLDAPPwdPolicy LDAPPwdPolicy::decodeResponseValue(std::span<const uint8_t> value, int32_t& number) {
  number = 0;
  Asn1Parser parsed;
  parsed.LoadData(value, kValueLimits);
  const Asn1Node& root = parsed.RootNode();
  const Asn1Node* first = root.GetDescendantNodeByPath("/0");
  if (!first) return CLDAPPwdPolicy::Unset;
  switch (first->TagValue()) {
    case 0: {  // warning: the choice inside it
      const Asn1Node* choice = first->GetDescendantNodeByPath("/0");
      if (!choice) throw FormatError("Password policy warning without a value");
      if (choice->TagValue() > 1)
        throw FormatError(fmt::format("Undefined password policy warning value: {}", choice->TagValue()));
      const uint32_t n = BERDecoder(*choice).getInt("");
      // Keeps the unsigned value within int32_t, so the cast below cannot make it negative.
      if (n > 0x7FFFFFFF) throw FormatError("Password policy warning value out of range");
      number = static_cast<int32_t>(n);
      // The choice's tag, 0 or 1, is itself the enum value, so the enum's numbers must stay in
      // step with the protocol's tags.
      return static_cast<CLDAPPwdPolicy>(choice->TagValue());
    }
    case 1: {  // error
      if (first->content().empty()) throw FormatError("Password policy error without a value");
      number = first->content()[0];
      if (number > 8) throw FormatError(fmt::format("Undefined password policy error value: {}", number));
      // The offset keeps error codes 0 to 8 (as 128 to 136) apart from the warnings 0 and 1.
      return static_cast<CLDAPPwdPolicy>(128 + number);
    }
    default:
      throw FormatError(fmt::format("Undefined password policy tag value: {}", first->TagValue()));
  }
}

// The bind's result sets the code first, and a policy warning or error then replaces it, while
// ldapResult keeps the raw number. A bind rejected with 49 that carries policy error 1 ends as
// IETF_ERROR_START + 1, with ldapResult still 49.
CLDAPReturn LDAPPwdPolicy::verdict(int32_t resultCode, const std::string& controlType,
                                   std::span<const uint8_t> controlValue) const {
  CLDAPReturn v(CLDAPReturnCode::SUCCESS, "");
  v.ldapResult = resultCode;
  if (resultCode == CLDAPReturn::kInvalidCredentials) v.code = CLDAPReturnCode::WRONG_PWD;
  else if (resultCode != 0) v.code = CLDAPReturnCode::ERROR;
  if (resultCode != 0)
    ASX_LOG(log_, 7, fmt::format("Pwd policy bind failed with rc 0x{:X}", static_cast<uint32_t>(resultCode)));
  // Also the way out for an answer without a control, where the type is empty: the bind's result
  // then stands alone.
  if (controlType != kControlOid) {
    ASX_LOG(log_, 1, "Unknown pwd policy response: " + printable(controlType));
    return v;
  }
  int32_t number = 0;
  CLDAPPwdPolicy p;
  try {
    p = decodeResponseValue(controlValue, number);
  } catch (const FormatError& e) {
    // Tied to the exception texts in decodeResponseValue: rewording one that starts with
    // "Undefined password policy" would turn an ignored value into a failed answer.
    const std::string text = e.what();
    // The texts of an unknown value are the log's; a broken value fails the answer.
    if (text.starts_with("Undefined password policy")) {
      ASX_LOG(log_, 1, text);
      return v;
    }
    ASX_LOG(log_, 1, ": " + text);
    return CLDAPReturn(CLDAPReturnCode::ERROR, "");
  }
  switch (p) {
    case CLDAPPwdPolicy::Unset: break;
    case CLDAPPwdPolicy::Warning_BeforeExpire:
    case CLDAPPwdPolicy::Warning_GraceLogins:
      v.code = p == CLDAPPwdPolicy::Warning_BeforeExpire ? CLDAPReturnCode::IETF_WARN_EXPIRE
                                                         : CLDAPReturnCode::IETF_WARN_GRACE;
      v.policyValue = number;
      break;
    default:
      // Adds number, not p: p already carries the offset of 128.
      v.code = static_cast<CLDAPReturnCode>(static_cast<int32_t>(CLDAPReturnCode::IETF_ERROR_START) + number);
      break;
  }
  return v;
}

CLDAPReturn LDAPPwdPolicy::verdictOfMessage(const Asn1Node& message) const {
  // Paths count from zero: /0 is the message ID, /1 the bind response with its result code at
  // /1/0, and /2 the controls, of which only the first is read.
  const Asn1Node* result = message.GetDescendantNodeByPath("/1/0");
  if (!result) {
    ASX_LOG(log_, 7, "Pwd policy bind failed(2)");
    return CLDAPReturn(CLDAPReturnCode::ERROR, "");
  }
  const BERDecoder d(message);
  int32_t rc = 0;
  try {
    rc = static_cast<int32_t>(d.getInt("/1/0"));
  } catch (const FormatError& e) {
    ASX_LOG(log_, 1, std::string(": The bind result code is no integer: ") + e.what());
    return CLDAPReturn(CLDAPReturnCode::ERROR, "");
  }
  const Asn1Node* control = message.GetDescendantNodeByPath("/2/0");
  std::string type;
  std::span<const uint8_t> value;
  // The controls are the message's [0] element; a control's value is the
  // OCTET STRING after its type (and an optional criticality).
  if (control && message.GetDescendantNodeByPath("/2")->tagByte() == 0xA0) {
    type = d.getString("/2/0/0");
    // Starts after the type. An optional criticality is a BOOLEAN with tag 0x01, so the test for
    // 0x04 passes over it to the value.
    for (size_t i = 1; i < control->ChildNodeCount(); ++i) {
      const Asn1Node* c = control->GetChildNode(static_cast<int64_t>(i));
      if (c->tagByte() == 0x04) {
        value = c->content();
        break;
      }
    }
  }
  return verdict(rc, type, value);
}

CLDAPReturn LDAPPwdPolicy::bindAndGetPwdPolicy(const APXConfigLDAP& server, const TTLTimer& timer,
                                               const std::string& bindDN, const std::string& password) {
  try {
    connect(server, timer);
    // connect returns normally on a time-out and leaves stream_ null, so this check turns that
    // case into the common failure path.
    if (!stream_) throw Error("LDAP connection failed!");
    // bind catches its own exceptions and returns ERROR, so unbind still runs after a failed
    // exchange.
    CLDAPReturn v = bind(bindDN, password);
    ASX_LOG(log_, 7, "PwdPolicy: " + v.toString());
    unbind();
    return v;
  } catch (const std::exception& e) {
    ASX_LOG(log_, 1, std::string(": ") + e.what());
    stream_.reset();
    // fd_ is only a copy of the number; once the stream is gone it must not name a descriptor that
    // may since belong to something else.
    fd_ = -1;
    return CLDAPReturn(CLDAPReturnCode::ERROR, "");
  }
}

void LDAPPwdPolicy::connect(const APXConfigLDAP& server, const TTLTimer& timer) {
  ASX_LOG(log_, 7, fmt::format("Connecting to LDAP server (PwdPolicy): {}:{} {}", server.hostname, server.port,
                               server.sslMode != 0 ? "with SSL" : "without SSL"));
  // The configured time-out is in seconds, with 0 meaning 10. The cap of 3600 comes before the
  // multiplication, so the result, at most 3,600,000 ms, fits an int. With 30 configured and 8000
  // ms left on the timer, the connect waits at most 8000 ms.
  const int configured = static_cast<int>(std::min<uint32_t>(server.timeout == 0 ? 10 : server.timeout, 3600)) * 1000;
  const int waitMs = std::min(configured, timer.getTimeRemaining());
  int fd = -1;
  try {
    // With no time left no socket is opened, and the case ends like a real connect time-out.
    if (waitMs <= 0) throw ConnectTimeout("Connect timeout");
    fd = TcpSocket::connect(server.hostname.empty() ? "localhost" : server.hostname, static_cast<int>(server.port),
                            waitMs);
  } catch (const ConnectTimeout&) {
    ASX_LOG(log_, 7, "Connection to LDAP server timeout.");
    return;
  }
  // Taken after the connect, so the time it used is already off what remains for the answer.
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timer.getTimeRemaining()));
  fd_ = fd;
  TcpSocket::setTimeouts(fd, kSocketTimeoutMs, kSocketTimeoutMs);
  if (server.sslMode == 0) {
    // The stream does not own the descriptor: keep it with the stream.
    struct OwnedFd : FdByteStream {
      UniqueFd owned;
      explicit OwnedFd(int f) : FdByteStream(f), owned(f) {}
    };
    stream_ = std::make_unique<OwnedFd>(fd);
  } else {
    TlsSettings s;
    s.caList = trustedCas();
    s.versions = TlsVersions::kTls12;
    const std::string host = server.hostname;
    // The server may be configured by name or by IP address, so either match will do. Both calls
    // return 1 only for a match and can return negative values on errors, hence the comparison
    // with 1 and not a plain truth test. The host is captured by copy because the settings move
    // into the TLS context.
    s.afterChainCheck = [host](SSL*, X509* peer) {
      return X509_check_host(peer, host.c_str(), host.size(), 0, nullptr) == 1 ||
             X509_check_ip_asc(peer, host.c_str(), 0) == 1;
    };
    stream_ = TlsStream::connect(fd, TlsContext::client(std::move(s)));  // the handshake is bounded by the socket time-outs
  }
  ASX_LOG(log_, 7, "Connected to LDAP server.");
}

std::vector<uint8_t> LDAPPwdPolicy::readMessage() {
  std::vector<uint8_t> received, message;
  size_t position = 0;
  uint8_t buffer[4096];
  // Each read waits at most the socket time-out; the answer is taken by its
  // BER length however the server splits it.
  while (!BerStream::fullPacketAvailable(received, position, message)) {
    // Tested before each read, so received can grow past the limit by up to 4095 bytes before the
    // next round refuses it.
    if (received.size() >= kMaxResponse) throw Error("The password policy answer is too long");
    // No read goes past the caller's time limit either.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw Error("The LDAP server did not answer in time");
    // With 20,000 ms left a read waits at most 5000 ms, with 1200 ms left at most 1200. Without
    // this, a server sending a few bytes at a time could hold the last read past the deadline.
    if (fd_ >= 0) TcpSocket::setTimeouts(fd_, static_cast<int>(std::min<int64_t>(left.count(), kSocketTimeoutMs)), kSocketTimeoutMs);
    const size_t n = stream_->readSome(std::span<uint8_t>(buffer, sizeof buffer));
    if (n == 0) throw StreamEndError("The LDAP server closed the connection");
    received.insert(received.end(), buffer, buffer + n);
  }
  return message;
}

CLDAPReturn LDAPPwdPolicy::bind(const std::string& bindDN, const std::string& password) {
  try {
    if (!stream_) throw Error("Not connected");
    stream_->write(bindRequest(bindDN, password));
    const std::vector<uint8_t> answer = readMessage();
    Asn1Parser parsed;
    parsed.LoadData(answer, kMessageLimits);
    // The check spares walking the whole tree when the log would not take the dump.
    if (log_.admits(APXLogMask::URGENCY_EXT_LDAP)) Asn1Node::dumpNode(log_, parsed.RootNode(), 0, "from LDAPServer");
    return verdictOfMessage(parsed.RootNode());
  } catch (const std::exception& e) {
    ASX_LOG(log_, 1, std::string(": ") + e.what());
    return CLDAPReturn(CLDAPReturnCode::ERROR, "");
  }
}

void LDAPPwdPolicy::unbind() {
  if (!stream_) return;
  try {
    // LDAP defines no answer to an unbind, so none is read.
    stream_->write(kUnbindRequest);
  } catch (const std::exception&) {
    // The server may have closed first: nothing is left to say.
  }
  // Outside the try block, so the connection is closed even when the write fails.
  stream_.reset();
  fd_ = -1;
}

}  // namespace asx
