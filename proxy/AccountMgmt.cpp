#include "proxy/AccountMgmt.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/util/Base32.h"
#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "proxy/OtpGenerator.h"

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
  if (!generator.verifyTotp(code, unixTime, period)) {
    detail(log, "OTP does not match", __LINE__);
    return -1;
  }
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
