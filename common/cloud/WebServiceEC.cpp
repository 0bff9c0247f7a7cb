#include "common/cloud/WebServiceEC.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "common/util/Base32.h"
#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "common/util/Utf8.h"

namespace asx {
namespace {

constexpr size_t kStoredKeySize = 121;
constexpr size_t kScalarOffset = 7;
constexpr size_t kPointOffset = 56;
constexpr size_t kScalarSize = 32;
constexpr size_t kPointSize = 65;

// PKCS#8 PrivateKeyInfo of a P-256 key; d goes to offset 36, the point to 73.
constexpr std::array<uint8_t, 138> kPkcs8Template = [] {
  std::array<uint8_t, 138> t{};
  const uint8_t head[] = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86,
                          0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D,
                          0x03, 0x01, 0x07, 0x04, 0x6D, 0x30, 0x6B, 0x02, 0x01, 0x01, 0x04, 0x20};
  for (size_t i = 0; i < sizeof head; ++i) t[i] = head[i];
  const uint8_t mid[] = {0xA1, 0x44, 0x03, 0x42, 0x00};
  for (size_t i = 0; i < sizeof mid; ++i) t[68 + i] = mid[i];
  return t;
}();
constexpr size_t kTemplateScalarOffset = 36;
constexpr size_t kTemplatePointOffset = 73;

// RFC 5915 ECPrivateKey of a P-256 key with parameters and public key.
constexpr uint8_t kStoredHead[] = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr uint8_t kStoredMid[] = {0xA0, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03,
                                  0x01, 0x07, 0xA1, 0x44, 0x03, 0x42, 0x00};

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// Wipes its bytes when it goes out of scope: holds private scalars.
struct SecretBytes {
  std::vector<uint8_t> bytes;
  explicit SecretBytes(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  ~SecretBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

[[noreturn]] void failSsl(const std::string& what) {
  const std::string detail = openSslErrors();
  throw Error(detail.empty() ? what : what + ": " + detail);
}

std::vector<uint8_t> decodeBase64(const std::string& text, const char* what) {
  try {
    return ConfigHelper::fromBase64(text);
  } catch (const FormatError&) {
    throw FormatError(std::string(what) + " is not valid Base64 text");
  }
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::string(group, len) == "prime256v1";
}

}  // namespace

WebServiceEC::WebServiceEC(const LogDispatcher& log) : log_(log) {}

EVP_PKEY* WebServiceEC::key() const {
  if (!key_) throw Error("The cloud key pair is not loaded");
  return key_.get();
}

void WebServiceEC::GenerateKeys() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) failSsl("Cannot generate a P-256 key pair");
  key_.reset(k);
}

void WebServiceEC::ImportKeys(const std::string& storedKey) {
  const SecretBytes stored(decodeBase64(storedKey, "The web service key"));
  if (stored.bytes.size() < kStoredKeySize)
    throw FormatError("The web service key is too short (" + std::to_string(stored.bytes.size()) + " bytes)");
  SecretBytes pkcs8(std::vector<uint8_t>(kPkcs8Template.begin(), kPkcs8Template.end()));
  std::copy_n(stored.bytes.begin() + kScalarOffset, kScalarSize, pkcs8.bytes.begin() + kTemplateScalarOffset);
  std::copy_n(stored.bytes.begin() + kPointOffset, kPointSize, pkcs8.bytes.begin() + kTemplatePointOffset);

  const unsigned char* p = pkcs8.bytes.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.bytes.size())));
  if (!info) failSsl("The web service key is not a valid P-256 key pair");
  EvpPkeyPtr k(EVP_PKCS82PKEY(info.get()));
  if (!k) failSsl("The web service key is not a valid P-256 key pair");
  // The point was copied independently of d: make sure they belong together.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) failSsl("The web service key is not a valid P-256 key pair");
  key_ = std::move(k);
}

std::string WebServiceEC::ExportKeys() const {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) failSsl("Cannot read the private key");
  std::unique_ptr<BIGNUM, BnClearFree> d(raw);
  SecretBytes out(std::vector<uint8_t>(kStoredKeySize, 0));
  std::copy(std::begin(kStoredHead), std::end(kStoredHead), out.bytes.begin());
  if (BN_bn2binpad(d.get(), out.bytes.data() + kScalarOffset, kScalarSize) != static_cast<int>(kScalarSize))
    failSsl("Cannot read the private key");
  std::copy(std::begin(kStoredMid), std::end(kStoredMid), out.bytes.begin() + kScalarOffset + kScalarSize);
  const std::vector<uint8_t> spki = publicKeyDer();
  // The SubjectPublicKeyInfo of P-256 ends with the uncompressed point.
  if (spki.size() != 91 || spki[spki.size() - kPointSize] != 0x04) throw Error("Unexpected public key form");
  std::copy(spki.end() - kPointSize, spki.end(), out.bytes.begin() + kPointOffset);
  return ConfigHelper::toBase64(out.bytes);
}

std::vector<uint8_t> WebServiceEC::publicKeyDer() const {
  const int n = i2d_PUBKEY(key(), nullptr);
  if (n <= 0) failSsl("Cannot export the public key");
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key(), &p) != n) failSsl("Cannot export the public key");
  return out;
}

std::string WebServiceEC::GetPublicKeyBase32() const { return Base32::ToBase32String(publicKeyDer()); }

std::vector<uint8_t> WebServiceEC::ComputeSecret(const std::string& peerPublicKeyBase64) const {
  const std::vector<uint8_t> der = decodeBase64(peerPublicKeyBase64, "The peer public key");
  const unsigned char* p = der.data();
  EvpPkeyPtr peer(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!peer || p != der.data() + der.size()) failSsl("The peer public key is not a DER SubjectPublicKeyInfo");
  if (!isP256(peer.get())) throw Error("The peer public key is not a P-256 key");

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) failSsl("Cannot start the key agreement");
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1) failSsl("The peer public key is not valid");
  size_t len = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) failSsl("Key agreement failed");
  SecretBytes z{std::vector<uint8_t>(len)};
  if (EVP_PKEY_derive(ctx.get(), z.bytes.data(), &len) != 1 || len != 32) failSsl("Key agreement failed");
  std::vector<uint8_t> digest(32);
  unsigned int dlen = 0;
  if (EVP_Digest(z.bytes.data(), len, digest.data(), &dlen, EVP_sha256(), nullptr) != 1) failSsl("SHA-256 failed");
  return digest;
}

std::string WebServiceEC::DecryptData(const std::string& cipherTextBase64, const std::string& peerPublicKeyBase64,
                                      const std::string& ivBase64) const {
  const SecretBytes aesKey(ComputeSecret(peerPublicKeyBase64));
  const std::vector<uint8_t> iv = decodeBase64(ivBase64, "The initialisation vector");
  const std::vector<uint8_t> cipher = decodeBase64(cipherTextBase64, "The cipher text");
  if (iv.size() != 16) throw Error("The initialisation vector is not 16 bytes long");
  if (cipher.empty() || cipher.size() % 16 != 0)
    throw Error("The cipher text is not a whole number of 16-byte blocks");

  std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, aesKey.bytes.data(), iv.data()) != 1)
    failSsl("Cannot start AES deciphering");
  SecretBytes plain{std::vector<uint8_t>(cipher.size() + 16)};
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &n1, cipher.data(), static_cast<int>(cipher.size())) != 1)
    failSsl("AES deciphering failed");
  if (EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + n1, &n2) != 1) {
    openSslErrors();  // drop the queue: the reason is always the padding
    throw Error("Padding is invalid and cannot be removed.");
  }
  return std::string(plain.bytes.begin(), plain.bytes.begin() + n1 + n2);
}

std::vector<uint8_t> WebServiceEC::createSignature(const std::string& text) const {
  return signBytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<uint8_t> WebServiceEC::createSignatureUtf16le(const std::string& text) const {
  std::vector<uint8_t> bytes;
  appendUtf16le(bytes, text);
  return signBytes(bytes);
}

std::vector<uint8_t> WebServiceEC::signBytes(std::span<const uint8_t> bytes) const {
  std::unique_ptr<EVP_MD_CTX, OpenSslDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key()) != 1)
    failSsl("Cannot start signing");
  size_t len = 0;
  const unsigned char* data = bytes.data();
  if (EVP_DigestSign(md.get(), nullptr, &len, data, bytes.size()) != 1) failSsl("Signing failed");
  std::vector<uint8_t> der(len);
  if (EVP_DigestSign(md.get(), der.data(), &len, data, bytes.size()) != 1) failSsl("Signing failed");
  der.resize(len);

  // Back to raw r and s, then to the DER form built here.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) failSsl("Signing failed");
  std::vector<uint8_t> raw(64);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32)
    failSsl("Signing failed");
  return ConvertRawToDer(raw);
}

std::string WebServiceEC::createSignatureBase32(const std::string& text) const {
  return Base32::ToBase32String(createSignature(text));
}

std::vector<uint8_t> WebServiceEC::EnsurePositiveBigEndian(std::span<const uint8_t> bytes) {
  const size_t pad = !bytes.empty() && bytes[0] >= 0x80 ? 1 : 0;
  std::vector<uint8_t> out(bytes.size() + pad, 0);
  for (size_t i = 0; i < bytes.size(); ++i) out[pad + i] = bytes[i];
  return out;
}

std::vector<uint8_t> WebServiceEC::ConvertRawToDer(std::span<const uint8_t> raw) {
  if (raw.empty() || raw.size() % 2 != 0) throw ArgumentError("raw");
  const size_t half = raw.size() / 2;
  auto integer = [](std::span<const uint8_t> n) {
    size_t skip = 0;
    while (n.size() - skip > 1 && n[skip] == 0) ++skip;
    return EnsurePositiveBigEndian(n.subspan(skip));
  };
  auto appendLength = [](std::vector<uint8_t>& out, size_t len) {
    if (len < 0x80) {
      out.push_back(static_cast<uint8_t>(len));
    } else {
      std::vector<uint8_t> digits;
      for (size_t v = len; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(v & 0xFF));
      out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
      out.insert(out.end(), digits.begin(), digits.end());
    }
  };
  std::vector<uint8_t> body;
  for (const auto& part : {integer(raw.first(half)), integer(raw.subspan(half))}) {
    body.push_back(0x02);
    appendLength(body, part.size());
    body.insert(body.end(), part.begin(), part.end());
  }
  std::vector<uint8_t> out{0x30};
  appendLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace asx
