#pragma once
// HMAC under a key that a thread uses many times in a row (a process-wide
// digest key, a RADIUS client's shared secret). Fetching the algorithm and
// setting up the key (two digest blocks) cost more than the HMAC of a short
// message, so each thread keeps, per digest, the keyed context of the key it
// used last and only restarts it while the key stays the same. The key's
// copy is wiped when replaced and when the thread ends.
//
//   uint8_t out[KeyedMac::kMaxSize];
//   size_t n = KeyedMac::compute(KeyedMac::Digest::SHA256, key, {a, b}, out);
//
// Any thread may call. Throws Error when OpenSSL has no such HMAC or fails;
// the thread's context is set up anew on the next call then.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace asx {

class KeyedMac {
 public:
  enum class Digest { SHA256, MD5 };
  static constexpr size_t kMaxSize = 64;

  // The HMAC of parts (as if joined) under key into out; returns its length
  // (32 for SHA-256, 16 for MD5). out must hold kMaxSize octets.
  static size_t compute(Digest digest, std::span<const uint8_t> key,
                        std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out);

  // The length of digest's HMAC.
  static constexpr size_t size(Digest digest) { return digest == Digest::SHA256 ? 32 : 16; }
};

}  // namespace asx
