#include "common/util/SecretCompare.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <vector>

#include "common/util/Error.h"

namespace asx {

bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int la = 0, lb = 0;
  if (!EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) ||
      !EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) || la != lb)
    return false;
  return CRYPTO_memcmp(da, db, la) == 0;
}

namespace {

const std::vector<unsigned char>& processDigestKey() {
  static const std::vector<unsigned char> key = [] {
    std::vector<unsigned char> k(32);
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) throw Error("No random bytes for the digest key");
    return k;
  }();
  return key;
}

// Each thread keeps an HMAC keyed once: a digest is asked for per logon,
// and fetching the algorithm and setting the key cost more than the digest.
class KeyedMac {
 public:
  KeyedMac() {
    const std::vector<unsigned char>& key = processDigestKey();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr) ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (ctx_ != nullptr && EVP_MAC_init(ctx_, key.data(), key.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~KeyedMac() { EVP_MAC_CTX_free(ctx_); }
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;

  // The digest of data into out; false when there is no HMAC.
  bool run(std::string_view data, unsigned char* out, size_t capacity, size_t& len) {
    if (ctx_ == nullptr) return false;
    // A new start under the key already set.
    return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
           EVP_MAC_final(ctx_, out, &len, capacity) == 1;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace

std::string processKeyedDigest(std::string_view secret) {
  thread_local KeyedMac mac;
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!mac.run(secret, out, sizeof out, len)) throw Error("HMAC failed");
  std::string digest(reinterpret_cast<const char*>(out), len);
  OPENSSL_cleanse(out, sizeof out);
  return digest;
}

bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace asx
