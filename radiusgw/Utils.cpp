#include "radiusgw/Utils.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "common/util/Error.h"
#include "common/util/KeyedMac.h"
#include "common/tls/OpenSslPtr.h"
#include "radiusgw/BH.h"

namespace asx::NaxRadius {

namespace {

constexpr size_t kHeader = 20;
constexpr size_t kBlock = 16;

// Fetched once: an implicit fetch on every digest costs a provider lookup.
const EVP_MD* md5Algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) throw Error("MD5 is not available: " + openSslErrors());
  return md;
}

const uint8_t kZeros[kBlock] = {};

// The calling thread's MD5 context, restarted for each digest: a context
// per digest costs an allocation and a free each time.
EVP_MD_CTX* threadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, OpenSslDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) throw Error("MD5: " + openSslErrors());
  return ctx.get();
}

// MD5 over the parts, as if joined.
void digestInto(std::initializer_list<std::span<const uint8_t>> parts, Authenticator& out) {
  EVP_MD_CTX* ctx = threadContext();
  if (EVP_DigestInit_ex2(ctx, md5Algorithm(), nullptr) != 1) throw Error("MD5: " + openSslErrors());
  for (const auto& p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) throw Error("MD5: " + openSslErrors());
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size()) throw Error("MD5: " + openSslErrors());
}

void requireHeader(std::span<const uint8_t> encoded) {
  if (encoded.size() < kHeader) throw ArgumentError("encoded: a RADIUS packet has at least 20 octets");
}

}  // namespace

Authenticator Utils::md5(std::initializer_list<std::span<const uint8_t>> parts) {
  Authenticator out{};
  digestInto(parts, out);
  return out;
}

Authenticator Utils::hmacMd5(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  uint8_t mac[KeyedMac::kMaxSize];
  KeyedMac::compute(KeyedMac::Digest::MD5, key, parts, mac);
  Authenticator out{};
  std::copy_n(mac, out.size(), out.begin());
  return out;
}

Authenticator Utils::AccessRequestAuthenticator() {
  const auto r = BH::randomBytes(kBlock);
  Authenticator a{};
  std::copy(r.begin(), r.end(), a.begin());
  return a;
}

Authenticator Utils::ResponseAuthenticator(std::span<const uint8_t> encoded, const Authenticator& requestAuthenticator,
                                           std::string_view secret) {
  requireHeader(encoded);
  return md5({encoded.first(4), requestAuthenticator, encoded.subspan(kHeader), BH::octets(secret)});
}

Authenticator Utils::AccountingRequestAuthenticator(std::span<const uint8_t> encoded, std::string_view secret) {
  requireHeader(encoded);
  return md5({encoded.first(4), std::span<const uint8_t>(kZeros), encoded.subspan(kHeader), BH::octets(secret)});
}

std::vector<uint8_t> Utils::EncodePapPassword(std::span<const uint8_t> password,
                                              const Authenticator& requestAuthenticator, std::string_view secret) {
  if (password.size() > kMaxPapPasswordLength) throw RangeError("the PAP password cannot be greater than 128 bytes...");
  const size_t blocks = password.empty() ? 1 : (password.size() + kBlock - 1) / kBlock;
  std::vector<uint8_t> out(blocks * kBlock, 0);
  std::copy(password.begin(), password.end(), out.begin());
  std::span<const uint8_t> chain = requestAuthenticator;
  for (size_t b = 0; b < blocks; ++b) {
    const Authenticator mask = md5({BH::octets(secret), chain});
    uint8_t* block = out.data() + b * kBlock;
    for (size_t i = 0; i < kBlock; ++i) block[i] ^= mask[i];
    chain = std::span<const uint8_t>(block, kBlock);
  }
  return out;
}

std::vector<uint8_t> Utils::DecodePapPassword(std::span<const uint8_t> hidden,
                                              const Authenticator& requestAuthenticator, std::string_view secret) {
  std::vector<uint8_t> out(hidden.begin(), hidden.end());
  std::span<const uint8_t> chain = requestAuthenticator;
  for (size_t at = 0; hidden.size() - at >= kBlock; at += kBlock) {
    const Authenticator mask = md5({BH::octets(secret), chain});
    for (size_t i = 0; i < kBlock; ++i) out[at + i] ^= mask[i];
    chain = hidden.subspan(at, kBlock);  // the block as received
  }
  return out;
}

std::string Utils::papPasswordText(std::span<const uint8_t> decoded) {
  size_t n = decoded.size();
  while (n > 0 && decoded[n - 1] == 0) --n;
  return BH::toText(decoded.first(n));
}

Authenticator Utils::chapMD5(uint8_t identifier, std::span<const uint8_t> password,
                             std::span<const uint8_t> challenge) {
  const uint8_t id[1] = {identifier};
  return md5({std::span<const uint8_t>(id), password, challenge});
}

}  // namespace asx::NaxRadius
