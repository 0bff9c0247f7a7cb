#pragma once
// A test PKI made by tests/support/mkpki.sh in a temporary folder: a CA,
// server and client certificates, PKCS#12 files in the OpenSSL 3 and the
// legacy format, a foreign CA with a client it signed, and clients of our CA
// that expired or are not valid yet.
#include <chrono>
#include <memory>
#include <string>

#include "common/tls/OpenSslPtr.h"
#include "tests/support/TestSupport.h"

namespace asx::test {

// A certificate with a new P-256 key, valid from a minute ago until validFor
// from now: a CA when ca, else a TLS client; signed by issuer (certificate and
// key), or by itself when there is none. Subject CN=cn, and O=organisation
// when that is not empty.
struct MadeCertificate {
  X509Ptr cert;
  EvpPkeyPtr key;
};
MadeCertificate makeCertificate(const std::string& cn, const MadeCertificate* issuer, bool ca,
                                std::chrono::seconds validFor, const std::string& organisation = "");

class TestPki {
 public:
  // Made once per test binary and shared: making keys costs about half a second.
  static const TestPki& shared();

  explicit TestPki(const std::string& password = "changeit");

  std::string dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string caPem() const { return file("ca.pem"); }
  std::string serverPem() const { return file("server.pem"); }
  std::string serverKey() const { return file("server.key"); }
  std::string serverP12() const { return file("server.p12"); }
  std::string clientPem() const { return file("client.pem"); }
  std::string clientKey() const { return file("client.key"); }
  std::string clientP12() const { return file("client.p12"); }
  std::string clientLegacyP12() const { return file("client-legacy.p12"); }
  std::string foreignCaPem() const { return file("foreign-ca.pem"); }
  std::string foreignClientPem() const { return file("foreign-client.pem"); }
  std::string foreignClientP12() const { return file("foreign-client.p12"); }
  // Clients of our CA outside their validity (2020-2021, and from 2090).
  std::string expiredClientP12() const { return file("client-expired.p12"); }
  std::string futureClientP12() const { return file("client-future.p12"); }
  const std::string& password() const { return password_; }

  // Makes a client of our CA valid from a minute ago until validFor from now,
  // as a PKCS#12 file (with the CA, under password()) named name in dir.
  std::string makeShortLivedClientP12(const std::string& dir, const std::string& name,
                                      std::chrono::seconds validFor) const;

 private:
  TempDir dir_;
  std::string password_;
};

}  // namespace asx::test
