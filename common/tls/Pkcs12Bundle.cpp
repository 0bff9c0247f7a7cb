#include "common/tls/Pkcs12Bundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstdio>
#include <mutex>

#include "common/util/Error.h"

namespace asx {

namespace {

// Older tools write PKCS#12 files with RC2-40 and 3DES, which only the legacy
// provider has; loading any provider unloads the implicit default, so load both.
// The providers stay loaded for the life of the process. Nothing reads the
// handles; kept all the same (not optimised away), they show a leak checker
// that the providers are held, not lost.
[[gnu::used]] OSSL_PROVIDER* legacyProvider = nullptr;
[[gnu::used]] OSSL_PROVIDER* defaultProvider = nullptr;

void loadProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
  });
}

}  // namespace

Pkcs12Bundle Pkcs12Bundle::load(const std::string& path, const std::string& password) {
  loadProviders();
  ERR_clear_error();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw Error("Cannot open PKCS12 file '" + path + "'");
  PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
  std::fclose(f);
  if (!p12) throw Error("Cannot read PKCS12 file '" + path + "': " + openSslErrors());
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* cas = nullptr;
  const int ok = PKCS12_parse(p12, password.c_str(), &key, &cert, &cas);
  PKCS12_free(p12);
  if (!ok) {
    const std::string why = openSslErrors();
    throw Error("Cannot open PKCS12 file '" + path + "' (wrong password or damaged file): " + why);
  }
  Pkcs12Bundle b;
  b.cert_.reset(cert);
  b.key_.reset(key);
  if (cas) {
    for (int i = 0; i < sk_X509_num(cas); ++i) b.cas_.push_back(X509Ptr(sk_X509_value(cas, i)));
    sk_X509_free(cas);  // the certificates now belong to cas_
  }
  return b;
}

Pkcs12Bundle Pkcs12Bundle::loadPem(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  Pkcs12Bundle b;
  std::FILE* f = std::fopen(certFile.c_str(), "rb");
  if (!f) throw Error("Cannot open certificate file '" + certFile + "'");
  b.cert_.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
  while (X509* extra = PEM_read_X509(f, nullptr, nullptr, nullptr)) b.cas_.push_back(X509Ptr(extra));
  std::fclose(f);
  ERR_clear_error();
  if (!b.cert_) throw Error("Cannot read certificate file '" + certFile + "'");
  f = std::fopen(keyFile.c_str(), "rb");
  if (!f) throw Error("Cannot open key file '" + keyFile + "'");
  b.key_.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!b.key_) throw Error("Cannot read key file '" + keyFile + "': " + openSslErrors());
  return b;
}

}  // namespace asx
