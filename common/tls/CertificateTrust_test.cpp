#include "common/tls/CertificateTrust.h"

#include <atomic>
#include <thread>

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

// One kept store serves every check of a context: a refusal, another usage or
// another thread must leave nothing behind that changes the next verdict.
TEST(CertificateTrust, KeptStoreGivesEveryCheckItsOwnVerdict) {
  const TestPki& pki = TestPki::shared();
  std::vector<X509Ptr> cas;
  cas.push_back(CertificateTrust::readCertificateFile(pki.caPem()));
  const X509StorePtr store = CertificateTrust::anchorStore(cas);
  ASSERT_TRUE(store);
  EXPECT_FALSE(CertificateTrust::anchorStore({}));
  using U = CertificateTrust::Usage;
  const X509Ptr client = CertificateTrust::readCertificateFile(pki.clientPem());
  const X509Ptr foreign = CertificateTrust::readCertificateFile(pki.foreignClientPem());
  const X509Ptr server = CertificateTrust::readCertificateFile(pki.serverPem());
  struct Case {
    X509* cert;
    U usage;
    bool accepted;
  } cases[] = {
      {foreign.get(), U::TlsClient, false}, {client.get(), U::TlsClient, true},  {foreign.get(), U::Any, false},
      {server.get(), U::TlsServer, true},   {client.get(), U::TlsClient, true},  {server.get(), U::Any, true},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(CertificateTrust::verify(c.cert, nullptr, store.get(), cas, c.usage, &why), c.accepted) << why;
    EXPECT_EQ(CertificateTrust::verify(c.cert, nullptr, cas, c.usage), c.accepted);  // as with a store of its own
  }
  std::string why;
  EXPECT_FALSE(CertificateTrust::verify(client.get(), nullptr, nullptr, cas, U::Any, &why));
  std::vector<X509Ptr> none;
  EXPECT_FALSE(CertificateTrust::verify(client.get(), nullptr, store.get(), none, U::Any, &why));
  EXPECT_EQ(why, "No CA certificates available");

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        for (const auto& c : cases)
          if (CertificateTrust::verify(c.cert, nullptr, store.get(), cas, c.usage) != c.accepted) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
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
