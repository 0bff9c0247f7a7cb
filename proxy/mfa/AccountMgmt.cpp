#include "proxy/mfa/AccountMgmt.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/util/Base32.h"
#include "common/config/ConfigHelper.h"
#include "common/cloud/WebService.h"
#include "common/cloud/WebServiceEC.h"
#include "common/util/Error.h"
#include "proxy/config/APXConfig.h"
#include "proxy/request/ClientEvents.h"
#include "proxy/mfa/fido2/Fido2Verifier.h"
#include "proxy/mfa/otp/OtpGenerator.h"

namespace asx {
namespace {

constexpr const char* kFile = "AccountMgmt";

void detail(const LogDispatcher& log, const char* text, int line) { log.send(7, text, 0, kFile, "validateOTP2", line); }

// Key bytes, wiped when they go away without being handed on.
struct KeyBytes {
  std::vector<uint8_t> bytes;
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes() { wipe(bytes); }
  static void wipe(std::vector<uint8_t>& v) {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
};

// A whole decimal number in [min, max]; the field name goes into the error.
template <class I>
I parseField(const std::string& text, I min, I max, const char* field) {
  I value{};
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec == std::errc::invalid_argument || p != end)
    throw FormatError(std::string("The OTP device's ") + field + " is not a number");
  if (ec == std::errc::result_out_of_range || value < min || value > max)
    throw RangeError(std::string("The OTP device's ") + field + " is out of range");
  return value;
}

// The error texts of the decoders show the offending character; a secret's
// characters must not reach a log, so only the field is named.
void appendBase32(const std::string& text, KeyBytes& key) {
  std::vector<uint8_t> decoded;
  try {
    decoded = Base32::FromBase32String(text);
  } catch (const Error&) {
    throw FormatError("The OTP device's secret is not valid Base32 text");
  }
  key.bytes.insert(key.bytes.end(), decoded.begin(), decoded.end());
  KeyBytes::wipe(decoded);
}

void appendBase64(const std::string& text, KeyBytes& key) {
  std::vector<uint8_t> decoded;
  try {
    decoded = ConfigHelper::fromBase64(text);
  } catch (const Error&) {
    throw FormatError("The OTP device's secret supplement is not valid Base64 text");
  }
  key.bytes.insert(key.bytes.end(), decoded.begin(), decoded.end());
  KeyBytes::wipe(decoded);
}

OtpGenerator makeGenerator(const AccountManagementAttribute::OTP& device, const std::string* supplement,
                           int digits) {
  KeyBytes key;
  appendBase32(device.secret, key);
  if (key.bytes.empty()) throw FormatError("The OTP device has no secret");
  if (supplement && !supplement->empty()) appendBase64(*supplement, key);
  return OtpGenerator(std::move(key.bytes), OtpGenerator::hashFromName(device.algorithm), digits);
}

// Characters, not bytes: a password is UTF-8 text.
size_t characterCount(const std::string& text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int checkTotp(const LogDispatcher& log, AccountManagementAttribute::OTP& device, std::string_view code, int digits,
              const std::optional<std::string>& supplement, AccountMgmt::Clock::time_point now) {
  const std::string* used = supplement && !supplement->empty() ? &*supplement : &device.secretSupplement;
  const OtpGenerator generator = makeGenerator(device, used, digits);
  const int64_t period = parseField<int64_t>(device.period, 1, std::numeric_limits<int32_t>::max(), "period");
  const int64_t unixTime = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::optional<uint64_t> step = generator.matchTotp(code, unixTime, period);
  if (!step) {
    detail(log, "OTP does not match", __LINE__);
    return -1;
  }
  // Once a later code was taken, an earlier one is spent too (RFC 6238 5.2).
  // Steps are kept as their start in Unix seconds, which a new period
  // cannot make look earlier or later than it was.
  const uint64_t start = *step * static_cast<uint64_t>(period);
  const uint64_t last = AccountMgmt::lastStep(device);
  if (start < last) {
    detail(log, "OTP of a period before the last one accepted", __LINE__);
    return -1;
  }
  if (start > last) device.lastStep = std::to_string(start);
  if (device.type == "qotp" && used != &device.secretSupplement) device.secretSupplement = *used;
  return digits;
}

int checkHotp(const LogDispatcher& log, AccountManagementAttribute::OTP& device, std::string_view code, int digits,
              int64_t window) {
  const OtpGenerator generator = makeGenerator(device, nullptr, digits);
  const uint64_t counter =
      parseField<uint64_t>(device.hotpCounter, 0, std::numeric_limits<uint64_t>::max(), "counter");
  const auto found = generator.findHotp(code, counter, std::min(window, AccountMgmt::kMaxHotpWindow));
  if (!found) {
    detail(log, "OTP does not match", __LINE__);
    return -1;
  }
  device.hotpCounter = std::to_string(*found + 1);
  return digits;
}

}  // namespace

uint64_t AccountMgmt::lastStep(const AccountManagementAttribute::OTP& device) {
  if (device.lastStep.empty()) return 0;
  return parseField<uint64_t>(device.lastStep, 0, std::numeric_limits<uint64_t>::max(), "last step");
}

int AccountMgmt::validateOTP2(const LogDispatcher& log, const std::string&, AccountManagementAttribute::OTP& device,
                              const std::string&, const std::string&, const std::string& password, int64_t window,
                              APXWorker*, const std::optional<std::string>& supplement, Clock::time_point now) {
  const int digits = parseField<int>(device.digits, OtpGenerator::kMinDigits, OtpGenerator::kMaxDigits, "digits");
  if (characterCount(password) < static_cast<size_t>(digits)) {
    detail(log, "password.size() < len", __LINE__);
    return -1;
  }
  const std::string_view code = std::string_view(password).substr(password.size() - static_cast<size_t>(digits));
  if (!allDigits(code)) {
    detail(log, "cwUserOTP.isNumeric()", __LINE__);
    return -1;
  }
  if (device.type == "totp" || device.type == "qotp") return checkTotp(log, device, code, digits, supplement, now);
  if (device.type == "hotp") return checkHotp(log, device, code, digits, window);
  throw Error("Unsuported token type");
}

}  // namespace asx

// validateOTP: the type gate, the code flow, the push flow and the FIDO2 flow.
namespace asx {
namespace {

using MFA = APXConfigLogonPolicy::EnableMFA;

void say(const LogDispatcher& log, int32_t level, const std::string& text, int line) {
  log.send(level, text, 0, kFile, "validateOTP", line);
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw Error("No random bytes are available");
  return b;
}

void stampSuccess(AccountManagementAttribute::OTP& device, bool isEnrollment) {
  if (isEnrollment) device.setStatus("", "E");
  else if (device.statusCode != "L") device.setStatus("", "L");
}

// The enableMFA bit a device type needs; 0 for types without one.
uint32_t typeBit(const std::string& type) {
  if (type == "totp") return MFA::TOTP;
  if (type == "hotp") return MFA::HOTP;
  if (type == "qotp") return MFA::QOTP;
  if (type == "fido2") return MFA::FIDO2;
  return 0;
}

// "rc=" + a whole decimal number: the client's code; none for other texts.
std::optional<int64_t> clientCode(const std::string& answer) {
  if (answer.rfind("rc=", 0) != 0 || answer.size() == 3) return std::nullopt;
  int64_t n = 0;
  const char* end = answer.data() + answer.size();
  const auto [p, ec] = std::from_chars(answer.data() + 3, end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

struct PushRequest {
  const std::string& sessionId;
  const std::string& user;
  const std::string& workstation;
  const std::string& password;
  int64_t window;
  const APXConfigLogonPolicy& policy;  // of the default profile
  ClientEvents* events;
  bool isEnrollment;
};

// The whole push ends within MFAServiceTimeout - 2 seconds, so that the
// service answers before the client stops waiting, and by the request's end.
int32_t serviceWaitMs(const APXConfigLogonPolicy& policy) {
  const int64_t ms = (static_cast<int64_t>(policy.MFAServiceTimeout) - 2) * 1000;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int32_t>::max()));
}

bool ensureConnected(const LogDispatcher& log, WebService& client, WebService::Deadline deadline,
                     std::string& message) {
  if (client.connected()) return true;
  say(log, 7, "Trying to reconnect to the web service...", __LINE__);
  client.connectCheck(deadline);
  if (client.connected()) {
    say(log, 7, "Web service communication success.", __LINE__);
    return true;
  }
  say(log, 1, "Web service communication failed, will retry on next sync request (" + client.lastError() + ").",
      __LINE__);
  message = "Web service communication failed, will retry on next sync request.";
  return false;
}

// Every field between ";" separators: "" is one empty field, "a;" two. The
// reply fits in the client's read limit, and so do its fields.
std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(';', from)) != std::string::npos; from = at + 1)
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The reply split at ";": a code and an error text, or "0", "", the
// enciphered code, the service's temporary key, the IV and the optional
// enciphered supplement.
int checkPushed(const LogDispatcher& log, const AccountMgmt::Services& services, const PushRequest& r,
                AccountManagementAttribute::OTP& device, const std::string& reply, std::string& message) {
  const std::vector<std::string> parts = splitFields(reply);
  const size_t n = parts.size();
  if (n == 2 || (n >= 5 && parts[0] != "0")) {
    say(log, 7, "Authenticator failed, rc: " + parts[0] + ", error: " + parts[1], __LINE__);
    message = parts[1];
    return -1;
  }
  if (n < 5) {
    say(log, 1, "Authenticator failed, response too short: '" + reply + "'", __LINE__);
    message = "Authenticator failed";
    return -1;
  }
  // The supplement is part of the user's persistent secret: even enciphered
  // it does not reach the log.
  say(log, 7,
      "Authenticator success, encryptedOtp: '" + parts[2] + "', tempPubKey: '" + parts[3] + "', iv: '" + parts[4] +
          "', secretSupplement: '" + (n == 5 ? std::string("N/A") : std::string("???")) + "'",
      __LINE__);
  std::string extended = r.password + services.cloudKeys->DecryptData(parts[2], parts[3], parts[4]);
  std::optional<std::string> supplement;
  if (r.isEnrollment) supplement = n == 5 ? "" : services.cloudKeys->DecryptData(parts[5], parts[3], parts[4]);
  int result = -1;
  try {
    result = AccountMgmt::validateOTP2(log, r.sessionId, device, r.user, r.workstation, extended, r.window, nullptr,
                                       supplement);
  } catch (...) {
    wipe(extended);
    if (supplement) wipe(*supplement);
    throw;
  }
  wipe(extended);
  if (supplement) wipe(*supplement);
  return result;
}

int pushFlow(const LogDispatcher& log, const AccountMgmt::Services& services, const PushRequest& r,
             AccountManagementAttribute::OTP& device, std::string& message) {
  if (!services.cloudKeys || !services.cloudClient) {
    message = "Authenticator failed, OTP Web Service is not enabled!";
    say(log, 1, message, __LINE__);
    return -1;
  }
  const int32_t waitMs = serviceWaitMs(r.policy);
  const WebService::Deadline deadline =
      std::min(services.deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs));
  WebService& client = *services.cloudClient;
  if (!ensureConnected(log, client, deadline, message)) return -1;
  say(log, 7, "Requesting OTP from the web service...", __LINE__);
  std::string reply;
  try {
    if (r.events) {
      const int64_t clientMs = static_cast<int64_t>(r.policy.MFAServiceTimeout) * 1000;
      r.events->sendEventQOTP(static_cast<int32_t>(std::min<int64_t>(clientMs, std::numeric_limits<int32_t>::max())),
                              r.isEnrollment);
    }
    reply = client.authenticatorRequestOTP(r.policy.MFAWebServiceAddress, r.sessionId, r.user, r.workstation,
                                           r.policy.OTPWebServiceDomainName, r.policy.OTPWebServiceDomainUUID,
                                           r.isEnrollment ? "1" : "0", waitMs, deadline);
  } catch (const std::exception& e) {
    say(log, 1, WebService::getInnerestExceptionMessage(e), __LINE__);
    say(log, 1, "Authenticator failed", __LINE__);
    message = e.what();
    return -1;
  }
  say(log, 7, "Requesting OTP from the web service done.", __LINE__);
  return checkPushed(log, services, r, device, reply, message);
}

// The device's last signature counter; an entry without one means 0. A
// damaged one refuses the logon rather than reading as 0, which would accept
// any counter.
uint32_t storedSignCount(const AccountManagementAttribute::OTP& device) {
  if (device.fido2SignCount.empty()) return 0;
  return parseField<uint32_t>(device.fido2SignCount, 0, std::numeric_limits<uint32_t>::max(), "signature counter");
}

// A new FIDO2 identity for an enrolment: the user id ("C" and a random
// version-4 UUID) and the user's secret ("CP" and 30 random bytes).
void newFido2Identity(AccountManagementAttribute::OTP& device) {
  std::vector<uint8_t> uid{0x43};
  std::vector<uint8_t> guid = randomBytes(16);
  guid[6] = static_cast<uint8_t>((guid[6] & 0x0F) | 0x40);
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
  uid.insert(uid.end(), guid.begin(), guid.end());
  device.fido2UserId = ConfigHelper::toBase64(uid);
  std::vector<uint8_t> secret{'C', 'P'};
  const std::vector<uint8_t> rest = randomBytes(30);
  secret.insert(secret.end(), rest.begin(), rest.end());
  device.fido2UserSecret = ConfigHelper::toBase64(secret);
}

// The client's answer to the FIDO2 event for challenge: a registration of
// the new identity, or an assertion of the enrolled credential.
std::string askFido2(const LogDispatcher& log, ClientEvents& events, const AccountManagementAttribute::OTP& device,
                     const APXConfigLogonPolicy& policy, const std::vector<uint8_t>& challenge, bool isEnrollment) {
  say(log, 7,
      std::string("sendEventFIDO2 isEnrollment: ") + (isEnrollment ? "True" : "False") + ", uid: " +
          device.fido2UserId + ", cid: " + device.fido2CredentialId,
      __LINE__);
  const std::string id =
      isEnrollment ? device.fido2UserId : (device.fido2ResidentKey == "1" ? "" : device.fido2CredentialId);
  const std::string suffix = isEnrollment ? "" : ";" + device.fido2ResidentKey + ";" + device.fido2UserId;
  const int32_t timeoutMs = static_cast<int32_t>(std::min<uint32_t>(policy.MFAServiceTimeout, 2000000)) * 1000;
  std::string answer;
  events.sendEventFIDO2(timeoutMs, ConfigHelper::toBase64(challenge), answer, isEnrollment, id,
                        policy.FIDO2RelyingPartyID, suffix);
  return answer;
}

// The result of the client's code rc in place of an answer: -2 for its
// time-out, -3 for any other error.
int fido2ClientError(const LogDispatcher& log, int64_t rc, std::string& message) {
  if (rc == 58) {
    message = "FIDO2 auth timeout";
    say(log, 7, message, __LINE__);
    return -2;
  }
  const std::string hex = fmt::format("{:X}", static_cast<uint64_t>(rc));
  say(log, 7, "FIDO2 error: 0x" + hex, __LINE__);
  message = "FIDO2 error 0x" + hex;
  return -3;
}

// Verifies the client's answer to challenge: a registration is taken into
// device, an assertion moves its signature counter on; throws when it fails.
void verifyFido2Answer(const LogDispatcher& log, const Fido2Verifier& verifier, AccountManagementAttribute::OTP& device,
                       const APXConfigLogonPolicy& policy, const std::string& answer,
                       const std::vector<uint8_t>& challenge, bool isEnrollment) {
  if (isEnrollment) {
    say(log, 7, "validating enrollment credential...", __LINE__);
    const Fido2Verifier::Registration r = verifier.verifyRegistration(answer, policy.FIDO2RelyingPartyID, challenge);
    device.fido2CredentialId = ConfigHelper::toBase64(r.credentialId);
    device.fido2PubKey = ConfigHelper::toBase64(r.publicKey);
    // The client's text is only kept: a separator of the stored value in it
    // would leave the user's value unreadable, so each becomes "_".
    device.fido2CredentialText = r.credentialText;
    std::replace_if(device.fido2CredentialText.begin(), device.fido2CredentialText.end(),
                    [](char c) { return c == ';' || c == ',' || c == ':'; }, '_');
    // Whatever the enrolment data held: the counter is the signed one.
    device.fido2SignCount = r.signCount == 0 ? "" : std::to_string(r.signCount);
  } else {
    say(log, 7, "validating auth assert...", __LINE__);
    const std::vector<uint8_t> key = ConfigHelper::fromBase64(device.fido2PubKey);
    const uint32_t stored = storedSignCount(device);
    const uint32_t count = verifier.verifyAssertion(answer, key, challenge, policy.FIDO2RelyingPartyID, stored);
    if (count != stored) device.fido2SignCount = std::to_string(count);
  }
}

int fido2Flow(const LogDispatcher& log, AccountManagementAttribute::OTP& device, const APXConfigLogonPolicy& policy,
              ClientEvents* events, std::string& message, bool isEnrollment, const Fido2Verifier* verifier) {
  try {
    if (!events) throw Error("apxWorker == NULL");
    if (!verifier) throw Error("this service has no FIDO2 verification");
    const std::vector<uint8_t> challenge = randomBytes(32);
    if (isEnrollment) newFido2Identity(device);
    const std::string answer = askFido2(log, *events, device, policy, challenge, isEnrollment);
    if (const auto rc = clientCode(answer)) return fido2ClientError(log, *rc, message);
    verifyFido2Answer(log, *verifier, device, policy, answer, challenge, isEnrollment);
    stampSuccess(device, isEnrollment);
    message.clear();
    return 0;
  } catch (const std::exception& e) {
    say(log, 1, std::string("FIDO2 validation failed: ") + e.what(), __LINE__);
    message = std::string("FIDO2 validation failed: ") + e.what();
    return -1;
  }
}

}  // namespace

int AccountMgmt::validateOTP(const LogDispatcher& log, const std::string& sessionId,
                             AccountManagementAttribute::OTP& device, const std::string& user,
                             const std::string& workstation, const std::string& password, int64_t window,
                             const APXConfig& config, ClientEvents* events, std::string& message, bool isEnrollment,
                             bool deferred, const Services& services) {
  const APXConfigLogonPolicy& policy = config.configLogonPolicy();
  if (device.type == "morotp") {
    message = "This Ambrel Proxy does not support Morkey!";
    say(log, 7, message, __LINE__);
    return -1;
  }
  const uint32_t bit = typeBit(device.type);
  if (bit != 0 && !policy.mfaEnabled(bit)) {
    message = "MFA type " + device.type + " is not enabled!";
    say(log, 7, message, __LINE__);
    return -1;
  }
  if (device.type == "fido2") {
    return fido2Flow(log, device, policy, events, message, isEnrollment,
                     services.fido2 ? services.fido2 : Fido2Verifier::standard());
  }
  int n = validateOTP2(log, sessionId, device, user, workstation, password, window, nullptr, std::nullopt);
  if (n == -1 && device.type == "qotp" && deferred) {
    std::string pushMessage;
    const APXConfig& settings = services.defaultProfile ? *services.defaultProfile : config;
    const PushRequest request{sessionId, user,   workstation, password, window, settings.configLogonPolicy(),
                              events,    isEnrollment};
    n = pushFlow(log, services, request, device, pushMessage);
    if (n < 0) {
      message = pushMessage;
      return n;
    }
  }
  message.clear();
  if (n > 0) stampSuccess(device, isEnrollment);
  return n;
}

std::string AccountMgmt::createSessionPassword(const LogDispatcher&, bool, const std::string&) {
  throw Error("not impl");
}

std::string AccountMgmt::createAuthSessionPassword(const LogDispatcher&, bool, const std::string&) {
  throw Error("not impl");
}

}  // namespace asx
