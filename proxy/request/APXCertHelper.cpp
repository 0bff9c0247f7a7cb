/*
 * Checks a smart-card logon with OpenSSL and reads the subject out of its certificate.
 * ValidateCertificate turns the CA file into a set of anchors and gathers the chain's problems
 * through a callback into one message; ValidateSignature turns the client's byte order round and
 * tries four forms of signature on the fixed challenge. Both, like subjectName, begin with
 * parseDer, so input that is not exactly one DER certificate fails alike. Nothing is kept between
 * calls: ValidateSignature does not look at the chain, so a logon needs both checks.
 */
#include "proxy/request/APXCertHelper.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/tls/OpenSslPtr.h"
#include "common/util/Error.h"

namespace asx {

namespace {

// Goes to X509_STORE_set_depth. A longer chain is reported as X509_V_ERR_CERT_CHAIN_TOO_LONG, at
// which collectErrors stops the walk.
constexpr int kMaxChainDepth = 10;

// d2i_X509 moves p past the bytes it consumed, so p must land exactly on the end: a 900-byte
// certificate followed by one more byte is refused just as a truncated one is.
X509Ptr parseDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) throw Error("The certificate cannot be read: " + openSslErrors());
  return cert;
}

// Binary mode keeps DER bytes as they are. An empty file gives an empty string, which
// loadCertificates then reports as holding no certificate.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot read the CA file '" + path + "'");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Accepts null, so a failed parse can be passed straight in; content other than signed data adds
// nothing. The callers free p7 right afterwards, so each certificate put into out needs the
// reference that upRef takes.
void addPkcs7(PKCS7* p7, std::vector<X509Ptr>& out) {
  if (!p7 || OBJ_obj2nid(p7->type) != NID_pkcs7_signed || !p7->d.sign || !p7->d.sign->cert) return;
  for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) out.push_back(upRef(sk_X509_value(p7->d.sign->cert, i)));
}

// Every certificate of a PEM file (certificates and PKCS#7 blocks), a DER
// certificate or a DER PKCS#7 bundle.
std::vector<X509Ptr> loadCertificates(const std::string& path) {
  const std::string data = readWholeFile(path);
  std::vector<X509Ptr> out;
  // The marker may stand anywhere, so text ahead of the first block does no harm. Without it the
  // bytes are tried as DER.
  if (data.find("-----BEGIN") != std::string::npos) {
    // The BIO reads data in place without copying it, so data must outlive bio.
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* body = nullptr;
      long len = 0;
      // A result other than 1 ends the loop, and nothing has been allocated then. On success the
      // three buffers belong to this code and are freed at the bottom of each pass, for skipped
      // kinds of block too.
      if (PEM_read_bio(bio.get(), &name, &header, &body, &len) != 1) break;
      const std::string kind = name;
      const unsigned char* p = body;
      if (kind == "CERTIFICATE" || kind == "X509 CERTIFICATE" || kind == "TRUSTED CERTIFICATE") {
        // A TRUSTED CERTIFICATE block carries trust settings behind the certificate, which
        // d2i_X509_AUX reads along with it.
        X509* c = kind == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
        if (c) out.emplace_back(c);
      } else if (kind == "PKCS7" || kind == "CMS") {
        PKCS7* p7 = d2i_PKCS7(nullptr, &p, len);
        addPkcs7(p7, out);
        PKCS7_free(p7);
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(body);
    }
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (X509* c = d2i_X509(nullptr, &p, static_cast<long>(data.size()))) {
      out.emplace_back(c);
    } else {
      // The pointer is set back so that the second attempt starts at the first byte, whatever the
      // first one did to it.
      p = reinterpret_cast<const unsigned char*>(data.data());
      PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(data.size()));
      addPkcs7(p7, out);
      PKCS7_free(p7);
    }
  }
  openSslErrors();  // the end of a PEM file leaves an error behind
  if (out.empty()) throw Error("The CA file '" + path + "' holds no certificate");
  return out;
}

// Collects every problem of the chain instead of stopping at the first, so
// the message names them all.
int collectErrors(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL calls this with ok 0 for a problem. Returning 1 overrides the problem and lets the
  // walk go on, so X509_verify_cert may report success although errors were found;
  // ValidateCertificate therefore decides by the list and not by the return code alone.
  if (!ok) {
    auto* errors = static_cast<std::vector<std::string>*>(X509_STORE_CTX_get_app_data(ctx));
    const std::string text = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    if (errors && std::find(errors->begin(), errors->end(), text) == errors->end()) errors->push_back(text);
    // Give up at once where going on would mean walking a chain that does not exist.
    const int err = X509_STORE_CTX_get_error(ctx);
    if (err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
        err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
        err == X509_V_ERR_CERT_CHAIN_TOO_LONG || err == X509_V_ERR_CERT_SIGNATURE_FAILURE)
      return 0;
  }
  return 1;
}

std::string join(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s;
}

// Expects sig in big-endian order and as long as the modulus. A failed set-up step returns false
// like a wrong signature, so the caller can go on to its next form.
bool verifyWith(EVP_PKEY* key, const std::vector<uint8_t>& sig, const EVP_MD* md, int padding) {
  const auto* msg = reinterpret_cast<const unsigned char*>(APXCertHelper::kChallenge.data());
  const size_t msgLen = APXCertHelper::kChallenge.size();
  if (!md) {
    // The clients' own form: the challenge itself in a PKCS#1 v1.5 block.
    std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter> ctx(EVP_PKEY_CTX_new(key, nullptr));
    // No digest is set on this context, so the payload of the padded block is compared with the
    // challenge's 20 bytes themselves.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
      return false;
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), msg, msgLen) == 1;
  }
  std::unique_ptr<EVP_MD_CTX, OpenSslDeleter> mctx(EVP_MD_CTX_new());
  // Belongs to mctx and is freed with it.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!mctx || EVP_DigestVerifyInit(mctx.get(), &pctx, md, nullptr, key) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, padding) != 1) return false;
  // The signer chooses the salt length of a PSS signature; AUTO takes it from the signature
  // itself.
  if (padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1)
    return false;
  return EVP_DigestVerify(mctx.get(), sig.data(), sig.size(), msg, msgLen) == 1;
}

// The listed cases differ from OpenSSL's own short names, which are for example ST and GN where S
// and G are returned here. The mapping rules match against this text, so another name here changes
// which rules apply.
std::string shortName(const ASN1_OBJECT* obj) {
  const int nid = OBJ_obj2nid(obj);
  switch (nid) {
    case NID_pkcs9_emailAddress: return "E";
    case NID_stateOrProvinceName: return "S";
    case NID_givenName: return "G";
    case NID_title: return "T";
    case NID_serialNumber: return "SERIALNUMBER";
    case NID_streetAddress: return "STREET";
    case NID_undef: break;
    default:
      if (const char* sn = OBJ_nid2sn(nid)) return sn;
  }
  char buf[128];
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return std::string("OID.") + buf;
}

// Doe, Jane becomes "Doe, Jane", and an inner quote is doubled. An empty value stays bare; it is
// tested first because front() and back() need at least one character.
std::string quoted(const std::string& v) {
  const bool needs = v.empty() || v.find_first_of(",+=<>#;\"\r\n") != std::string::npos || v.front() == ' ' ||
                     v.back() == ' ';
  if (!needs || v.empty()) return v;
  std::string q = "\"";
  for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

}  // namespace

void APXCertHelper::ValidateCertificate(std::span<const uint8_t> certificate, const std::string& caFile,
                                        const std::string& /*caDir*/, uint32_t /*checkFlags*/) {
  X509Ptr cert = parseDer(certificate);
  const std::vector<X509Ptr> cas = loadCertificates(caFile);

  X509StorePtr store(X509_STORE_new());
  // The deleter frees the stack but not its certificates: pushing takes no reference, and cas
  // keeps them alive for the whole check.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> extra(sk_X509_new_null(),
                                                                  [](STACK_OF(X509)* s) { sk_X509_free(s); });
  if (!store || !extra) throw Error("Out of memory");
  for (const auto& ca : cas) {
    X509_STORE_add_cert(store.get(), ca.get());
    sk_X509_push(extra.get(), ca.get());
  }
  openSslErrors();  // a duplicate in the file is no error
  // These settings must precede X509_STORE_CTX_init, which takes them over from the store.
  X509_STORE_set_depth(store.get(), kMaxChainDepth);
  // Every certificate of the file is an anchor, intermediates too; no system store, no revocation.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_set_verify_cb(store.get(), collectErrors);
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), extra.get()) != 1)
    throw Error("Cannot set up the chain check: " + openSslErrors());
  std::vector<std::string> errors;
  // Must follow the init call, which starts the context's data afresh. The context holds a bare
  // pointer to this local list.
  X509_STORE_CTX_set_app_data(ctx.get(), &errors);
  const int rc = X509_verify_cert(ctx.get());
  // A failure that never reached the callback still needs a reason in the message.
  if (rc != 1 && errors.empty())
    errors.push_back(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  // The key signs the logon challenge: a key usage that rules signing out refuses it.
  const uint32_t usage = X509_get_key_usage(cert.get());
  // UINT32_MAX is OpenSSL's answer for a certificate without a key usage extension, which
  // restricts nothing.
  if (usage != UINT32_MAX && !(usage & KU_DIGITAL_SIGNATURE))
    errors.push_back("the key usage does not allow digital signatures");
  openSslErrors();
  if (!errors.empty()) throw Error("X509 certificate validation failed: " + join(errors));
}

void APXCertHelper::ValidateSignature(std::span<const uint8_t> certificate, std::span<const uint8_t> signedData) {
  try {
    X509Ptr cert = parseDer(certificate);
    EvpPkeyPtr key(X509_get_pubkey(cert.get()));
    if (!key || (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA_PSS))
      throw Error("The certificate does not contain an RSA public key.");
    const size_t modulusBytes = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    // The bytes 03 02 01 from the client become 01 02 03, the order OpenSSL expects.
    std::vector<uint8_t> sig(signedData.rbegin(), signedData.rend());
    // Leading zero bytes of the big-endian value may have been left out.
    while (!sig.empty() && sig.size() > modulusBytes && sig.front() == 0) sig.erase(sig.begin());
    if (sig.empty() || sig.size() > modulusBytes) throw Error("Signature validation failed!");
    // With a modulus of 256 bytes, 255 signature bytes get one zero in front. The length check
    // above has to come first, or this subtraction would wrap.
    sig.insert(sig.begin(), modulusBytes - sig.size(), 0);
    // Stops at the first form that verifies. OpenSSL refuses PKCS#1 padding for an RSA-PSS key, so
    // for such a key the first three attempts return false and the last decides.
    const bool ok = verifyWith(key.get(), sig, nullptr, RSA_PKCS1_PADDING) ||
                    verifyWith(key.get(), sig, EVP_sha256(), RSA_PKCS1_PADDING) ||
                    verifyWith(key.get(), sig, EVP_sha1(), RSA_PKCS1_PADDING) ||
                    verifyWith(key.get(), sig, EVP_sha256(), RSA_PKCS1_PSS_PADDING);
    openSslErrors();
    if (!ok) throw Error("Signature validation failed!");
  } catch (const std::exception& e) {
    openSslErrors();
    throw Error(std::string("Error during signature validation: ") + e.what());
  }
}

bool APXCertHelper::byteContains(std::span<const uint8_t> data, std::span<const uint8_t> pattern) {
  // Needed for empty data: std::search would return begin(), which then equals end() and would
  // read as not found.
  if (pattern.empty()) return true;
  if (data.size() < pattern.size()) return false;
  return std::search(data.begin(), data.end(), pattern.begin(), pattern.end()) != data.end();
}

std::string APXCertHelper::subjectName(std::span<const uint8_t> certificate) {
  X509Ptr cert = parseDer(certificate);
  const X509_NAME* name = X509_get_subject_name(cert.get());
  const int n = X509_NAME_entry_count(name);
  std::string out;
  int lastSet = -1;
  // Walks backwards: a subject stored as O, OU, CN comes out as CN, OU, O.
  for (int i = n - 1; i >= 0; --i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    // A value that cannot be converted has a negative length and is shown as empty; utf8 is then
    // still null, which OPENSSL_free accepts.
    const std::string value = len >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(len)) : "";
    OPENSSL_free(utf8);
    const int set = X509_NAME_ENTRY_set(e);
    // Attributes of one multi-valued name component share a set number and are joined by " + ".
    // The starting value -1 equals no set.
    if (!out.empty()) out += set == lastSet ? " + " : ", ";
    lastSet = set;
    out += shortName(X509_NAME_ENTRY_get_object(e)) + "=" + quoted(value);
  }
  openSslErrors();
  return out;
}

}  // namespace asx
