#pragma once
// The key of the trusted session tokens and their authenticated encryption:
// AES-256-CBC (PKCS#7) under encryptionKey, then HMAC-SHA-256 under authKey
// over IV and cipher text (encrypt-then-MAC).
//
// Token:       Base64( IV[16] | cipher text[n*16] | HMAC[32] )
// Exported key: Base64( encryptionKey[32] | authKey[32] | SHA-256 of both[32] )
//
// Keys never change after construction; the object may be shared by threads.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace asx {

class AesEncryptionService {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kIvSize = 16;
  static constexpr size_t kTagSize = 32;

  // Two fresh random keys.
  AesEncryptionService();
  // Imports an exported key. Throws ArgumentError "Invalid key or checksum."
  // when ImportKey refuses it, FormatError for text that is not Base64.
  explicit AesEncryptionService(const std::string& exportedKey);
  ~AesEncryptionService();
  AesEncryptionService(const AesEncryptionService&) = delete;
  AesEncryptionService& operator=(const AesEncryptionService&) = delete;

  // Token text of the UTF-8 text, with a new random IV each time.
  std::string EncryptString(const std::string& text) const;
  // Throws FormatError for text that is not Base64 or too short, asx::Error
  // "HMAC validation failed. Data may have been tampered with." for a wrong
  // tag (checked before deciphering), asx::Error when deciphering fails.
  // A leading UTF-8 byte-order mark is dropped.
  std::string DecryptString(const std::string& token) const;
  std::vector<uint8_t> ComputeHmac(std::span<const uint8_t> data) const;
  std::string ExportKey() const;

  // True, with both keys set, when text decodes to exactly 96 bytes whose
  // last 32 are the SHA-256 of the first 64; false (outputs cleared)
  // otherwise. Throws FormatError for text that is not Base64.
  static bool ImportKey(const std::string& text, std::vector<uint8_t>& encryptionKey,
                        std::vector<uint8_t>& authKey);
  static std::vector<uint8_t> ComputeSha256Hash(std::span<const uint8_t> data);
  // Same length and same bytes, in time independent of where they differ.
  static bool CompareByteArrays(std::span<const uint8_t> a, std::span<const uint8_t> b);

 private:
  std::vector<uint8_t> encryptionKey_;
  std::vector<uint8_t> authKey_;
};

}  // namespace asx
