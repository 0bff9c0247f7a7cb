#include "tests/support/TestPki.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "common/tls/OpenSslPtr.h"

namespace asx::test {

TestPki::TestPki(const std::string& password) : password_(password) {
  RunResult r = run({"sh", sourceDir() + "/tests/support/mkpki.sh", dir_.path()}, {"P12_PASS=" + password});
  if (r.exitCode != 0) throw std::runtime_error("mkpki.sh failed: " + r.out);
}

namespace {

template <typename T, typename Read>
T readPem(const std::string& path, Read read) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  T value(read(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!value) throw std::runtime_error("cannot read " + path);
  return value;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(cert, ext, -1) != 1) throw std::runtime_error("extension failed");
  X509_EXTENSION_free(ext);
}

}  // namespace

MadeCertificate makeCertificate(const std::string& cn, const MadeCertificate* issuer, bool ca,
                                std::chrono::seconds validFor, const std::string& organisation) {
  MadeCertificate m{X509Ptr(X509_new()), EvpPkeyPtr(EVP_EC_gen("P-256"))};
  X509* cert = m.cert.get();
  if (!m.key || !cert) throw std::runtime_error("key or certificate not made");
  X509_set_version(cert, X509_VERSION_3);
  uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  if (!organisation.empty())
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(organisation.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  const std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert), now - 60);
  ASN1_TIME_set(X509_getm_notAfter(cert), now + validFor.count());
  X509_set_pubkey(cert, m.key.get());
  addExtension(cert, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  addExtension(cert, signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (!ca) addExtension(cert, signer, NID_ext_key_usage, "clientAuth");
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert, signer, NID_authority_key_identifier, "keyid");
  if (X509_sign(cert, issuer ? issuer->key.get() : m.key.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("signing failed");
  return m;
}

std::string TestPki::makeShortLivedClientP12(const std::string& dir, const std::string& name,
                                             std::chrono::seconds validFor) const {
  MadeCertificate ca{readPem<X509Ptr>(caPem(), PEM_read_X509), readPem<EvpPkeyPtr>(file("ca.key"), PEM_read_PrivateKey)};
  const MadeCertificate client = makeCertificate(name, &ca, false, validFor, "Test");
  X509* cert = client.cert.get();
  EVP_PKEY* key = client.key.get();
  STACK_OF(X509)* cas = sk_X509_new_null();
  sk_X509_push(cas, ca.cert.get());
  PKCS12* p12 = PKCS12_create(password_.c_str(), name.c_str(), key, cert, cas, 0, 0, 0, 0, 0);
  sk_X509_free(cas);
  if (!p12) throw std::runtime_error("PKCS#12 not made");
  const std::string path = dir + "/" + name + ".p12";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  const bool written = f && i2d_PKCS12_fp(f, p12) == 1;
  if (f) std::fclose(f);
  PKCS12_free(p12);
  if (!written) throw std::runtime_error("cannot write " + path);
  return path;
}

const TestPki& TestPki::shared() {
  static TestPki pki;
  return pki;
}

}  // namespace asx::test
