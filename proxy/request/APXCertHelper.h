#pragma once
// Checks of a smart-card logon: the user's certificate must chain to the
// configured CA file and be valid now, and the signature the workstation
// client made over the fixed challenge must verify with the certificate's
// RSA key (PKCS#1 v1.5 or PSS, padding checked by OpenSSL). All functions
// are static, keep no state and are safe on any thread; the checks throw
// asx::Error carrying the reason when they fail.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace asx {

class APXCertHelper {
 public:
  // The text every workstation client signs (its UTF-8 bytes).
  static constexpr std::string_view kChallenge = "48151623429071533817";

  // certificate: DER. caFile: certificates in PEM, DER or PKCS#7 form; each is
  // a trust anchor and nothing else is. caDir is accepted and not used.
  // checkFlags asks for relaxations of the chain check; none is granted: a
  // certificate outside its validity, or that does not chain to the file's
  // CAs, always fails with "X509 certificate validation failed: " + reasons.
  static void ValidateCertificate(std::span<const uint8_t> certificate, const std::string& caFile,
                                  const std::string& caDir, uint32_t checkFlags);

  // signedData: the signature with its least significant byte first, as the
  // clients deliver it. Accepted: PKCS#1 v1.5 over the challenge itself, or
  // over its SHA-256 or SHA-1 digest, or PSS over its SHA-256 digest.
  // Failures read "Error during signature validation: " + reason.
  static void ValidateSignature(std::span<const uint8_t> certificate, std::span<const uint8_t> signedData);

  // True when pattern occurs as a contiguous run in data (an empty pattern always).
  static bool byteContains(std::span<const uint8_t> data, std::span<const uint8_t> pattern);

  // The subject of a DER certificate, most specific attribute first, joined
  // by ", " ("CN=Jane Doe, OU=Staff, O=Example"); a value holding a
  // separator or quote is put in double quotes. Throws asx::Error.
  static std::string subjectName(std::span<const uint8_t> certificate);
};

}  // namespace asx
