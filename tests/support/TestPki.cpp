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

std::string TestPki::makeShortLivedClientP12(const std::string& dir, const std::string& name,
                                             std::chrono::seconds validFor) const {
  auto ca = readPem<X509Ptr>(caPem(), PEM_read_X509);
  auto caKey = readPem<EvpPkeyPtr>(file("ca.key"), PEM_read_PrivateKey);
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("key or certificate not made");
  X509_set_version(cert.get(), X509_VERSION_3);
  uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  const std::time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 60);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + validFor.count());
  X509_set_pubkey(cert.get(), key.get());
  addExtension(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  addExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), ca.get(), NID_ext_key_usage, "clientAuth");
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
  STACK_OF(X509)* cas = sk_X509_new_null();
  sk_X509_push(cas, ca.get());
  PKCS12* p12 = PKCS12_create(password_.c_str(), name.c_str(), key.get(), cert.get(), cas, 0, 0, 0, 0, 0);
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
