#include "common/tls/CertificateTrust.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>

#include "common/util/Error.h"

namespace asx {

X509Ptr CertificateTrust::readCertificateFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw Error("Cannot open certificate file '" + path + "'");
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  if (!c) {
    std::rewind(f);
    ERR_clear_error();
    c = d2i_X509_fp(f, nullptr);
  }
  std::fclose(f);
  if (!c) throw Error("Cannot read certificate file '" + path + "': " + openSslErrors());
  return X509Ptr(c);
}

std::vector<X509Ptr> CertificateTrust::caList(const Pkcs12Bundle& bundle, const std::string& caFile) {
  std::vector<X509Ptr> list;
  for (const auto& c : bundle.caCertificates()) list.push_back(upRef(c.get()));
  struct stat st {};
  if (!caFile.empty() && ::stat(caFile.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    list.push_back(readCertificateFile(caFile));
  return list;
}

std::string CertificateTrust::thumbprint(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02X}", md[i]);
  return out;
}

X509StorePtr CertificateTrust::anchorStore(const std::vector<X509Ptr>& caList) {
  if (caList.empty()) return nullptr;
  // Only the CA list is trusted: the system's store plays no part. A CA of the
  // list may be an intermediate, so partial chains end there.
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  for (const auto& ca : caList) X509_STORE_add_cert(store.get(), ca.get());
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

bool CertificateTrust::verify(X509* cert, const STACK_OF(X509) * peerChain, const std::vector<X509Ptr>& caList,
                              Usage usage, std::string* why) {
  const X509StorePtr store = anchorStore(caList);
  return verify(cert, peerChain, store.get(), caList, usage, why);
}

bool CertificateTrust::verify(X509* cert, const STACK_OF(X509) * peerChain, X509_STORE* anchors,
                              const std::vector<X509Ptr>& caList, Usage usage, std::string* why) {
  auto refuse = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (!cert) return refuse("No certificate");
  if (caList.empty()) return refuse("No CA certificates available");
  if (!anchors) return refuse("Chain context failed");
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  STACK_OF(X509)* untrusted = peerChain ? const_cast<STACK_OF(X509)*>(peerChain) : nullptr;
  if (!X509_STORE_CTX_init(ctx.get(), anchors, cert, untrusted)) return refuse("Chain context failed");
  if (usage == Usage::TlsClient) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (usage == Usage::TlsServer) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  const int ok = X509_verify_cert(ctx.get());
  if (ok != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return refuse(std::string("Certificate chain is not valid: ") + X509_verify_cert_error_string(err));
  }
  // The anchor of a verified chain is one of the list; check it by thumbprint all the same.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    const X509* element = sk_X509_value(chain, i);
    for (const auto& ca : caList)
      if (X509_cmp(element, ca.get()) == 0) return true;
  }
  return refuse("Certificate chain is not valid");
}

}  // namespace asx
