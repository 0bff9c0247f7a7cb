// The software FIDO2 authenticator checked by libfido2's own command-line
// tools, so that the fixture's answers are what a real client would send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/Fido2Authenticator.h"
#include "tests/support/TestSupport.h"

namespace asx::test {
namespace {

std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t end; (end = s.find(';', start)) != std::string::npos; start = end + 1) f.push_back(s.substr(start, end - start));
  f.push_back(s.substr(start));
  return f;
}

bool haveTool(const char* name) { return run({"sh", "-c", std::string("command -v ") + name}).exitCode == 0; }

class Fido2Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("fido2-assert") || !haveTool("fido2-cred")) GTEST_SKIP() << "fido2-tools not installed (scripts/install-deps)";
  }
  const std::string rp = "sso.example.test";
  const std::vector<uint8_t> challenge = std::vector<uint8_t>(32, 0x5a);
  Fido2Authenticator auth;
  TempDir dir;

  Fido2Authenticator::Options options() const {
    Fido2Authenticator::Options o;
    o.rpId = rp;
    o.counter = 3;
    return o;
  }
  // fido2-assert -V with the user-presence check; exit code and output.
  RunResult verifyAssertion(const std::string& answer, const std::string& rpId) {
    const std::vector<std::string> f = fields(answer);
    writeFile(dir.file("assert.in"), f[0] + "\n" + rpId + "\n" + f[2] + "\n" + f[4] + "\n");
    writeFile(dir.file("key.pem"), auth.publicKeyPem());
    return run({"fido2-assert", "-V", "-p", "-i", dir.file("assert.in"), dir.file("key.pem"), "es256"});
  }
};

TEST_F(Fido2Tools, AssertionVerifiesWithFido2Assert) {
  EXPECT_EQ(verifyAssertion(auth.getAssertion(challenge, options()), rp).exitCode, 0);
  Fido2Authenticator::Options tampered = options();
  tampered.tamperSignature = true;
  EXPECT_NE(verifyAssertion(auth.getAssertion(challenge, tampered), rp).exitCode, 0);
  EXPECT_NE(verifyAssertion(auth.getAssertion(challenge, options()), "evil.test").exitCode, 0);
  Fido2Authenticator::Options absent = options();
  absent.flags = 0;
  EXPECT_NE(verifyAssertion(auth.getAssertion(challenge, absent), rp).exitCode, 0);
}

TEST_F(Fido2Tools, RegistrationVerifiesWithFido2Cred) {
  for (bool withCertificate : {false, true}) {
    Fido2Authenticator::Options o = options();
    o.withCertificate = withCertificate;
    const std::vector<std::string> f = fields(auth.makeCredential(challenge, o));
    std::string in = f[0] + "\n" + rp + "\n" + f[8] + "\n" + f[2] + "\n" + f[3] + "\n" + f[4] + "\n";
    if (!f[6].empty()) in += f[6] + "\n";
    writeFile(dir.file("cred.in"), in);
    const RunResult r = run({"fido2-cred", "-V", "-i", dir.file("cred.in"), "-o", dir.file("cred.out"), "es256"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The tool prints the credential ID and the key it read from the signed data.
    EXPECT_EQ(readFile(dir.file("cred.out")), f[3] + "\n" + auth.publicKeyPem()) << withCertificate;
  }
}

}  // namespace
}  // namespace asx::test
