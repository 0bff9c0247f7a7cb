#include "common/util/KeyedMac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "common/tls/OpenSslPtr.h"
#include "common/util/Error.h"

namespace asx {

namespace {

// MD5 and SHA-256 both hash in blocks of 64 octets: the HMAC pads' size.
constexpr size_t kBlock = 64;

const char* digestName(KeyedMac::Digest d) { return d == KeyedMac::Digest::SHA256 ? "SHA256" : "MD5"; }

// Fetched once: a fetch looks the algorithm up under OpenSSL's locks.
const EVP_MD* algorithm(KeyedMac::Digest d) {
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* md = d == KeyedMac::Digest::SHA256 ? sha256 : md5;
  if (md == nullptr) throw Error(std::string("HMAC-") + digestName(d) + " is not available: " + openSslErrors());
  return md;
}

// One digest over first (when not empty) and then the parts, as if joined,
// on the calling thread's one context (restarted, never made again).
void digest(KeyedMac::Digest d, std::span<const uint8_t> first,
            std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out) {
  thread_local const std::unique_ptr<EVP_MD_CTX, OpenSslDeleter> ctx(EVP_MD_CTX_new());
  auto fail = [d] { return Error(std::string("HMAC-") + digestName(d) + ": " + openSslErrors()); };
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), algorithm(d), nullptr) != 1) throw fail();
  auto update = [&](std::span<const uint8_t> p) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) throw fail();
  };
  update(first);
  for (const auto& p : parts) update(p);
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1 || n != KeyedMac::size(d)) throw fail();
}

}  // namespace

size_t KeyedMac::compute(Digest d, std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
                         uint8_t* out) {
  // RFC 2104: H(K ^ opad, H(K ^ ipad, text)), a key longer than a block hashed first.
  std::array<uint8_t, kBlock> pad{};
  if (key.size() > kBlock)
    digest(d, {}, {key}, pad.data());
  else
    std::copy(key.begin(), key.end(), pad.begin());
  for (uint8_t& b : pad) b ^= 0x36;
  uint8_t inner[kMaxSize];
  const size_t n = size(d);
  struct Wipe {
    std::array<uint8_t, kBlock>& pad;
    uint8_t* inner;
    ~Wipe() {
      OPENSSL_cleanse(pad.data(), pad.size());
      OPENSSL_cleanse(inner, kMaxSize);
    }
  } wipe{pad, inner};
  digest(d, pad, parts, inner);
  for (uint8_t& b : pad) b ^= 0x36 ^ 0x5C;
  digest(d, pad, {std::span<const uint8_t>(inner, n)}, out);
  return n;
}

}  // namespace asx
