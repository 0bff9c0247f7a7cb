#include "common/cloud/WebServiceEC.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/util/Base32.h"
#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string toText(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = test::run(argv);
  ASSERT_EQ(r.exitCode, 0) << r.out;
}

struct WebServiceECTest : ::testing::Test {
  LogDispatcher log;
  test::TempDir dir;
  std::string f(const std::string& n) { return dir.file(n); }
  // A key pair made by the openssl command line, stored as RFC 5915 DER.
  std::string opensslKey(const std::string& name) {
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-outform", "DER", "-out", f(name + ".der")});
    return ConfigHelper::toBase64(toBytes(test::readFile(f(name + ".der"))));
  }
};

TEST_F(WebServiceECTest, ExportHasTheLayoutOpenSslWritesAndReimports) {
  WebServiceEC ec(log);
  ec.GenerateKeys();
  const std::string stored = ec.ExportKeys();
  EXPECT_EQ(stored.size(), 164u);
  test::writeFile(f("ours.der"), toText(ConfigHelper::fromBase64(stored)));
  // openssl reads it and writes the very same bytes back.
  openssl({"ec", "-inform", "DER", "-in", f("ours.der"), "-outform", "DER", "-out", f("again.der")});
  EXPECT_EQ(test::readFile(f("again.der")), test::readFile(f("ours.der")));

  const std::string pub = ec.GetPublicKeyBase32();
  EXPECT_EQ(pub.size(), 146u);
  WebServiceEC other(log);
  other.GenerateKeys();
  other.ImportKeys(stored);
  EXPECT_EQ(other.GetPublicKeyBase32(), pub);
}

TEST_F(WebServiceECTest, ImportsAnOpenSslKeyWithItsPublicKey) {
  const std::string stored = opensslKey("k");
  openssl({"ec", "-inform", "DER", "-in", f("k.der"), "-pubout", "-outform", "DER", "-out", f("k.pub")});
  WebServiceEC ec(log);
  ec.ImportKeys(stored);
  EXPECT_EQ(toText(ec.publicKeyDer()), test::readFile(f("k.pub")));
  EXPECT_EQ(ec.GetPublicKeyBase32(), Base32::ToBase32String(toBytes(test::readFile(f("k.pub")))));
  EXPECT_EQ(ec.ExportKeys(), stored);
}

TEST_F(WebServiceECTest, ImportReadsOnlyScalarAndPoint) {
  Bytes der = ConfigHelper::fromBase64(opensslKey("k"));
  der[41] = 0x07;  // breaks the curve OID tag
  der[44] ^= 0xFF;
  der.push_back(0x55);  // trailing bytes are not read either
  WebServiceEC ec(log);
  EXPECT_NO_THROW(ec.ImportKeys(ConfigHelper::toBase64(der)));
}

TEST_F(WebServiceECTest, ImportRefusals) {
  const Bytes good = ConfigHelper::fromBase64(opensslKey("a"));
  const Bytes other = ConfigHelper::fromBase64(opensslKey("b"));
  Bytes shortKey(good.begin(), good.begin() + 120);
  Bytes mixed = good;  // d of one pair, point of another
  std::copy(other.begin() + 56, other.end(), mixed.begin() + 56);
  Bytes offCurve = good;
  offCurve[120] ^= 0x01;
  Bytes zeroScalar = good;
  std::fill(zeroScalar.begin() + 7, zeroScalar.begin() + 39, 0);

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not base64", "not*base64"},
      {"120 bytes", ConfigHelper::toBase64(shortKey)},
      {"empty", ""},
      {"mixed pair", ConfigHelper::toBase64(mixed)},
      {"point off the curve", ConfigHelper::toBase64(offCurve)},
      {"zero scalar", ConfigHelper::toBase64(zeroScalar)},
  };
  for (const auto& c : cases) {
    WebServiceEC ec(log);
    EXPECT_THROW(ec.ImportKeys(c.text), Error) << c.name;
    EXPECT_FALSE(ec.hasKeys()) << c.name;
  }
}

TEST_F(WebServiceECTest, SignaturesVerifyWithOpenSslAndDiffer) {
  WebServiceEC ec(log);
  ec.GenerateKeys();
  test::writeFile(f("pub.der"), toText(ec.publicKeyDer()));
  const std::string text = "user1@example\xC3\xA9";  // UTF-8 bytes are signed as they are
  test::writeFile(f("msg"), text);
  const Bytes s1 = ec.createSignature(text);
  const Bytes s2 = ec.createSignature(text);
  EXPECT_NE(s1, s2);
  for (const Bytes& s : {s1, s2}) {
    EXPECT_LE(s.size(), 72u);
    test::writeFile(f("sig"), toText(s));
    // OpenSSL verifies only canonical DER (it re-encodes and compares).
    openssl({"dgst", "-sha256", "-keyform", "DER", "-verify", f("pub.der"), "-signature", f("sig"), f("msg")});
  }
  test::writeFile(f("msg"), text + "x");
  const auto r = test::run({"openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", f("pub.der"), "-signature",
                            f("sig"), f("msg")});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(Base32::FromBase32String(ec.createSignatureBase32(text)).front(), 0x30);
}

TEST(WebServiceECDer, IntegerEncodings) {
  auto raw = [](uint8_t r0, uint8_t r1, uint8_t s0) {
    Bytes b(64, 0x11);
    b[0] = r0;
    b[1] = r1;
    b[32] = s0;
    return b;
  };
  struct Case {
    const char* name;
    Bytes raw;
    size_t rLen;
    uint8_t rFirst;
    size_t sLen;
  } cases[] = {
      {"high r gets a zero byte", raw(0x80, 0x11, 0x11), 33, 0x00, 32},
      {"leading zero dropped", raw(0x00, 0x7F, 0x11), 31, 0x7F, 32},
      {"zero then high byte keeps one zero", raw(0x00, 0x80, 0x11), 32, 0x00, 32},
      {"two leading zeros", raw(0x00, 0x00, 0x11), 30, 0x11, 32},
      {"high s", raw(0x11, 0x11, 0xFF), 32, 0x11, 33},
  };
  for (const auto& c : cases) {
    const Bytes der = WebServiceEC::ConvertRawToDer(c.raw);
    ASSERT_GE(der.size(), 8u) << c.name;
    EXPECT_EQ(der[0], 0x30) << c.name;
    EXPECT_EQ(der[1], der.size() - 2) << c.name;
    EXPECT_EQ(der[2], 0x02) << c.name;
    EXPECT_EQ(der[3], c.rLen) << c.name;
    EXPECT_EQ(der[4], c.rFirst) << c.name;
    const size_t s = 4 + c.rLen;
    EXPECT_EQ(der[s], 0x02) << c.name;
    EXPECT_EQ(der[s + 1], c.sLen) << c.name;
    EXPECT_EQ(der.size(), s + 2 + c.sLen) << c.name;
  }
  const Bytes zero(64, 0);
  EXPECT_EQ(WebServiceEC::ConvertRawToDer(zero), (Bytes{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}));
  EXPECT_EQ(WebServiceEC::EnsurePositiveBigEndian(Bytes{0x7F}), (Bytes{0x7F}));
  EXPECT_EQ(WebServiceEC::EnsurePositiveBigEndian(Bytes{0x80, 0x01}), (Bytes{0x00, 0x80, 0x01}));
  // A long form length once the content reaches 128 bytes.
  Bytes big(260, 0xFF);
  const Bytes der = WebServiceEC::ConvertRawToDer(big);
  EXPECT_EQ(der[1], 0x82);
  EXPECT_EQ(der[4], 0x02);
  EXPECT_EQ(der[5], 0x81);
  EXPECT_EQ(der[6], 131);
}

// The service's side, played by the openssl command line: a temporary key,
// SHA-256 of the agreed X coordinate, AES-256-CBC with PKCS#7 padding.
struct PeerMessage {
  std::string cipher, peerKey, iv;
};

struct DecryptTest : WebServiceECTest {
  WebServiceEC ec{log};
  void SetUp() override {
    ec.GenerateKeys();
    test::writeFile(f("ours.pub"), toText(ec.publicKeyDer()));
  }
  // noPadding: the plain text is enciphered as it stands (whole blocks).
  PeerMessage encipherFromPeer(const std::string& plain, const std::string& curve = "prime256v1",
                               bool noPadding = false) {
    openssl({"ecparam", "-name", curve, "-genkey", "-noout", "-out", f("peer.pem")});
    openssl({"ec", "-in", f("peer.pem"), "-pubout", "-outform", "DER", "-out", f("peer.pub")});
    PeerMessage m;
    m.peerKey = ConfigHelper::toBase64(toBytes(test::readFile(f("peer.pub"))));
    if (curve != "prime256v1") return m;
    openssl({"pkeyutl", "-derive", "-inkey", f("peer.pem"), "-peerform", "DER", "-peerkey", f("ours.pub"), "-out",
             f("z")});
    openssl({"dgst", "-sha256", "-binary", "-out", f("key"), f("z")});
    const Bytes iv{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    test::writeFile(f("plain"), plain);
    std::vector<std::string> args = {"enc", "-aes-256-cbc", "-K", hex(toBytes(test::readFile(f("key")))), "-iv",
                                     hex(iv), "-in", f("plain"), "-out", f("cipher")};
    if (noPadding) args.push_back("-nopad");
    openssl(args);
    m.cipher = ConfigHelper::toBase64(toBytes(test::readFile(f("cipher"))));
    m.iv = ConfigHelper::toBase64(iv);
    return m;
  }
};

TEST_F(DecryptTest, DeciphersWhatThePeerEnciphered) {
  for (const std::string plain : {"123456", "exactly sixteen!", "S\xC3\xA9" "cret supplement with UTF-8"}) {
    const PeerMessage m = encipherFromPeer(plain);
    EXPECT_EQ(ec.DecryptData(m.cipher, m.peerKey, m.iv), plain);
  }
}

TEST_F(DecryptTest, Refusals) {
  const PeerMessage m = encipherFromPeer("123456");
  const Bytes cipher = ConfigHelper::fromBase64(m.cipher);
  // A last plain byte of 0 is never valid padding (a changed cipher byte would be right 1 time in 256).
  const PeerMessage badPadding = encipherFromPeer(std::string("0123456789abcde") + '\0', "prime256v1", true);
  const std::string p384 = encipherFromPeer("", "secp384r1").peerKey;

  struct Case {
    const char* name;
    std::string cipher, peer, iv;
    const WebServiceEC* key;
  } cases[] = {
      {"15-byte vector", m.cipher, m.peerKey, ConfigHelper::toBase64(Bytes(15, 1)), &ec},
      {"17-byte vector", m.cipher, m.peerKey, ConfigHelper::toBase64(Bytes(17, 1)), &ec},
      {"partial block", ConfigHelper::toBase64(Bytes(cipher.begin(), cipher.end() - 1)), m.peerKey, m.iv, &ec},
      {"no cipher text", "", m.peerKey, m.iv, &ec},
      {"cipher not base64", "%%%%", m.peerKey, m.iv, &ec},
      {"iv not base64", m.cipher, m.peerKey, "abc", &ec},
      {"peer not base64", m.cipher, "abc!", m.iv, &ec},
      {"peer not DER", m.cipher, ConfigHelper::toBase64(Bytes(91, 0x30)), m.iv, &ec},
      {"peer on another curve", m.cipher, p384, m.iv, &ec},
      {"damaged padding", badPadding.cipher, badPadding.peerKey, badPadding.iv, &ec},
  };
  for (const auto& c : cases) EXPECT_THROW(c.key->DecryptData(c.cipher, c.peer, c.iv), Error) << c.name;
}

TEST_F(DecryptTest, WrongKeyPairNeverGivesTheCode) {
  const PeerMessage m = encipherFromPeer("123456");
  WebServiceEC wrong(log);
  wrong.GenerateKeys();
  const Bytes wrongKey = wrong.ComputeSecret(m.peerKey);
  ASSERT_NE(wrongKey, ec.ComputeSecret(m.peerKey));
  // What the wrong agreed key makes of the cipher text, padding left in place.
  test::writeFile(f("cipher.bin"), toText(ConfigHelper::fromBase64(m.cipher)));
  openssl({"enc", "-d", "-aes-256-cbc", "-nopad", "-K", hex(wrongKey), "-iv", hex(ConfigHelper::fromBase64(m.iv)),
           "-in", f("cipher.bin"), "-out", f("raw.bin")});
  const Bytes raw = toBytes(test::readFile(f("raw.bin")));
  ASSERT_EQ(raw.size(), 16u);
  const uint8_t pad = raw.back();
  const bool padded = pad >= 1 && pad <= 16 && std::all_of(raw.end() - pad, raw.end(), [pad](uint8_t b) { return b == pad; });
  if (padded) {
    // About one key in 256: the bytes pass as padded and come out as they are.
    const std::string got = wrong.DecryptData(m.cipher, m.peerKey, m.iv);
    EXPECT_EQ(got, toText(Bytes(raw.begin(), raw.end() - pad)));
    EXPECT_NE(got, "123456");
  } else {
    try {
      wrong.DecryptData(m.cipher, m.peerKey, m.iv);
      ADD_FAILURE() << "deciphered with the wrong key";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Padding is invalid and cannot be removed.");
    }
  }
}

TEST_F(DecryptTest, SecretIsHashOfTheAgreedCoordinate) {
  const PeerMessage m = encipherFromPeer("x");
  EXPECT_EQ(ec.ComputeSecret(m.peerKey), toBytes(test::readFile(f("key"))));
}

TEST(WebServiceECState, OperationsNeedKeys) {
  LogDispatcher log;
  WebServiceEC ec(log);
  EXPECT_FALSE(ec.hasKeys());
  EXPECT_THROW(ec.createSignature("x"), Error);
  EXPECT_THROW(ec.GetPublicKeyBase32(), Error);
}

}  // namespace
}  // namespace asx
