#include "tests/support/Fido2Authenticator.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace asx::test {

namespace {

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return b;
}

EVP_PKEY* newP256() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) throw std::runtime_error("P-256 key generation failed");
  return k;
}

std::string base64Url(const std::vector<uint8_t>& bytes) {
  std::string s = Fido2Authenticator::base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// CBOR byte string with a one-byte length, as clients send authenticator data.
std::vector<uint8_t> cborBytes(const std::vector<uint8_t>& data) {
  if (data.size() > 255) throw std::runtime_error("authenticator data too long for the fixture");
  std::vector<uint8_t> out{0x58, static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

Fido2Authenticator::Fido2Authenticator()
    : key_(newP256()), attestationKey_(newP256()), credentialId_(randomBytes(32)), userHandle_(randomBytes(17)) {
  userHandle_[0] = 0x43;
}

Fido2Authenticator::~Fido2Authenticator() = default;

std::string Fido2Authenticator::base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> Fido2Authenticator::sha256(const std::string& text) {
  std::vector<uint8_t> h(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), h.data());
  return h;
}

std::vector<uint8_t> Fido2Authenticator::publicKey() const {
  std::vector<uint8_t> point(65);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) != 1 ||
      len != 65)
    throw std::runtime_error("reading the public point failed");
  return point;
}

std::string Fido2Authenticator::publicKeyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string Fido2Authenticator::clientData(const std::vector<uint8_t>& challenge, const Options& o,
                                           const char* type) const {
  const std::string t = o.type.empty() ? type : o.type;
  const std::string c = o.challengeText.empty() ? base64Url(challenge) : o.challengeText;
  return "{\"type\":\"" + t + "\",\"challenge\":\"" + c + "\",\"origin\":\"" + o.origin + "\",\"crossOrigin\":false}";
}

std::vector<uint8_t> Fido2Authenticator::coseKey() const {
  const std::vector<uint8_t> p = publicKey();
  // {1: 2 (EC2), 3: -7 (ES256), -1: 1 (P-256), -2: x, -3: y}
  std::vector<uint8_t> k{0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
  k.insert(k.end(), p.begin() + 1, p.begin() + 33);
  k.insert(k.end(), {0x22, 0x58, 0x20});
  k.insert(k.end(), p.begin() + 33, p.end());
  return k;
}

std::vector<uint8_t> Fido2Authenticator::authData(const Options& o, bool attested) const {
  std::vector<uint8_t> d = sha256(o.rpId);
  d.push_back(static_cast<uint8_t>(attested ? (o.flags | kAttestedData) : o.flags));
  for (int shift = 24; shift >= 0; shift -= 8) d.push_back(static_cast<uint8_t>(o.counter >> shift));
  if (attested) {
    d.insert(d.end(), 16, 0);  // AAGUID
    d.push_back(static_cast<uint8_t>(credentialId_.size() >> 8));
    d.push_back(static_cast<uint8_t>(credentialId_.size()));
    append(d, credentialId_);
    append(d, coseKey());
  }
  append(d, o.extensions);
  return d;
}

std::vector<uint8_t> Fido2Authenticator::sign(EVP_PKEY* key, std::vector<uint8_t> data, bool tamper) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::vector<uint8_t> sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1) sig.resize(len);
    else sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  if (sig.empty()) throw std::runtime_error("ECDSA signing failed");
  // Damage the DER signature's last byte (inside s), keeping its form.
  if (tamper) sig.back() ^= 0x01;
  return sig;
}

std::vector<uint8_t> Fido2Authenticator::attestationCertificate() const {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Attestation"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, attestationKey_.get());
  X509_sign(cert, attestationKey_.get(), EVP_sha256());
  const int n = i2d_X509(cert, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return der;
}

std::string Fido2Authenticator::makeCredential(const std::vector<uint8_t>& challenge, const Options& o,
                                               const std::string& credentialText) const {
  const std::string json = clientData(challenge, o, "webauthn.create");
  const std::vector<uint8_t> hash = sha256(json);
  const std::vector<uint8_t> data = authData(o, true);
  std::vector<uint8_t> signedBytes = data;
  append(signedBytes, hash);
  const std::vector<uint8_t> x5c = o.withCertificate ? attestationCertificate() : std::vector<uint8_t>{};
  const std::vector<uint8_t> sig = sign(o.withCertificate ? attestationKey_.get() : key_.get(), signedBytes, o.tamperSignature);
  return base64(hash) + ";" + json + ";" + base64(cborBytes(data)) + ";" + base64(credentialId_) + ";" + base64(sig) +
         ";" + base64(publicKey()) + ";" + base64(x5c) + ";none;packed;" + credentialText;
}

std::string Fido2Authenticator::getAssertion(const std::vector<uint8_t>& challenge, const Options& o) const {
  const std::string json = clientData(challenge, o, "webauthn.get");
  const std::vector<uint8_t> hash = sha256(json);
  const std::vector<uint8_t> data = authData(o, false);
  std::vector<uint8_t> signedBytes = data;
  append(signedBytes, hash);
  const std::vector<uint8_t> sig = sign(key_.get(), signedBytes, o.tamperSignature);
  return base64(hash) + ";" + json + ";" + base64(cborBytes(data)) + ";" + base64(userHandle_) + ";" + base64(sig) +
         (o.hmacSecret ? ";1;" : ";0;") + base64({});
}

}  // namespace asx::test
