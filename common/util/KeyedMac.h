#pragma once
// HMAC (RFC 2104) of SHA-256 or MD5 without an allocation per call: the key's
// pads are made on the stack and hashed on the calling thread's one digest
// context (OpenSSL's HMAC object duplicates a context on every restart, and
// an HMAC per request was a few percent of a gateway's CPU). The pads and the
// inner digest are wiped before the call returns.
//
//   uint8_t out[KeyedMac::kMaxSize];
//   size_t n = KeyedMac::compute(KeyedMac::Digest::SHA256, key, {a, b}, out);
//
// Any thread may call. Throws Error when OpenSSL has no such digest or fails.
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
