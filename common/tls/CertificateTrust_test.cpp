#include "common/tls/CertificateTrust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/Error.h"
#include "common/tls/Pkcs12Bundle.h"
#include "tests/support/TestPki.h"

namespace asx {
namespace {

using test::TestPki;

TEST(Pkcs12Bundle, LoadsBothFormatsAndListsCas) {
  const TestPki& pki = TestPki::shared();
  for (const auto& file : {pki.clientP12(), pki.clientLegacyP12()}) {
    auto b = Pkcs12Bundle::load(file, pki.password());
    ASSERT_TRUE(b.certificate()) << file;
    ASSERT_TRUE(b.privateKey());
    EXPECT_THAT(subjectText(b.certificate()), ::testing::HasSubstr("client1"));
    ASSERT_EQ(b.caCertificates().size(), 1u);
    EXPECT_THAT(subjectText(b.caCertificates()[0].get()), ::testing::HasSubstr("Test CA"));
  }
}

TEST(Pkcs12Bundle, Errors) {
  const TestPki& pki = TestPki::shared();
  EXPECT_THROW(Pkcs12Bundle::load(pki.clientP12(), "wrong"), Error);
  EXPECT_THROW(Pkcs12Bundle::load(pki.file("missing.p12"), pki.password()), Error);
  EXPECT_THROW(Pkcs12Bundle::load(pki.caPem(), pki.password()), Error) << "a PEM file is no PKCS12 file";
}

TEST(CertificateTrust, CaListFromBundleAndFile) {
  const TestPki& pki = TestPki::shared();
  auto b = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  EXPECT_EQ(CertificateTrust::caList(b, "").size(), 1u);
  EXPECT_EQ(CertificateTrust::caList(b, pki.file("absent.cer")).size(), 1u) << "a missing CA file adds nothing";
  auto two = CertificateTrust::caList(b, pki.foreignCaPem());
  ASSERT_EQ(two.size(), 2u);
  EXPECT_THAT(subjectText(two[1].get()), ::testing::HasSubstr("Foreign CA"));
}

TEST(CertificateTrust, VerifyTable) {
  const TestPki& pki = TestPki::shared();
  // A certificate of our CA that is only good for TLS servers.
  test::RunResult r = test::run(
      {"sh", "-c",
       "cd " + pki.dir() +
           " && [ -f serveronly.pem ] || { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
           "serveronly.key -out so.csr -subj /CN=serveronly 2>/dev/null && printf "
           "'extendedKeyUsage=serverAuth\\n' > so.ext && openssl x509 -req -in so.csr -CA ca.pem -CAkey ca.key "
           "-CAcreateserial -days 30 -extfile so.ext -out serveronly.pem 2>/dev/null; }"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  using U = CertificateTrust::Usage;
  struct Case {
    const char* name;
    std::string cert;
    std::vector<std::string> cas;
    U usage;
    bool accepted;
    const char* why;
  } cases[] = {
      {"client of our CA", pki.clientPem(), {pki.caPem()}, U::TlsClient, true, ""},
      {"foreign client", pki.foreignClientPem(), {pki.caPem()}, U::TlsClient, false, "not valid"},
      {"foreign client, both CAs listed", pki.foreignClientPem(), {pki.caPem(), pki.foreignCaPem()}, U::TlsClient, true, ""},
      {"empty CA list", pki.clientPem(), {}, U::TlsClient, false, "No CA certificates available"},
      {"no client-auth usage", pki.file("serveronly.pem"), {pki.caPem()}, U::TlsClient, false, "not valid"},
      {"no client-auth usage, any usage", pki.file("serveronly.pem"), {pki.caPem()}, U::Any, true, ""},
      {"the certificate itself listed", pki.foreignClientPem(), {pki.foreignClientPem()}, U::TlsClient, true, ""},
  };
  for (const auto& c : cases) {
    std::vector<X509Ptr> cas;
    for (const auto& f : c.cas) cas.push_back(CertificateTrust::readCertificateFile(f));
    auto cert = CertificateTrust::readCertificateFile(c.cert);
    std::string why;
    EXPECT_EQ(CertificateTrust::verify(cert.get(), nullptr, cas, c.usage, &why), c.accepted) << c.name << ": " << why;
    if (!c.accepted) {
      EXPECT_THAT(why, ::testing::HasSubstr(c.why)) << c.name;
    }
  }
}

TEST(CertificateTrust, Thumbprint) {
  const TestPki& pki = TestPki::shared();
  auto cert = CertificateTrust::readCertificateFile(pki.caPem());
  test::RunResult r = test::run({"openssl", "x509", "-in", pki.caPem(), "-noout", "-fingerprint", "-sha1"});
  std::string expected = r.out.substr(r.out.find('=') + 1);
  std::erase(expected, ':');
  std::erase(expected, '\n');
  EXPECT_EQ(CertificateTrust::thumbprint(cert.get()), expected);
}

}  // namespace
}  // namespace asx
