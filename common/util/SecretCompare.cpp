#include "common/util/SecretCompare.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "common/util/Error.h"
#include "common/util/KeyedMac.h"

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

}  // namespace

std::string processKeyedDigest(std::string_view secret) {
  const std::vector<unsigned char>& key = processDigestKey();
  unsigned char out[KeyedMac::kMaxSize];
  size_t len = 0;
  try {
    // The thread keeps its context keyed with the process key between calls.
    len = KeyedMac::compute(KeyedMac::Digest::SHA256, key,
                            {std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size())}, out);
  } catch (const Error&) {
    throw Error("HMAC failed");
  }
  std::string digest(reinterpret_cast<const char*>(out), len);
  OPENSSL_cleanse(out, sizeof out);
  return digest;
}

bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace asx
