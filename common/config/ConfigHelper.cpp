#include "common/config/ConfigHelper.h"

#include <openssl/evp.h>

#include <memory>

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

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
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
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t b0 = bytes[i];
    const uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::vector<uint8_t> ConfigHelper::fromBase64(const std::string& text) {
  if (text.size() % 4 != 0) throw FormatError("The enciphered value is not valid Base64 text");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = pad == 0 ? base64Value(c) : -1;
      if (v[j] < 0) throw FormatError("The enciphered value is not valid Base64 text");
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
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
  if (text.empty()) throw Error("Decryt failed");
  return text;
}

std::string ConfigHelper::DecryptAuto(const std::string& value) {
  const std::string marker = kMarker;
  if (value.compare(0, marker.size(), marker) != 0) return value;
  return Decrypt(value.substr(marker.size()));
}

std::string ConfigHelper::Encrypt(const std::string& text) {
  if (text.empty()) throw ArgumentError("plainText");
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
