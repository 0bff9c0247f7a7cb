#include "tests/support/NestedToken.h"

#include <openssl/evp.h>

#include <cstring>
#include <span>
#include <stdexcept>

namespace asx::test {
namespace {

constexpr size_t kHeader = 32;
constexpr uint8_t kWString = 4, kToken = 6, kList = 7;

void putBE(uint8_t* p, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) p[k] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - k)));
}

int lengthBytes(size_t n) { return n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : 3; }

// Writes an element header for n data bytes at p; returns its size.
size_t elementHeader(uint8_t* p, uint16_t eid, uint8_t dt, size_t n) {
  const int lb = lengthBytes(n);
  if (n > 0xFFFFFF) throw std::length_error("element data too long");
  p[0] = static_cast<uint8_t>(((lb - 1) << 6) | ((eid >> 8) & 0x3F));
  p[1] = static_cast<uint8_t>(eid);
  p[2] = dt;
  putBE(p + 3, n, lb);
  return 3 + static_cast<size_t>(lb);
}

void tokenHeader(uint8_t* p, uint32_t id, std::span<const uint8_t> body, bool hash) {
  putBE(p, 0xAAAAAAAA, 4);
  putBE(p + 4, id, 4);
  putBE(p + 8, body.size(), 4);
  std::memset(p + 12, 0, 20);
  if (hash) {
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), p + 12, &n, EVP_sha1(), nullptr);
  }
}

}  // namespace

std::vector<uint8_t> nestedTokenBytes(int levels, Nesting kind, bool innerHashes) {
  if (levels < 1) throw std::invalid_argument("levels");
  const auto isList = [&](int level) {  // the element of `level` that holds level + 1
    return kind == Nesting::kLists || (kind == Nesting::kMixed && level % 2 == 1);
  };
  // Sizes from the inside out: body[l] is the body length of the token at level l.
  std::vector<size_t> body(static_cast<size_t>(levels) + 1);
  const uint8_t leaf[] = {'l', 0, 'e', 0, 'a', 0, 'f', 0};
  body[static_cast<size_t>(levels)] = 4 + sizeof leaf;
  for (int l = levels - 1; l >= 1; --l) {
    const size_t data = (isList(l) ? 4 : 0) + kHeader + body[static_cast<size_t>(l) + 1];
    body[static_cast<size_t>(l)] = 3 + static_cast<size_t>(lengthBytes(data)) + data;
  }
  // Then from the outside in, each level's framing in front of the next.
  std::vector<uint8_t> out(kHeader + body[1]);
  std::vector<size_t> bodyAt(static_cast<size_t>(levels) + 1);
  size_t p = kHeader;
  bodyAt[1] = p;
  for (int l = 1; l < levels; ++l) {
    const bool list = isList(l);
    const size_t inner = kHeader + body[static_cast<size_t>(l) + 1];
    p += elementHeader(out.data() + p, list ? 9 : 6, list ? kList : kToken, (list ? 4 : 0) + inner);
    if (list) {
      putBE(out.data() + p, inner, 4);
      p += 4;
    }
    p += kHeader;  // the header of level l + 1, written below
    bodyAt[static_cast<size_t>(l) + 1] = p;
  }
  p += elementHeader(out.data() + p, 3, kWString, sizeof leaf);
  std::memcpy(out.data() + p, leaf, sizeof leaf);
  // Headers from the inside out, so that each hash covers finished bytes.
  for (int l = levels; l >= 1; --l) {
    const size_t at = bodyAt[static_cast<size_t>(l)];
    const std::span<const uint8_t> b(out.data() + at, body[static_cast<size_t>(l)]);
    tokenHeader(out.data() + at - kHeader, l == levels ? 2 : 1, b, innerHashes || l == 1);
  }
  return out;
}

}  // namespace asx::test
