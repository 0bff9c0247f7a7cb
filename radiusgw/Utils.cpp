#include "radiusgw/Utils.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include "common/util/Error.h"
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

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// An HMAC context with MD5 chosen and no key; each computation works on a
// copy, which spares the digest lookup that choosing it costs.
const EVP_MAC_CTX* hmacMd5Prototype() {
  static const MacCtxPtr proto = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    MacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "MD5";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
    return ctx;
  }();
  if (!proto) throw Error("HMAC-MD5 is not available: " + openSslErrors());
  return proto.get();
}

const uint8_t kZeros[kBlock] = {};

// The keyed HMAC context of the secret this thread used last: a request and
// its answer take two HMACs with the same secret, and setting up the key
// (a copy of the prototype, two digest blocks) costs more than the HMAC of a
// short packet. A restart with no key goes back to the keyed state.
class KeyedHmac {
 public:
  ~KeyedHmac() { forget(); }
  EVP_MAC_CTX* contextFor(std::span<const uint8_t> key) {
    if (ctx_ && key.size() == key_.size() && std::equal(key.begin(), key.end(), key_.begin())) {
      if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1) return ctx_.get();
    }
    forget();
    MacCtxPtr ctx(EVP_MAC_CTX_dup(hmacMd5Prototype()));
    // A null key would mean "keep the previous key"; an empty one needs a real pointer.
    const uint8_t* k = key.empty() ? kZeros : key.data();
    if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), nullptr) != 1) throw Error("HMAC-MD5: " + openSslErrors());
    key_.assign(key.begin(), key.end());
    ctx_ = std::move(ctx);
    return ctx_.get();
  }
  // After a failure the context's state is unknown: the next use sets it up anew.
  void forget() {
    ctx_.reset();
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

 private:
  MacCtxPtr ctx_;
  std::vector<uint8_t> key_;  // the secret's octets, wiped when replaced
};

void requireHeader(std::span<const uint8_t> encoded) {
  if (encoded.size() < kHeader) throw ArgumentError("encoded: a RADIUS packet has at least 20 octets");
}

}  // namespace

Authenticator Utils::md5(std::initializer_list<std::span<const uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, OpenSslDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md5Algorithm(), nullptr) != 1) throw Error("MD5: " + openSslErrors());
  for (const auto& p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) throw Error("MD5: " + openSslErrors());
  Authenticator out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size()) throw Error("MD5: " + openSslErrors());
  return out;
}

Authenticator Utils::hmacMd5(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  thread_local KeyedHmac keyed;
  EVP_MAC_CTX* ctx = keyed.contextFor(key);
  auto fail = [&] {
    keyed.forget();
    return Error("HMAC-MD5: " + openSslErrors());
  };
  for (const auto& p : parts)
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) throw fail();
  Authenticator out{};
  size_t n = 0;
  if (EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1 || n != out.size()) throw fail();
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
