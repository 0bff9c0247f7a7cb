/*
 * Runs the certificate, signature and subject functions on certificates and keys of a shared test
 * PKI, and checks the rules that map a subject to a user name. derOf and keyOf load the material,
 * sign produces signatures in the clients' byte order, and failure turns a thrown Error into its
 * text, so that most tests compare strings and "" stands for success. Refused inputs are mostly
 * small changes of accepted ones, which ties a refusal to the one thing that differs.
 */
#include "proxy/request/APXCertHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "common/tls/OpenSslPtr.h"
#include "common/util/Error.h"
#include "proxy/config/APXConfigSections.h"
#include "tests/support/TestPki.h"

namespace asx {
namespace {

using test::TestPki;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;

// Re-encodes the first certificate of a PEM file. Given a null pointer, i2d_X509 allocates the
// buffer itself, so the bytes are copied out and the buffer is freed here.
Bytes derOf(const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open " + pemFile);
  X509Ptr c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  unsigned char* out = nullptr;
  const int n = i2d_X509(c.get(), &out);
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

EvpPkeyPtr keyOf(const std::string& keyFile) {
  FILE* f = std::fopen(keyFile.c_str(), "r");
  EvpPkeyPtr k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return k;
}

// ValidateSignature accepts the first three. Sha512Pkcs1 is a correct signature too, and shows
// that a digest outside the accepted ones is refused.
enum class Form { RawPkcs1, Sha256Pkcs1, Sha256Pss, Sha512Pkcs1 };

// A signature over data as the workstation clients deliver it: least significant byte first.
Bytes sign(const std::string& keyFile, Form form, std::string_view data = APXCertHelper::kChallenge) {
  EvpPkeyPtr key = keyOf(keyFile);
  Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
  // Goes in as the size of the buffer and comes back as the length written.
  size_t len = sig.size();
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  if (form == Form::RawPkcs1) {
    std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    // With no digest set, the data itself is put into the PKCS#1 block, which is the form
    // verifyWith checks when its md is null.
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, msg, data.size()) != 1) throw std::runtime_error("sign");
  } else {
    std::unique_ptr<EVP_MD_CTX, OpenSslDeleter> m(EVP_MD_CTX_new());
    EVP_PKEY_CTX* p = nullptr;
    EVP_DigestSignInit(m.get(), &p, form == Form::Sha512Pkcs1 ? EVP_sha512() : EVP_sha256(), nullptr, key.get());
    // Must come between the init and the signing call. The PSS salt length is left at OpenSSL's
    // default, since the verifying side reads it from the signature.
    EVP_PKEY_CTX_set_rsa_padding(p, form == Form::Sha256Pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
    if (EVP_DigestSign(m.get(), sig.data(), &len, msg, data.size()) != 1) throw std::runtime_error("sign");
  }
  sig.resize(len);
  return Bytes(sig.rbegin(), sig.rend());
}

// Catches Error alone: a different exception, such as the runtime_error of derOf for a missing
// file, escapes and fails the test instead of passing as a refusal.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The flags vary over 0, 1, 0x10 and 0xFFF without changing a result: the expired certificate
// fails with 1 as it does with 0.
TEST(APXCertHelper, ChainAndValidity) {
  const TestPki& pki = TestPki::shared();
  struct Case {
    const char* what;
    std::string cert;
    std::string caFile;
    uint32_t flags;
    const char* error;  // "" when it passes
  } cases[] = {
      {"our CA", pki.file("user-rsa.pem"), pki.caPem(), 1, ""},
      {"our CA, strict flags", pki.file("user-rsa.pem"), pki.caPem(), 0, ""},
      // The relaxations of the check flags are never granted.
      {"expired, default flags", pki.file("user-rsa-expired.pem"), pki.caPem(), 1, "certificate has expired"},
      {"expired, flags 0", pki.file("user-rsa-expired.pem"), pki.caPem(), 0, "certificate has expired"},
      {"not yet valid", pki.file("client-future.pem"), pki.caPem(), 0xFFF, "certificate is not yet valid"},
      {"foreign CA", pki.file("foreign-user-rsa.pem"), pki.caPem(), 0x10, "unable to get local issuer certificate"},
      {"self-signed, not in the file", pki.foreignCaPem(), pki.caPem(), 0x10, "self-signed certificate"},
      {"the CA file names the other CA", pki.file("user-rsa.pem"), pki.foreignCaPem(), 1,
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    const std::string err = failure([&] { APXCertHelper::ValidateCertificate(derOf(c.cert), c.caFile, "", c.flags); });
    if (std::string(c.error).empty()) {
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_THAT(err, StartsWith("X509 certificate validation failed: ")) << c.what;
      // A substring is enough, because several reasons may be joined in one message.
      EXPECT_THAT(err, HasSubstr(c.error)) << c.what;
    }
  }
}

TEST(APXCertHelper, CaFileForms) {
  const TestPki& pki = TestPki::shared();
  test::TempDir dir;
  const Bytes user = derOf(pki.file("user-rsa.pem"));
  // DER, a PEM bundle with a foreign CA first, and a PKCS#7 bundle all carry our CA.
  {
    const Bytes d = derOf(pki.caPem());
    test::writeFile(dir.file("ca.der"), std::string(d.begin(), d.end()));
  }
  // The foreign CA comes first, so the user's certificate passes only if the loader reads on after
  // the first block.
  test::writeFile(dir.file("bundle.pem"), test::readFile(pki.foreignCaPem()) + test::readFile(pki.caPem()));
  // The openssl tool writes PEM unless told otherwise, so this file goes through the PKCS7 case of
  // the PEM loop.
  ASSERT_EQ(test::run({"openssl", "crl2pkcs7", "-nocrl", "-certfile", pki.caPem(), "-out", dir.file("ca.p7b")}).exitCode,
            0);
  for (const char* f : {"ca.der", "bundle.pem", "ca.p7b"})
    EXPECT_EQ(failure([&] { APXCertHelper::ValidateCertificate(user, dir.file(f), "", 0); }), "") << f;

  // Has no PEM marker, so it is tried as a DER certificate and as DER PKCS#7 before it is reported
  // as empty.
  test::writeFile(dir.file("empty.pem"), "no certificate here\n");
  EXPECT_THAT(failure([&] { APXCertHelper::ValidateCertificate(user, dir.file("empty.pem"), "", 0); }),
              HasSubstr("holds no certificate"));
  EXPECT_THAT(failure([&] { APXCertHelper::ValidateCertificate(user, dir.file("missing.pem"), "", 0); }),
              HasSubstr("Cannot read the CA file"));
  // Three bytes already fail in parseDer, before the CA file is opened.
  EXPECT_THAT(failure([&] { APXCertHelper::ValidateCertificate(Bytes{1, 2, 3}, pki.caPem(), "", 0); }),
              HasSubstr("cannot be read"));
}

TEST(APXCertHelper, Signatures) {
  const TestPki& pki = TestPki::shared();
  const Bytes cert = derOf(pki.file("user-rsa.pem"));
  const std::string key = pki.file("user-rsa.key");
  const std::string bad = "Error during signature validation: Signature validation failed!";
  auto check = [&](const Bytes& sig) { return failure([&] { APXCertHelper::ValidateSignature(cert, sig); }); };

  for (Form f : {Form::RawPkcs1, Form::Sha256Pkcs1, Form::Sha256Pss}) EXPECT_EQ(check(sign(key, f)), "");
  Bytes bigEndian = sign(key, Form::RawPkcs1);
  // Undoes the reversal made by sign. ValidateSignature turns the bytes round once more and so
  // ends up with the wrong number.
  std::reverse(bigEndian.begin(), bigEndian.end());
  EXPECT_EQ(check(bigEndian), bad);
  Bytes flipped = sign(key, Form::RawPkcs1);
  // One changed bit near the least significant end is enough to spoil the recovered block.
  flipped[5] ^= 1;
  EXPECT_EQ(check(flipped), bad);
  // Differs from the fixed challenge in its last digit alone and is properly signed with the right
  // key, so it is the comparison of the content that refuses it.
  EXPECT_EQ(check(sign(key, Form::RawPkcs1, "48151623429071533818")), bad) << "another challenge";
  EXPECT_EQ(check(sign(key, Form::Sha512Pkcs1)), bad) << "a digest the clients do not use";
  EXPECT_EQ(check(sign(pki.file("foreign-user-rsa.key"), Form::RawPkcs1)), bad) << "another key";
  EXPECT_EQ(check({}), bad);
  // None of the 1000 bytes is a zero that could be stripped, so a key with a shorter modulus
  // refuses them by length.
  EXPECT_EQ(check(Bytes(1000, 0x41)), bad);
}

// The raw RSA result holding the challenge is not enough: the padding must be
// PKCS#1 v1.5 (or PSS), so a value merely containing it is refused.
TEST(APXCertHelper, ChallengeInsideUnpaddedBlockIsRefused) {
  const TestPki& pki = TestPki::shared();
  EvpPkeyPtr key = keyOf(pki.file("user-rsa.key"));
  Bytes block(static_cast<size_t>(EVP_PKEY_get_size(key.get())), 0x5A);
  // The leading zero byte keeps the block's value below the modulus, as RSA without padding
  // requires.
  block[0] = 0x00;
  // The challenge is 20 characters long and fills the end of the block, where the payload of a
  // PKCS#1 block would stand.
  std::copy(APXCertHelper::kChallenge.begin(), APXCertHelper::kChallenge.end(), block.end() - 20);
  // Makes sure that the block does hold the challenge; otherwise the refusal below would prove
  // nothing.
  ASSERT_TRUE(APXCertHelper::byteContains(block, Bytes(APXCertHelper::kChallenge.begin(), APXCertHelper::kChallenge.end())));
  std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
  Bytes sig(block.size());
  size_t len = sig.size();
  ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, block.data(), block.size()), 1);
  const Bytes le(sig.rbegin(), sig.rend());
  // A PKCS#1 v1.5 signature block starts with 00 01, this one with 00 5A, so the padding check
  // fails although the key is the right one.
  EXPECT_EQ(failure([&] { APXCertHelper::ValidateSignature(derOf(pki.file("user-rsa.pem")), le); }),
            "Error during signature validation: Signature validation failed!");
}

TEST(APXCertHelper, EcKeyIsNoRsaKey) {
  const TestPki& pki = TestPki::shared();
  // The key type is looked at before the signature, so the 64 meaningless bytes do not matter and
  // the message names the key.
  EXPECT_EQ(failure([&] { APXCertHelper::ValidateSignature(derOf(pki.clientPem()), Bytes(64, 1)); }),
            "Error during signature validation: The certificate does not contain an RSA public key.");
}

// The last case has a false start, 1 2 at index 1, before the full match at index 3. Empty data
// with an empty pattern counts as found.
TEST(APXCertHelper, ByteContains) {
  struct Case {
    Bytes data, pattern;
    bool found;
  } cases[] = {
      {{1, 2, 3}, {}, true}, {{1, 2}, {1, 2, 3}, false}, {{1, 2, 3}, {2, 3}, true},
      {{1, 2, 3}, {3, 2}, false}, {{}, {}, true}, {{9, 1, 2, 1, 2, 3}, {1, 2, 3}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(APXCertHelper::byteContains(c.data, c.pattern), c.found);
}

TEST(APXCertHelper, SubjectMostSpecificFirst) {
  const TestPki& pki = TestPki::shared();
  EXPECT_EQ(APXCertHelper::subjectName(derOf(pki.file("user-rsa.pem"))), "CN=Jane Doe, OU=Staff, O=Example");
  // This subject is stored with CN first, so CN comes out last: the order is the certificate's own
  // turned round, not a ranking of attribute types.
  EXPECT_EQ(APXCertHelper::subjectName(derOf(pki.clientPem())), "O=Test, CN=client1");
}

// The first rule that matches decides. A pattern that covers part of the subject replaces just
// that part, as "staff" does with OU=Staff, while one that spans it all leaves the bare name.
TEST(ASXConfigUserCertificateMapping, Rules) {
  using R = ASXConfigUserCertificateMapping;
  const std::string subject = "CN=Jane Doe, OU=Staff, O=Example";
  struct Case {
    std::vector<R> rules;
    std::string user, rule;
  } cases[] = {
      {{{"byCN", "^CN=([^,]+),.*$", "$1"}}, "Jane Doe", "byCN"},
      {{{"admins", "OU=Admins", "x"}, {"cn", "^CN=([^,]+).*$", "$1"}}, "Jane Doe", "cn"},
      {{{"staff", "OU=Staff", "OU=People"}, {"cn", "^CN=([^,]+).*$", "$1"}}, "CN=Jane Doe, OU=People, O=Example",
       "staff"},
      {{{"all", "", ""}}, subject, "all"},
      {{{"named", "^CN=(?<who>[^,]+).*", "${who}@example"}}, "Jane Doe@example", "named"},
      {{{"none", "OU=Admins", "$1"}}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    // Preset so that the cases without a match prove that the rule name is cleared.
    std::string rule = "stale";
    EXPECT_EQ(R::performCertificateMapping(subject, c.rules, rule), c.user);
    EXPECT_EQ(rule, c.rule);
  }
  std::string rule;
  EXPECT_THROW(R::performCertificateMapping(subject, {{"bad", "([", ""}}, rule), FormatError);
}

}  // namespace
}  // namespace asx
