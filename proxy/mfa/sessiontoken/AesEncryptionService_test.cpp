#include "proxy/mfa/sessiontoken/AesEncryptionService.h"

#include <gtest/gtest.h>

#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The openssl command line as the independent peer of the token format.
struct Peer {
  test::TempDir dir;
  std::string run(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const auto r = test::run(args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out;
  }
  Bytes hmac(const Bytes& key, const Bytes& data) {
    test::writeFile(dir.file("data"), text(data));
    run({"mac", "-digest", "SHA256", "-macopt", "hexkey:" + hex(key), "-binary", "-in", dir.file("data"), "-out",
         dir.file("mac"), "HMAC"});
    return bytes(test::readFile(dir.file("mac")));
  }
  Bytes aes(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
    test::writeFile(dir.file("in"), text(data));
    run({"enc", encrypt ? "-e" : "-d", "-aes-256-cbc", "-K", hex(key), "-iv", hex(iv), "-in", dir.file("in"), "-out",
         dir.file("out")});
    return bytes(test::readFile(dir.file("out")));
  }
};

TEST(AesEncryptionService, ExportedKeyCarriesItsChecksum) {
  AesEncryptionService s;
  const std::string exported = s.ExportKey();
  EXPECT_EQ(exported.size(), 128u);
  const Bytes raw = ConfigHelper::fromBase64(exported);
  ASSERT_EQ(raw.size(), 96u);
  Peer peer;
  test::writeFile(peer.dir.file("keys"), text(std::span(raw).first(64)));
  peer.run({"dgst", "-sha256", "-binary", "-out", peer.dir.file("sum"), peer.dir.file("keys")});
  EXPECT_EQ(test::readFile(peer.dir.file("sum")), text(std::span(raw).subspan(64)));

  Bytes enc, auth;
  ASSERT_TRUE(AesEncryptionService::ImportKey(exported, enc, auth));
  EXPECT_EQ(enc, Bytes(raw.begin(), raw.begin() + 32));
  EXPECT_EQ(auth, Bytes(raw.begin() + 32, raw.begin() + 64));
  AesEncryptionService again(exported);
  EXPECT_EQ(again.ExportKey(), exported);
  EXPECT_EQ(again.DecryptString(s.EncryptString("user1:WS1:1")), "user1:WS1:1");
  EXPECT_NE(AesEncryptionService().ExportKey(), exported);
}

TEST(AesEncryptionService, RefusedKeys) {
  const Bytes raw = ConfigHelper::fromBase64(AesEncryptionService().ExportKey());
  auto withSum = [](Bytes keys) {
    const Bytes sum = AesEncryptionService::ComputeSha256Hash(keys);
    keys.insert(keys.end(), sum.begin(), sum.end());
    return keys;
  };
  Bytes checksumChanged = raw;
  checksumChanged[80] ^= 1;
  Bytes keyChanged = raw;
  keyChanged[3] ^= 1;
  Bytes plus = raw;
  plus.push_back(0);
  struct Case {
    const char* name;
    Bytes key;
  } cases[] = {
      {"95 bytes", Bytes(raw.begin(), raw.end() - 1)},
      {"97 bytes", plus},
      {"95 bytes with a valid sum", withSum(Bytes(63, 7))},
      {"97 bytes with a valid sum", withSum(Bytes(65, 7))},
      {"checksum byte changed", checksumChanged},
      {"key byte changed", keyChanged},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    Bytes enc{1}, auth{1};
    EXPECT_FALSE(AesEncryptionService::ImportKey(ConfigHelper::toBase64(c.key), enc, auth)) << c.name;
    EXPECT_TRUE(enc.empty() && auth.empty()) << c.name;
    try {
      AesEncryptionService s(ConfigHelper::toBase64(c.key));
      ADD_FAILURE() << c.name;
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), "Invalid key or checksum.") << c.name;
    }
  }
  EXPECT_THROW(AesEncryptionService("not base64!"), FormatError);
}

TEST(AesEncryptionService, TokenFormatMatchesAnIndependentPeer) {
  AesEncryptionService s;
  Bytes enc, auth;
  ASSERT_TRUE(AesEncryptionService::ImportKey(s.ExportKey(), enc, auth));
  Peer peer;

  // Ours, read by the peer.
  const std::string plain = "J\xC3\xBCrgen:WS1:638700000000000000";
  const Bytes token = ConfigHelper::fromBase64(s.EncryptString(plain));
  ASSERT_EQ((token.size() - 16 - 32) % 16, 0u);
  const Bytes data(token.begin(), token.end() - 32);
  EXPECT_EQ(peer.hmac(auth, data), Bytes(token.end() - 32, token.end()));
  EXPECT_EQ(text(peer.aes(false, enc, Bytes(token.begin(), token.begin() + 16), Bytes(data.begin() + 16, data.end()))),
            plain);

  // The peer's, read by us; a byte-order mark in front is dropped.
  for (const std::string& peerPlain : {std::string("user1:WS1:5"), std::string("\xEF\xBB\xBFuser1:WS1:5")}) {
    const Bytes iv(16, 0xA5);
    Bytes out = iv;
    const Bytes cipher = peer.aes(true, enc, iv, bytes(peerPlain));
    out.insert(out.end(), cipher.begin(), cipher.end());
    const Bytes tag = peer.hmac(auth, out);
    out.insert(out.end(), tag.begin(), tag.end());
    EXPECT_EQ(s.DecryptString(ConfigHelper::toBase64(out)), "user1:WS1:5");
  }
}

TEST(AesEncryptionService, DecryptRefusals) {
  AesEncryptionService s;
  Bytes token = ConfigHelper::fromBase64(s.EncryptString("user1:WS1:1"));
  Bytes changed = token;
  changed[20] ^= 0x01;
  try {
    s.DecryptString(ConfigHelper::toBase64(changed));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "HMAC validation failed. Data may have been tampered with.");
  }
  // A valid tag over data that is no whole number of blocks still fails.
  Bytes odd(token.begin(), token.end() - 32);
  odd.pop_back();
  const Bytes tag = s.ComputeHmac(odd);
  odd.insert(odd.end(), tag.begin(), tag.end());
  EXPECT_THROW(s.DecryptString(ConfigHelper::toBase64(odd)), Error);
  EXPECT_THROW(s.DecryptString(""), FormatError);
  EXPECT_THROW(s.DecryptString("%%%"), FormatError);
  EXPECT_THROW(s.DecryptString(ConfigHelper::toBase64(Bytes(31, 1))), FormatError);
  EXPECT_THROW(AesEncryptionService().DecryptString(ConfigHelper::toBase64(token)), Error);
}

TEST(AesEncryptionService, CompareByteArrays) {
  const Bytes a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{0, 2, 3}, e{1, 2};
  EXPECT_TRUE(AesEncryptionService::CompareByteArrays(a, b));
  EXPECT_FALSE(AesEncryptionService::CompareByteArrays(a, c));
  EXPECT_FALSE(AesEncryptionService::CompareByteArrays(a, d));
  EXPECT_FALSE(AesEncryptionService::CompareByteArrays(a, e));
  EXPECT_TRUE(AesEncryptionService::CompareByteArrays(Bytes{}, Bytes{}));
  EXPECT_FALSE(AesEncryptionService::CompareByteArrays(Bytes{}, e));
}

}  // namespace
}  // namespace asx
