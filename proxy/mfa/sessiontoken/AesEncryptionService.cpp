#include "proxy/mfa/sessiontoken/AesEncryptionService.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "common/config/ConfigHelper.h"
#include "common/util/Error.h"
#include "common/tls/OpenSslPtr.h"

namespace asx {
namespace {

constexpr size_t kExportSize = 96;

[[noreturn]] void failSsl(const std::string& what) {
  const std::string detail = openSslErrors();
  throw Error(detail.empty() ? what : what + ": " + detail);
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) failSsl("No random bytes");
  return out;
}

std::vector<uint8_t> decodeBase64(const std::string& text, const char* what) {
  try {
    return ConfigHelper::fromBase64(text);
  } catch (const FormatError&) {
    throw FormatError(std::string(what) + " is not valid Base64 text");
  }
}

void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

}  // namespace

AesEncryptionService::AesEncryptionService()
    : encryptionKey_(randomBytes(kKeySize)), authKey_(randomBytes(kKeySize)) {}

AesEncryptionService::AesEncryptionService(const std::string& exportedKey) {
  if (!ImportKey(exportedKey, encryptionKey_, authKey_)) throw ArgumentError("Invalid key or checksum.");
}

AesEncryptionService::~AesEncryptionService() {
  wipe(encryptionKey_);
  wipe(authKey_);
}

std::vector<uint8_t> AesEncryptionService::ComputeSha256Hash(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) failSsl("SHA-256 failed");
  return out;
}

bool AesEncryptionService::CompareByteArrays(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<uint8_t> AesEncryptionService::ComputeHmac(std::span<const uint8_t> data) const {
  std::vector<uint8_t> out(kTagSize);
  size_t n = 0;
  static const unsigned char kNone = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, authKey_.data(), authKey_.size(),
                 data.empty() ? &kNone : data.data(), data.size(), out.data(), out.size(), &n) ||
      n != kTagSize)
    failSsl("HMAC-SHA-256 failed");
  return out;
}

bool AesEncryptionService::ImportKey(const std::string& text, std::vector<uint8_t>& encryptionKey,
                                     std::vector<uint8_t>& authKey) {
  wipe(encryptionKey);
  wipe(authKey);
  std::vector<uint8_t> raw = decodeBase64(text, "The trusted session token key");
  bool ok = raw.size() == kExportSize &&
            CompareByteArrays(ComputeSha256Hash(std::span(raw).first(64)), std::span(raw).subspan(64));
  if (ok) {
    encryptionKey.assign(raw.begin(), raw.begin() + kKeySize);
    authKey.assign(raw.begin() + kKeySize, raw.begin() + 2 * kKeySize);
  }
  wipe(raw);
  return ok;
}

std::string AesEncryptionService::ExportKey() const {
  std::vector<uint8_t> raw(encryptionKey_);
  raw.insert(raw.end(), authKey_.begin(), authKey_.end());
  const std::vector<uint8_t> sum = ComputeSha256Hash(raw);
  raw.insert(raw.end(), sum.begin(), sum.end());
  std::string text = ConfigHelper::toBase64(raw);
  wipe(raw);
  return text;
}

std::string AesEncryptionService::EncryptString(const std::string& text) const {
  std::vector<uint8_t> out = randomBytes(kIvSize);
  std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, encryptionKey_.data(), out.data()) != 1)
    failSsl("Cannot start AES enciphering");
  out.resize(kIvSize + text.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data() + kIvSize, &n1, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kIvSize + n1, &n2) != 1)
    failSsl("AES enciphering failed");
  out.resize(kIvSize + static_cast<size_t>(n1 + n2));
  const std::vector<uint8_t> tag = ComputeHmac(out);
  out.insert(out.end(), tag.begin(), tag.end());
  return ConfigHelper::toBase64(out);
}

std::string AesEncryptionService::DecryptString(const std::string& token) const {
  const std::vector<uint8_t> raw = decodeBase64(token, "The token");
  if (raw.size() < kTagSize + kIvSize + 16) throw FormatError("The token is too short");
  const auto data = std::span(raw).first(raw.size() - kTagSize);
  if (!CompareByteArrays(ComputeHmac(data), std::span(raw).subspan(raw.size() - kTagSize)))
    throw Error("HMAC validation failed. Data may have been tampered with.");

  const auto cipher = data.subspan(kIvSize);
  std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, encryptionKey_.data(), data.data()) != 1)
    failSsl("Cannot start AES deciphering");
  std::string plain(cipher.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(ctx.get(), p, &n1, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), p + n1, &n2) != 1)
    failSsl("AES deciphering failed");
  plain.resize(static_cast<size_t>(n1 + n2));
  if (plain.rfind("\xEF\xBB\xBF", 0) == 0) plain.erase(0, 3);
  return plain;
}

}  // namespace asx
