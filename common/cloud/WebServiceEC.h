#pragma once
// The installation's P-256 key pair for the cloud authenticator service: an
// ECDSA key that signs requests naming the installation and an ECDH key that
// agrees the AES key of each one-time code the service sends back.
//
// The stored form (setting MFAWebServiceKey) is the Base64 text of the 121-byte
// DER ECPrivateKey of RFC 5915 with curve parameters and public key, the layout
// `openssl ec -outform DER` writes.
//
// GenerateKeys or ImportKeys must run before any other operation; afterwards
// the object is only read and may be used by many threads at once.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/log/Log.h"
#include "common/tls/OpenSslPtr.h"

namespace asx {

class WebServiceEC {
 public:
  explicit WebServiceEC(const LogDispatcher& log);

  // A fresh random key pair.
  void GenerateKeys();
  // Loads the stored key text. Throws FormatError for text that is not Base64
  // or shorter than 121 bytes, asx::Error when d and the public point are no
  // valid P-256 key pair. Only d (offset 7) and the point (offset 56) are read.
  void ImportKeys(const std::string& storedKey);
  // The stored key text of the pair (164 characters).
  std::string ExportKeys() const;

  // DER SubjectPublicKeyInfo of the pair (91 bytes), and its Base32 text.
  std::vector<uint8_t> publicKeyDer() const;
  std::string GetPublicKeyBase32() const;

  // SHA-256 of the ECDH X coordinate agreed with the peer's key (Base64 of its
  // DER SubjectPublicKeyInfo). Throws for a key that is no P-256 public key.
  std::vector<uint8_t> ComputeSecret(const std::string& peerPublicKeyBase64) const;
  // AES-256-CBC/PKCS#7 deciphering with the agreed key; all three arguments
  // Base64. Throws for bad Base64, a vector that is not 16 bytes, a cipher
  // text that is no whole number of blocks, or a wrong padding.
  std::string DecryptData(const std::string& cipherTextBase64, const std::string& peerPublicKeyBase64,
                          const std::string& ivBase64) const;

  // DER ECDSA-SHA-256 signature (RFC 3279) of the UTF-8 text; randomised.
  std::vector<uint8_t> createSignature(const std::string& text) const;
  std::string createSignatureBase32(const std::string& text) const;
  // The same over the text's UTF-16LE bytes: the form of the pairing request.
  std::vector<uint8_t> createSignatureUtf16le(const std::string& text) const;

  // r followed by s (equal halves) as DER SEQUENCE { INTEGER r, INTEGER s }.
  static std::vector<uint8_t> ConvertRawToDer(std::span<const uint8_t> raw);
  // An unsigned big-endian number as a positive two's-complement one: a zero
  // byte in front when the first byte is 0x80 or more. Not for empty input.
  static std::vector<uint8_t> EnsurePositiveBigEndian(std::span<const uint8_t> bytes);

  bool hasKeys() const { return key_ != nullptr; }

 private:
  EVP_PKEY* key() const;
  std::vector<uint8_t> signBytes(std::span<const uint8_t> bytes) const;

  [[maybe_unused]] const LogDispatcher& log_;
  // One key object serves both signing and agreement: they always hold the
  // same pair, and OpenSSL allows concurrent read-only use of it.
  EvpPkeyPtr key_;
};

}  // namespace asx
