#pragma once
// One-time codes of RFC 4226 (HOTP) and RFC 6238 (TOTP, T0 = 0) over HMAC-SHA-1,
// -SHA-256 or -SHA-512, with 6 to 8 digits (leading zeros kept). Time is always
// passed in, so that callers and tests choose the clock. The key is wiped when
// the generator goes away. Safe to use from several threads at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace asx {

enum class OtpHash { kSha1, kSha256, kSha512 };

class OtpGenerator {
 public:
  static constexpr int kMinDigits = 6;
  static constexpr int kMaxDigits = 8;

  // "SHA256" selects SHA-256, "SHA512" SHA-512, any other text SHA-1.
  static OtpHash hashFromName(std::string_view name);

  // Throws ArgumentError ("key") for an empty key, RangeError ("digits")
  // outside 6..8.
  OtpGenerator(std::vector<uint8_t> key, OtpHash hash, int digits);
  ~OtpGenerator();
  OtpGenerator(const OtpGenerator&) = delete;
  OtpGenerator& operator=(const OtpGenerator&) = delete;

  int digits() const { return digits_; }

  // The code of an 8-byte counter (most significant byte first).
  std::string hotp(uint64_t counter) const;
  // The first counter c of counter, counter + 1, ... (window values in all)
  // whose code is code; none when window < 1 or nothing matches. Counters
  // past 2^64 - 2 are never tried, so that c + 1 can always be stored.
  std::optional<uint64_t> findHotp(std::string_view code, uint64_t counter, int64_t window) const;

  // floor(unixTime / stepSeconds). Throws RangeError ("unixTime") before
  // 1970, ("stepSeconds") for a step below 1.
  static uint64_t totpCounter(int64_t unixTime, int64_t stepSeconds);
  std::string totp(int64_t unixTime, int64_t stepSeconds) const;
  // True when code is the code of the step of unixTime, of the step before
  // or of the step after. Throws like totpCounter.
  bool verifyTotp(std::string_view code, int64_t unixTime, int64_t stepSeconds) const;
  // The step whose code is code, among the same three, the latest when
  // several are; none when none is. Throws like totpCounter.
  std::optional<uint64_t> matchTotp(std::string_view code, int64_t unixTime, int64_t stepSeconds) const;

  // Compares in time independent of the contents; texts of different
  // lengths are unequal.
  static bool codesEqual(std::string_view a, std::string_view b);

 private:
  std::vector<uint8_t> key_;
  OtpHash hash_;
  int digits_;
};

}  // namespace asx
