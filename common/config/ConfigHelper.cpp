#include "common/config/ConfigHelper.h"

#include <openssl/evp.h>

#include <memory>

#include "common/util/Base64.h"
#include "common/util/Error.h"
#include "common/config/KeySettings.h"

namespace asx {

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kKeySize = 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs AES-256-CBC with a zero IV and no padding over whole blocks.
std::vector<uint8_t> aesCbc(const std::vector<uint8_t>& in, const std::vector<uint8_t>& key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const uint8_t iv[kBlock] = {};
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw Error("AES initialisation failed");
  }
  std::vector<uint8_t> out(in.size() + kBlock);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    throw Error(encrypt ? "Encrypt failed" : "Decryt failed");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

std::vector<uint8_t> ConfigHelper::keyBytes() {
  const std::string text = KeySettings::configValueKey();
  if (text.size() > kKeySize) throw ArgumentError("key: the config value key is longer than 32 bytes");
  std::vector<uint8_t> key(kKeySize, 0);
  std::copy(text.begin(), text.end(), key.begin());
  if (text.empty()) key.clear();
  return key;
}

std::string ConfigHelper::toBase64(const std::vector<uint8_t>& bytes) {
  return Base64::encode(bytes);
}

std::vector<uint8_t> ConfigHelper::fromBase64(const std::string& text) {
  auto bytes = Base64::decode(text);
  if (!bytes) throw FormatError("The enciphered value is not valid Base64 text");
  return std::move(*bytes);
}

std::vector<uint8_t> ConfigHelper::Decrypt(const std::vector<uint8_t>& cipherText, const std::vector<uint8_t>& key) {
  if (cipherText.empty()) throw ArgumentError("cipherText");
  if (key.empty()) throw ArgumentError("key");
  if (key.size() != kKeySize) throw ArgumentError("key: 32 bytes expected");
  if (cipherText.size() % kBlock != 0) throw Error("Decryt failed");
  // Only whole blocks up to the first 256 plain bytes are deciphered.
  std::vector<uint8_t> head(cipherText.begin(),
                            cipherText.begin() + static_cast<std::ptrdiff_t>(std::min(cipherText.size(), kMaxPlainBytes)));
  std::vector<uint8_t> plain = aesCbc(head, key, false);
  if (plain.empty()) throw Error("Decryt failed");
  return plain;
}

std::string ConfigHelper::Decrypt(const std::string& base64) {
  const std::vector<uint8_t> plain = Decrypt(fromBase64(base64), keyBytes());
  std::string text;
  for (uint8_t b : plain) {
    if (b == 0) break;
    text += static_cast<char>(b);
  }
  // A zero first byte is the stored form of the empty text (Encrypt("")).
  return text;
}

std::string ConfigHelper::DecryptAuto(const std::string& value) {
  const std::string marker = kMarker;
  if (value.compare(0, marker.size(), marker) != 0) return value;
  return Decrypt(value.substr(marker.size()));
}

std::string ConfigHelper::Encrypt(const std::string& text) {
  const std::vector<uint8_t> key = keyBytes();
  if (key.empty()) throw ArgumentError("key");
  const size_t n = text.size();
  // At least one zero byte follows the text, then zeros up to a whole block.
  size_t size = n < 32 ? 32 : (n + 8) / 8 * 8;
  size = (size + kBlock - 1) / kBlock * kBlock;
  std::vector<uint8_t> buffer(size, 0);
  std::copy(text.begin(), text.end(), buffer.begin());
  return toBase64(aesCbc(buffer, key, true));
}

std::string ConfigHelper::EncryptWithMarker(const std::string& text) { return kMarker + Encrypt(text); }

}  // namespace asx
