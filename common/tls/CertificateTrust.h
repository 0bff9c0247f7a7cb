#pragma once
// Trust rule of the token protocol and of the agent links: a peer certificate
// is accepted when its chain, built at the current time with the CA list as
// anchors and without revocation check, reaches a certificate of the list.
// The CA list is the PKCS#12 file's certificates without key, followed by the
// certificate of an extra CA file when that file exists.
#include <string>
#include <vector>

#include "common/tls/OpenSslPtr.h"
#include "common/tls/Pkcs12Bundle.h"

namespace asx {

class CertificateTrust {
 public:
  enum class Usage { Any, TlsClient, TlsServer };

  // The CA list of bundle plus the first certificate of caFile (when the file
  // exists; an unreadable existing file throws asx::Error).
  static std::vector<X509Ptr> caList(const Pkcs12Bundle& bundle, const std::string& caFile);
  // Reads the first PEM or DER certificate of a file; throws asx::Error.
  static X509Ptr readCertificateFile(const std::string& path);

  // True when cert (with the intermediates the peer sent) chains to a
  // certificate of caList. With Usage::TlsClient the certificate must allow
  // TLS client authentication. why receives the reason of a refusal.
  static bool verify(X509* cert, const STACK_OF(X509) * peerChain, const std::vector<X509Ptr>& caList, Usage usage,
                     std::string* why = nullptr);
  // The same with the anchors of caList already in a store made by
  // anchorStore(caList): building one costs more than the check itself, so a
  // context that checks many peers keeps its own. The store is only read.
  static bool verify(X509* cert, const STACK_OF(X509) * peerChain, X509_STORE* anchors,
                     const std::vector<X509Ptr>& caList, Usage usage, std::string* why = nullptr);
  // The certificates of caList as the trust store of verify(); null when caList is empty.
  static X509StorePtr anchorStore(const std::vector<X509Ptr>& caList);

  // SHA-1 thumbprint in upper-case hex.
  static std::string thumbprint(const X509* cert);
};

}  // namespace asx
