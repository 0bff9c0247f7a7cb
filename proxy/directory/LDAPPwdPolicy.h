#pragma once
// The directory's password-policy state of a user (the behera password
// policy control, 1.3.6.1.4.1.42.2.27.8.5.1) as a verdict: warnings about an
// expiring password or remaining grace logons, errors such as an expired
// password or a locked account.
//
// The verification carries the request control on its own user bind and
// hands the answer to verdict(); bindAndGetPwdPolicy makes the whole
// exchange over a connection of its own, for callers without one.
//
//   LDAPPwdPolicy p(log);
//   CLDAPReturn v = p.bindAndGetPwdPolicy(server, TTLTimer(5000), dn, password);
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/token/ByteStream.h"
#include "common/util/TTLTimer.h"
#include "proxy/request/CLDAPReturn.h"

namespace asx {

class Asn1Node;
class LogDispatcher;
struct APXConfigLDAP;

class LDAPPwdPolicy {
 public:
  static constexpr const char* kControlOid = "1.3.6.1.4.1.42.2.27.8.5.1";

  // The control's answer: warnings as their choice number, errors as the
  // error value + 128.
  enum class CLDAPPwdPolicy : int32_t {
    Warning_BeforeExpire = 0,
    Warning_GraceLogins = 1,
    Error_Expired = 128,
    Error_AccountLocked = 129,
    Error_ChangeAfterReset = 130,
    Error_PasswordModNotAllowed = 131,
    Error_MustSupplyOldPassword = 132,
    Error_InvalidPasswordSyntax = 133,
    Error_PasswordTooShort = 134,
    Error_PasswordTooYoung = 135,
    Error_PwdInHistory = 136,
    Unset = 256,
  };

  // An UnbindRequest with messageID 2.
  static constexpr std::array<uint8_t, 7> kUnbindRequest = {0x30, 0x05, 0x02, 0x01, 0x02, 0x42, 0x00};
  // An answer longer than this is no bind response.
  static constexpr size_t kMaxResponse = 65536;

  explicit LDAPPwdPolicy(const LogDispatcher& log) : log_(log) {}

  // LDAPMessage 1: a simple BindRequest (version 3) carrying the request control.
  static std::vector<uint8_t> bindRequest(const std::string& bindDN, const std::string& password);

  // The first element of a PasswordPolicyResponseValue (the control's value
  // as sent): Unset when the value holds none; number is the warning's value
  // or the error value. Throws FormatError for a value that does not parse.
  static CLDAPPwdPolicy decodeResponseValue(std::span<const uint8_t> value, int32_t& number);

  // The verdict of a bind's result code and the first response control
  // (type "" when there was none): code 0, 2 for result 49 or 1 for any
  // other; a warning gives 32 or 33 with its value as the policy value, an
  // error 48 + its value. Logs what it does not know. A malformed control
  // value gives code 1.
  CLDAPReturn verdict(int32_t resultCode, const std::string& controlType, std::span<const uint8_t> controlValue) const;
  // The same for a whole LDAPMessage answer (a BindResponse with controls);
  // code 1 for an answer without a result code. Never throws.
  CLDAPReturn verdictOfMessage(const Asn1Node& message) const;

  // Connects, binds, unbinds; every failure becomes code 1 (never throws).
  CLDAPReturn bindAndGetPwdPolicy(const APXConfigLDAP& server, const TTLTimer& timer, const std::string& bindDN,
                                  const std::string& password);
  // The steps. connect leaves the stream unset when no connection was made in time.
  void connect(const APXConfigLDAP& server, const TTLTimer& timer);
  CLDAPReturn bind(const std::string& bindDN, const std::string& password);
  void unbind();
  // Runs the steps over a stream made elsewhere (tests).
  void setStream(std::unique_ptr<ByteStream> stream,
                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    stream_ = std::move(stream);
    deadline_ = deadline;
  }
  bool connected() const { return stream_ != nullptr; }

 private:
  std::vector<uint8_t> readMessage();

  const LogDispatcher& log_;
  std::unique_ptr<ByteStream> stream_;
  int fd_ = -1;  // the socket under stream_, when there is one
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace asx
