// The LDAP gateway inside the Quorin process, reached by real clients:
// ldapsearch, openssl s_client (LDAPS and StartTLS) and raw sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "common/ber/BerStream.h"
#include "common/tls/TcpSocket.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;

std::string quorin() { return binaryDir() + "/quorin/Quorin"; }

// A working folder whose service runs the LDAP gateway on two free ports.
struct GatewayInstallation {
  TempDir dir;
  int ldapPort = freeTcpPort();
  int ldapsPort = freeTcpPort();
  explicit GatewayInstallation(const std::string& gatewayKeys = "") {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n\n"
                       "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log]\n\nlogLevel=0x7\n\n"
                       "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy]\n\n";
    conf += "listenerPort=" + std::to_string(freeTcpPort()) + "\n";
    conf += "tlsPkcs12Name=\"" + pki.serverP12() + "\"\n";
    conf += "tlsPkcs12Password=\"" + pki.password() + "\"\n";
    conf += "tlsCAFile=\"" + pki.caPem() + "\"\n";
    conf += "enableAmbrelProxyListener=0x0\nenableLDAPGatewayListener=0x1\n";
    conf += "\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121]\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121\\Log]\n\n"
            "logLevel=0x7\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121\\LDAPGateway]\n\n";
    conf += "listenerMode=0x3\nlistenerPortLDAP=" + std::to_string(ldapPort) + "\n";
    conf += "listenerPortLDAPS=" + std::to_string(ldapsPort) + "\n";
    conf += "listenerPkcs12Name=\"" + pki.serverP12() + "\"\n";
    conf += "listenerPkcs12Password=\"" + pki.password() + "\"\n";
    conf += gatewayKeys;
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
  }
  std::string env() const { return "ASX70_ROOT=" + dir.path(); }
  std::string log() const { return dir.file("log/NaxLDAPGateway.log"); }
};

class LdapGatewayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{quorin()}, std::vector<std::string>{inst_.env()},
                                              inst_.dir.file("out.txt"));
    ASSERT_TRUE(waitForText(inst_.log(), "Startup succeeded")) << readFile(inst_.log());
  }
  RunResult ldapsearch(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"ldapsearch", "-x", "-o", "nettimeout=10",
                                  "-H", "ldap://127.0.0.1:" + std::to_string(inst_.ldapPort),
                                  "-b", "", "-s", "base"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv, env);
  }
  std::string gatewayLog() const { return readFile(inst_.log()); }

  GatewayInstallation inst_;
  std::unique_ptr<ChildProcess> process_;
};

TEST_F(LdapGatewayProcess, LdapsearchReadsTheRootEntry) {
  const RunResult r = ldapsearch();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("dn:\nnamingcontexts: "));
  EXPECT_THAT(r.out, HasSubstr("namingcontexts: o=lgw"));
  EXPECT_THAT(r.out, HasSubstr("supportedldapversion: 3"));
  ASSERT_TRUE(waitForText(inst_.log(), "SearchReqFilter  BASE  filter: (objectClass=*) attrs: 0"));
  EXPECT_THAT(gatewayLog(), HasSubstr("Accepted client: 127.0.0.1:"));
  EXPECT_THAT(gatewayLog(), HasSubstr("BindReq bindDN: , policyOID: , policyValue: 0, ldapVersion: 3"));
  EXPECT_TRUE(waitForText(inst_.log(), "Client disconnected."));
}

TEST_F(LdapGatewayProcess, OpensslCompletesLdapsAndStartTls) {
  const std::string ldaps = "127.0.0.1:" + std::to_string(inst_.ldapsPort);
  RunResult r = run({"timeout", "20", "openssl", "s_client", "-connect", ldaps, "-brief"});
  EXPECT_THAT(r.out, HasSubstr("CONNECTION ESTABLISHED")) << r.out;
  EXPECT_TRUE(waitForText(inst_.log(), "SSL handshake done."));
  ASSERT_TRUE(process_->running());

  const std::string plain = "127.0.0.1:" + std::to_string(inst_.ldapPort);
  r = run({"timeout", "20", "openssl", "s_client", "-starttls", "ldap", "-connect", plain, "-brief"});
  EXPECT_THAT(r.out, HasSubstr("CONNECTION ESTABLISHED")) << r.out;
  EXPECT_TRUE(waitForText(inst_.log(), "StartTLS handshake done"));

  // ldapsearch insisting on StartTLS, then searching over TLS.
  r = ldapsearch({"-ZZ"}, {"LDAPTLS_CACERT=" + TestPki::shared().caPem(), "LDAPTLS_REQCERT=never"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("dn:\nnamingcontexts: "));
  // Plain LDAP spoken to the LDAPS port fails the handshake at level 3.
  UniqueFd c(TcpSocket::connect("127.0.0.1", inst_.ldapsPort, 2000));
  const uint8_t bind[] = {0x30, 0x0C, 0x02, 0x01, 0x01, 0x60, 0x07, 0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
  ::send(c.get(), bind, sizeof bind, MSG_NOSIGNAL);
  EXPECT_TRUE(waitForText(inst_.log(), "SSL handshake failed: "));
}

TEST_F(LdapGatewayProcess, GarbageClosesTheConnectionAndTheGatewayGoesOn) {
  UniqueFd c(TcpSocket::connect("127.0.0.1", inst_.ldapPort, 2000));
  TcpSocket::setTimeouts(c.get(), 5000, 5000);
  const char junk[] = "GET / HTTP/1.1\r\n\r\n";
  ::send(c.get(), junk, sizeof junk - 1, MSG_NOSIGNAL);
  char b[16];
  EXPECT_EQ(::recv(c.get(), b, sizeof b, 0), 0) << "closed by the gateway";
  EXPECT_TRUE(waitForText(inst_.log(), "Packet analyse exception: "));
  EXPECT_EQ(ldapsearch().exitCode, 0);
}

TEST_F(LdapGatewayProcess, ManyIdleConnectionsDoNotStopANewClient) {
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 2000; ++i) idle.emplace_back(TcpSocket::connect("127.0.0.1", inst_.ldapPort, 5000));
  ASSERT_TRUE(waitForText(inst_.log(), "(Connection Nr: 1999)", std::chrono::milliseconds(30000)));
  const auto begin = std::chrono::steady_clock::now();
  const RunResult r = ldapsearch();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("dn:\nnamingcontexts: "));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_TRUE(process_->running());
}

}  // namespace
}  // namespace asx::test
