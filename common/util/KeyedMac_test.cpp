#include "common/util/KeyedMac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace asx {
namespace {

using D = KeyedMac::Digest;

std::vector<uint8_t> octets(const std::string& s) { return {s.begin(), s.end()}; }

std::string hexOf(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string mac(D d, const std::vector<uint8_t>& key, std::initializer_list<std::span<const uint8_t>> parts) {
  uint8_t out[KeyedMac::kMaxSize];
  const size_t n = KeyedMac::compute(d, key, parts, out);
  return hexOf(out, n);
}

struct Case {
  D digest;
  std::vector<uint8_t> key;
  std::vector<uint8_t> text;
  std::string mac;
};

// RFC 2202 (HMAC-MD5) and RFC 4231 (HMAC-SHA-256) test cases 1, 2, 3 and 6
// (6: a key longer than the digest's block), and the empty key over the
// empty text (checked with openssl dgst -hmac "").
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {D::MD5, std::vector<uint8_t>(16, 0x0B), octets("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {D::MD5, octets("Jefe"), octets("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
      {D::MD5, std::vector<uint8_t>(16, 0xAA), std::vector<uint8_t>(50, 0xDD), "56be34521d144c88dbb8c733f0e8b3f6"},
      {D::MD5, std::vector<uint8_t>(80, 0xAA), octets("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {D::MD5, {}, {}, "74e6f7298a9c2d168935f58c001bad88"},
      {D::SHA256, std::vector<uint8_t>(20, 0x0B), octets("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {D::SHA256, octets("Jefe"), octets("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {D::SHA256, std::vector<uint8_t>(20, 0xAA), std::vector<uint8_t>(50, 0xDD),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {D::SHA256, std::vector<uint8_t>(131, 0xAA), octets("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {D::SHA256, {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  return all;
}

TEST(KeyedMac, MatchesTheReferenceVectorsWholeAndInParts) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(KeyedMac::size(c.digest) * 2, c.mac.size());
    EXPECT_EQ(mac(c.digest, c.key, {c.text}), c.mac);
    // Parts are taken as if joined, empty ones included.
    const std::span<const uint8_t> all(c.text);
    const size_t half = all.size() / 2;
    EXPECT_EQ(mac(c.digest, c.key, {all.first(half), {}, all.subspan(half)}), c.mac);
  }
}

// A thread reuses its digest context for every key and digest: the same key
// again, another key, a prefix of the last key, the other digest with the
// same key in between, each must give its own value, in any order and on
// every thread at once.
TEST(KeyedMac, TheKeptContextNeverLeaksIntoAnotherKeyOrDigest) {
  std::vector<Case> all = cases();
  // "Jef", a prefix of "Jefe": another value than case 2 of either digest.
  const std::string jefMd5 = mac(D::MD5, octets("Jef"), {octets("what do ya want for nothing?")});
  const std::string jefSha = mac(D::SHA256, octets("Jef"), {octets("what do ya want for nothing?")});
  EXPECT_NE(jefMd5, all[1].mac);
  EXPECT_NE(jefSha, all[6].mac);
  all.push_back({D::MD5, octets("Jef"), octets("what do ya want for nothing?"), jefMd5});
  all.push_back({D::SHA256, octets("Jef"), octets("what do ya want for nothing?"), jefSha});
  // The MD5 cases' keys under SHA-256 too: one key, two digests, two values.
  const std::string md5KeyUnderSha = mac(D::SHA256, all[0].key, {all[0].text});
  EXPECT_NE(md5KeyUnderSha.substr(0, 32), all[0].mac);
  all.push_back({D::SHA256, all[0].key, all[0].text, md5KeyUnderSha});

  std::vector<size_t> order;
  for (size_t i = 0; i < all.size(); ++i) order.insert(order.end(), {i, i});
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = 0; j < all.size(); ++j) order.insert(order.end(), {i, j});
  std::atomic<int> failures{0};
  auto check = [&] {
    for (size_t i : order)
      if (mac(all[i].digest, all[i].key, {all[i].text}) != all[i].mac) ++failures;
  };
  check();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(check);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Keys on both sides of the 64-octet block (longer ones are hashed first)
// and texts around it, split into parts: every value equals OpenSSL's own.
TEST(KeyedMac, AgreesWithOpenSslsHmacForKeysAroundTheBlock) {
  auto reference = [](D d, std::span<const uint8_t> key, std::span<const uint8_t> text) {
    uint8_t out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    static const uint8_t kNone[1] = {0};
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, d == D::SHA256 ? "SHA256" : "MD5", nullptr,
                        key.empty() ? kNone : key.data(), key.size(), text.data(), text.size(), out, sizeof out, &n),
              nullptr);
    return hexOf(out, n);
  };
  std::vector<uint8_t> text(200);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 13 + 5);
  for (D d : {D::MD5, D::SHA256}) {
    for (size_t keyLength : {0, 1, 32, 63, 64, 65, 130}) {
      std::vector<uint8_t> key(keyLength);
      for (size_t i = 0; i < keyLength; ++i) key[i] = static_cast<uint8_t>(251 - i);
      for (size_t textLength : {0, 1, 55, 56, 64, 119, 200}) {
        SCOPED_TRACE(testing::Message() << (d == D::MD5 ? "MD5" : "SHA-256") << ", key " << keyLength << ", text "
                                        << textLength);
        const std::span<const uint8_t> t = std::span<const uint8_t>(text).first(textLength);
        const size_t cut = textLength / 3;
        EXPECT_EQ(mac(d, key, {t.first(cut), t.subspan(cut)}), reference(d, key, t));
      }
    }
  }
}

}  // namespace
}  // namespace asx
