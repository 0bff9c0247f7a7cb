#include "common/util/KeyedMac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/tls/OpenSslPtr.h"
#include "common/util/Error.h"

namespace asx {

namespace {

struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

const char* digestName(KeyedMac::Digest d) { return d == KeyedMac::Digest::SHA256 ? "SHA256" : "MD5"; }

// An HMAC context with the digest chosen and no key, made once per digest;
// each key's context is a copy, which spares the lookups that choosing it costs.
MacCtxPtr makePrototype(KeyedMac::Digest d) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  MacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr);
  EVP_MAC_free(mac);  // the context keeps its own reference
  std::string digest = digestName(d);
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                               OSSL_PARAM_construct_end()};
  if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
  return ctx;
}

const EVP_MAC_CTX* prototype(KeyedMac::Digest d) {
  static const MacCtxPtr sha256 = makePrototype(KeyedMac::Digest::SHA256);
  static const MacCtxPtr md5 = makePrototype(KeyedMac::Digest::MD5);
  const MacCtxPtr& p = d == KeyedMac::Digest::SHA256 ? sha256 : md5;
  if (!p) throw Error(std::string("HMAC-") + digestName(d) + " is not available: " + openSslErrors());
  return p.get();
}

// The keyed context of the key one thread used last with one digest. A
// restart with no key goes back to the keyed state.
class LastKey {
 public:
  ~LastKey() { forget(); }
  EVP_MAC_CTX* contextFor(KeyedMac::Digest d, std::span<const uint8_t> key) {
    if (ctx_ && key.size() == key_.size() && std::equal(key.begin(), key.end(), key_.begin())) {
      if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1) return ctx_.get();
    }
    forget();
    MacCtxPtr ctx(EVP_MAC_CTX_dup(prototype(d)));
    // A null key would mean "keep the previous key"; an empty one needs a real pointer.
    static const uint8_t kNone[1] = {0};
    const uint8_t* k = key.empty() ? kNone : key.data();
    if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), nullptr) != 1)
      throw Error(std::string("HMAC-") + digestName(d) + ": " + openSslErrors());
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
  std::vector<uint8_t> key_;  // the key's octets, wiped when replaced
};

}  // namespace

size_t KeyedMac::compute(Digest digest, std::span<const uint8_t> key,
                         std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  thread_local LastKey keys[2];
  LastKey& last = keys[digest == Digest::SHA256 ? 0 : 1];
  EVP_MAC_CTX* ctx = last.contextFor(digest, key);
  auto fail = [&] {
    last.forget();
    return Error(std::string("HMAC-") + digestName(digest) + ": " + openSslErrors());
  };
  for (const auto& p : parts)
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) throw fail();
  size_t n = 0;
  if (EVP_MAC_final(ctx, out, &n, kMaxSize) != 1 || n != size(digest)) throw fail();
  return n;
}

}  // namespace asx
