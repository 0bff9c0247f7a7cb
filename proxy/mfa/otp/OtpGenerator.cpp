/*
 * Computes one-time codes by taking an HMAC of a counter and cutting it down to a few decimal
 * digits. A time-based code is the same computation with the number of elapsed steps as the
 * counter, so everything ends in hotp(). The search functions recompute candidate codes and
 * compare them with codesEqual; they store nothing, so the caller must keep the matched counter to
 * stop a code from being used again.
 */
#include "proxy/mfa/otp/OtpGenerator.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <limits>
#include <memory>

#include "common/util/Error.h"
#include "common/tls/OpenSslPtr.h"

namespace asx {
namespace {

// Indexed by the number of digits, up to 8. Raising kMaxDigits needs more entries here.
constexpr uint32_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

[[noreturn]] void failSsl(const char* what) {
  const std::string detail = openSslErrors();
  throw Error(detail.empty() ? std::string(what) : std::string(what) + ": " + detail);
}

// Fetched once; an EVP_MAC may be shared by threads.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) failSsl("HMAC is not available");
  return mac;
}

const char* digestName(OtpHash hash) {
  switch (hash) {
    case OtpHash::kSha256: return "SHA256";
    case OtpHash::kSha512: return "SHA512";
    case OtpHash::kSha1: break;
  }
  return "SHA1";
}

// HMAC of the 8 counter bytes; returns the length of the MAC in out.
size_t hmac(const std::vector<uint8_t>& key, OtpHash hash, uint64_t counter, std::array<uint8_t, 64>& out) {
  std::array<uint8_t, 8> message;
  // Fills from the last byte backwards, so counter 258 ends in the bytes 1, 2 whatever the byte
  // order of the machine.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<uint8_t>(counter);
    counter >>= 8;
  }
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  if (!ctx) failSsl("HMAC context");
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName(hash)), 0),
      OSSL_PARAM_construct_end()};
  size_t length = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1)
    failSsl("HMAC failed");
  return length;
}

}  // namespace

OtpHash OtpGenerator::hashFromName(std::string_view name) {
  if (name == "SHA256") return OtpHash::kSha256;
  if (name == "SHA512") return OtpHash::kSha512;
  return OtpHash::kSha1;
}

OtpGenerator::OtpGenerator(std::vector<uint8_t> key, OtpHash hash, int digits)
    : key_(std::move(key)), hash_(hash), digits_(digits) {
  if (key_.empty()) throw ArgumentError("key");
  if (digits < kMinDigits || digits > kMaxDigits) {
    // A destructor does not run for an object whose constructor throws, so the key has to be wiped
    // here.
    OPENSSL_cleanse(key_.data(), key_.size());
    throw RangeError("digits");
  }
}

OtpGenerator::~OtpGenerator() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string OtpGenerator::hotp(uint64_t counter) const {
  std::array<uint8_t, 64> mac;
  const size_t length = hmac(key_, hash_, counter, mac);
  // Dynamic truncation (RFC 4226, 5.3): 31 bits at the offset of the low nibble of the last byte.
  const size_t offset = mac[length - 1] & 0x0f;
  // The offset is at most 15, so the last byte read is at index 18, inside even the 20-byte SHA-1
  // MAC. Masking the top bit keeps the value free of sign questions.
  const uint32_t bits = (uint32_t(mac[offset] & 0x7f) << 24) | (uint32_t(mac[offset + 1]) << 16) |
                        (uint32_t(mac[offset + 2]) << 8) | uint32_t(mac[offset + 3]);
  OPENSSL_cleanse(mac.data(), mac.size());
  uint32_t value = bits % kPowersOfTen[digits_];
  std::string code(static_cast<size_t>(digits_), '0');
  // Digits are written from the right over a string of zeros: with 6 digits, 1000042 is reduced to
  // 42 and becomes "000042".
  for (int i = digits_ - 1; i >= 0; --i) {
    code[static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return code;
}

std::optional<uint64_t> OtpGenerator::findHotp(std::string_view code, uint64_t counter, int64_t window) const {
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max() - 1;
  for (int64_t i = 0; i < window; ++i) {
    // Written as a subtraction because counter + i could wrap to 0. Starting at 2^64 - 4, the
    // offsets 0, 1 and 2 are tried and the loop stops at 3.
    if (counter > kLast - static_cast<uint64_t>(i)) break;
    const uint64_t c = counter + static_cast<uint64_t>(i);
    if (codesEqual(hotp(c), code)) return c;
  }
  return std::nullopt;
}

uint64_t OtpGenerator::totpCounter(int64_t unixTime, int64_t stepSeconds) {
  if (stepSeconds < 1) throw RangeError("stepSeconds");
  // Division rounds toward zero, so without this check second -1 would count as step 0.
  if (unixTime < 0) throw RangeError("unixTime");
  return static_cast<uint64_t>(unixTime / stepSeconds);
}

std::string OtpGenerator::totp(int64_t unixTime, int64_t stepSeconds) const {
  return hotp(totpCounter(unixTime, stepSeconds));
}

bool OtpGenerator::verifyTotp(std::string_view code, int64_t unixTime, int64_t stepSeconds) const {
  return matchTotp(code, unixTime, stepSeconds).has_value();
}

std::optional<uint64_t> OtpGenerator::matchTotp(std::string_view code, int64_t unixTime, int64_t stepSeconds) const {
  const uint64_t step = totpCounter(unixTime, stepSeconds);
  // All three steps are computed, so the time taken does not tell which one matched.
  std::optional<uint64_t> match;
  // At step 0 the subtraction would wrap to the largest counter. The later assignments overwrite
  // earlier ones, which makes the latest matching step win.
  if (step > 0 && codesEqual(hotp(step - 1), code)) match = step - 1;
  if (codesEqual(hotp(step), code)) match = step;
  if (codesEqual(hotp(step + 1), code)) match = step + 1;  // step < 2^63: no overflow
  return match;
}

bool OtpGenerator::codesEqual(std::string_view a, std::string_view b) {
  // The lengths must be compared first, since CRYPTO_memcmp reads a.size() bytes from both texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace asx
