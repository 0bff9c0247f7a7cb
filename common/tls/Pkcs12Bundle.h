#pragma once
// A PKCS#12 file: the certificate that has a private key, and the other
// certificates (CAs) in file order. Files in the legacy format (RC2, 3DES,
// SHA-1 MAC) load too.
#include <string>
#include <vector>

#include "common/tls/OpenSslPtr.h"

namespace asx {

class Pkcs12Bundle {
 public:
  // Throws asx::Error with a clear message for a missing file, a wrong
  // password or a damaged file.
  static Pkcs12Bundle load(const std::string& path, const std::string& password);

  // A PEM certificate file (further certificates in it count as CAs) and a PEM key file.
  static Pkcs12Bundle loadPem(const std::string& certFile, const std::string& keyFile);

  X509* certificate() const { return cert_.get(); }  // may be null: no certificate with a key
  EVP_PKEY* privateKey() const { return key_.get(); }
  const std::vector<X509Ptr>& caCertificates() const { return cas_; }

 private:
  X509Ptr cert_;
  EvpPkeyPtr key_;
  std::vector<X509Ptr> cas_;
};

}  // namespace asx
