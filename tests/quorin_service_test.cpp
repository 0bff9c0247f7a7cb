// The Quorin program as a process: command line, start-up failures, the
// listener's handshake and the orderly stop by signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NestedToken.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string quorin() { return binaryDir() + "/quorin/Quorin"; }

// A working folder with a configuration for the listener on a free port.
struct Installation {
  TempDir dir;
  int port = freeTcpPort();
  explicit Installation(const std::string& extraProxyKeys = "", bool listener = true,
                        const std::string& logonPolicyKeys = "") {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    // Sections go down the tree one level at a time.
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n\n"
                       "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log]\n\nlogLevel=0x7\n\n"
                       "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy]\n\n";
    conf += "listenerPort=" + std::to_string(port) + "\n";
    conf += "tlsPkcs12Name=\"" + pki.serverP12() + "\"\n";
    conf += "tlsPkcs12Password=\"" + pki.password() + "\"\n";
    conf += "tlsCAFile=\"" + pki.caPem() + "\"\n";
    conf += std::string("enableAmbrelProxyListener=") + (listener ? "0x1" : "0x0") + "\n";
    conf += extraProxyKeys;
    if (!logonPolicyKeys.empty())
      conf += "\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LogonPolicy]\n\n" + logonPolicyKeys;
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
  }
  std::string env() const { return "ASX70_ROOT=" + dir.path(); }
  std::string log() const { return dir.file("log/NaxAPX.log"); }
  std::string lastError() const { return readFile(dir.file("APXLastError.txt")); }
};

TEST(QuorinProgram, VersionLine) {
  TempDir t;
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"version", "extra", "args"}}) {
    args.insert(args.begin(), quorin());
    RunResult r = run(args, {"ASX70_ROOT=" + t.path()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.out, MatchesRegex("7\\.0\\.5\\.21 [0-9]{10}\n"));
  }
}

TEST(QuorinProgram, HelpPrintsTheUsageInsteadOfStarting) {
  TempDir t;
  for (const char* arg : {"--help", "-h"}) {
    RunResult r = run({quorin(), arg}, {"ASX70_ROOT=" + t.path()});
    EXPECT_EQ(r.exitCode, 0) << arg;
    EXPECT_THAT(r.out, HasSubstr("Usage: Quorin [version | --help]")) << arg;
    EXPECT_THAT(r.out, HasSubstr("ASX70_ROOT"));
  }
  EXPECT_FALSE(std::filesystem::exists(t.file("log"))) << "nothing was started";
}

TEST(QuorinProgram, DebugMarkerHoldsEvenTheVersionCall) {
  TempDir t;
  writeFile(t.file("debug"), "");
  ChildProcess p({quorin(), "version"}, {"ASX70_ROOT=" + t.path()}, t.file("out.txt"));
  EXPECT_TRUE(waitForText(t.file("out.txt"), "Waiting for debugger..."));
  EXPECT_FALSE(p.wait(std::chrono::milliseconds(300))) << "it never ends by itself";
}

TEST(QuorinProgram, ActiveDirectoryModeFailsTheStart) {
  Installation inst("enableProxyLogon=0x3\n");
  ChildProcess p({quorin(), "Version"}, {inst.env()}, inst.dir.file("out.txt"));  // other case: starts the service
  auto e = p.wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->signaled);
  EXPECT_EQ(e->code, 1);
  EXPECT_EQ(inst.lastError(), "Startup failed: Active Directory authentication mode can only be enabled on Windows!");
  const std::string notes = readFile(inst.dir.file("db/Notifications.db"));
  EXPECT_THAT(notes, HasSubstr("Service Startup failed"));
  EXPECT_THAT(notes, HasSubstr("Ambrel Proxy startup failed: Active Directory authentication mode"));
  EXPECT_THAT(readFile(inst.log()), HasSubstr("Startup failed: "));
}

TEST(QuorinProgram, PortInUseFailsAfterTheListenerWait) {
  Installation inst;
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(inst.port));
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(busy, 1);
  const auto t0 = std::chrono::steady_clock::now();
  ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out.txt"));
  auto e = p.wait(std::chrono::milliseconds(10000));
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(busy);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 1);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_THAT(inst.lastError(), HasSubstr("Startup failed: Cannot bind port " + std::to_string(inst.port)));
  EXPECT_THAT(readFile(inst.log()), HasSubstr("Listener Start: "));
}

TEST(QuorinProgram, StartsHandshakesAndStopsOnSignal) {
  Installation inst;
  writeFile(inst.dir.file("APXLastError.txt"), "old failure");
  ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out.txt"));
  ASSERT_TRUE(waitForText(inst.log(), "Startup succeeded")) << readFile(inst.log()) << p.output();
  EXPECT_EQ(inst.lastError(), "");
  const std::string log = readFile(inst.log());
  EXPECT_THAT(log, HasSubstr("Read config done: "));
  EXPECT_THAT(log, HasSubstr("TCP Listener started on port " + std::to_string(inst.port) + "."));
  EXPECT_THAT(log, HasSubstr("Linux signal handler installed."));
  EXPECT_THAT(log, HasSubstr("Active MFA types: OTP_NOTIFICATION (0x40000000)"));

  // A client with a certificate of the configured CA completes the handshake.
  const TestPki& pki = TestPki::shared();
  auto b = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  TlsSettings cs;
  cs.certificate = b.certificate();
  cs.privateKey = b.privateKey();
  cs.caList = CertificateTrust::caList(b, "");
  auto stream = TlsStream::connect(TcpSocket::connect("127.0.0.1", inst.port, 5000), TlsContext::client(std::move(cs)));
  EXPECT_TRUE(waitForText(inst.log(), "TLS handshake done."));
  stream->close();

  p.signal(SIGTERM);
  auto e = p.wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->signaled) << "the signal's default action ends the process";
  EXPECT_EQ(e->code, SIGTERM);
  const std::string after = readFile(inst.log());
  for (const char* line : {"Received SIGTERM", "Shutdown 1", "Shutdown 2", "Shutdown 3", "Service exiting.",
                           "Thread Listener terminated on request."})
    EXPECT_THAT(after, HasSubstr(line));
}

TEST(QuorinProgram, OpensslClientsAndTheClientCertificateCheck) {
  const TestPki& pki = TestPki::shared();
  Installation inst;
  // A certificate of our CA that is good for TLS servers only.
  TempDir t;
  ASSERT_EQ(run({"sh", "-c",
                 "cd " + t.path() + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout so.key "
                 "-out so.csr -subj /CN=serveronly 2>/dev/null && printf 'extendedKeyUsage=serverAuth\\n' > so.ext && "
                 "openssl x509 -req -in so.csr -CA " + pki.caPem() + " -CAkey " + pki.file("ca.key") +
                 " -CAcreateserial -CAserial so.srl -days 30 -extfile so.ext -out so.pem 2>/dev/null"})
                .exitCode,
            0);
  ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out.txt"));
  ASSERT_TRUE(waitForText(inst.log(), "Startup succeeded")) << readFile(inst.log());
  struct Case {
    const char* name;
    std::string cert, key;
    bool accepted;
    const char* logged;
  } cases[] = {
      {"test client", pki.clientPem(), pki.clientKey(), true, "TLS handshake done."},
      {"no certificate", "", "", false, "TLS handshake failed: "},
      {"foreign CA", pki.foreignClientPem(), pki.file("foreign-client.key"), false, "Certificate chain is not valid"},
      {"no client-auth usage", t.file("so.pem"), t.file("so.key"), false, "Certificate chain is not valid"},
  };
  for (const auto& c : cases) {
    const size_t before = readFile(inst.log()).size();
    std::string cmd = "printf '' | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(inst.port) +
                      " -CAfile " + pki.caPem() + " -verify_return_error -brief";
    if (!c.cert.empty()) cmd += " -cert " + c.cert + " -key " + c.key;
    RunResult r = run({"sh", "-c", cmd + " 2>&1; sleep 0.3"});
    // The service's side of the story, from this attempt on.
    bool seen = false;
    for (int i = 0; i < 250 && !seen; ++i) {
      seen = readFile(inst.log()).substr(before).find(c.logged) != std::string::npos;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen) << c.name << "\n" << readFile(inst.log()).substr(before);
    const std::string after = readFile(inst.log()).substr(before);
    if (c.accepted) {
      EXPECT_THAT(r.out, HasSubstr("CONNECTION ESTABLISHED")) << c.name << r.out;
      EXPECT_THAT(after, ::testing::Not(HasSubstr("TLS handshake failed"))) << c.name;
    } else {
      EXPECT_THAT(after, HasSubstr("TLS handshake failed: ")) << c.name;
    }
  }
}

TEST(QuorinProgram, TlsVersionsOfTheListener) {
  const TestPki& pki = TestPki::shared();
  // 771 (the default) allows TLS 1.2 alone; any other value leaves the library's choice,
  // which takes 1.2 and 1.3 and refuses 1.1 (the client offers it at the lowest security level).
  struct Case {
    const char* setting;
    bool tls11, tls12, tls13;
  } cases[] = {
      {"", false, true, false},
      {"tlsMinProtocolVersion=0x303\n", false, true, false},
      {"tlsMinProtocolVersion=0x0\n", false, true, true},
      {"tlsMinProtocolVersion=0x304\n", false, true, true},
  };
  for (const auto& c : cases) {
    Installation inst(c.setting);
    ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out.txt"));
    ASSERT_TRUE(waitForText(inst.log(), "Startup succeeded")) << readFile(inst.log());
    const std::pair<const char*, bool> versions[] = {{"1.1", c.tls11}, {"1.2", c.tls12}, {"1.3", c.tls13}};
    for (const auto& [version, accepted] : versions) {
      const std::string flag = std::string("-tls") + (version[2] == '1' ? "1_1" : version[2] == '2' ? "1_2" : "1_3");
      const size_t before = readFile(inst.log()).size();
      RunResult r = run({"sh", "-c",
                         "printf '' | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(inst.port) +
                             " " + flag + " -cipher DEFAULT@SECLEVEL=0 -CAfile " + pki.caPem() + " -cert " +
                             pki.clientPem() + " -key " + pki.clientKey() + " -brief 2>&1"});
      // The service's verdict on this attempt.
      std::string after;
      for (int i = 0; i < 250; ++i) {
        after = readFile(inst.log()).substr(before);
        if (after.find("TLS handshake done.") != std::string::npos ||
            after.find("TLS handshake failed: ") != std::string::npos)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const std::string what = std::string(c.setting) + " TLS " + version + "\n" + r.out;
      EXPECT_EQ(after.find("TLS handshake done.") != std::string::npos, accepted) << what;
      if (accepted) {
        EXPECT_THAT(r.out, HasSubstr(std::string("Protocol version: TLSv") + version)) << what;
      } else {
        EXPECT_THAT(after, HasSubstr("TLS handshake failed: ")) << what;
      }
    }
  }
}

TEST(QuorinProgram, SecondSignalDuringTheStopIsLoggedAndIgnored) {
  struct Case {
    const char* name;
    bool waitForTheStop;  // the second signal once the stop has begun, or right after the first (Ctrl-C in a script)
  } cases[] = {{"during the stop", true}, {"1 ms apart", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst("", false);
    ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out.txt"));
    ASSERT_TRUE(waitForText(inst.log(), "Startup succeeded")) << readFile(inst.log());
    EXPECT_THAT(readFile(inst.log()), ::testing::Not(HasSubstr("TCP Listener started")));
    p.signal(SIGINT);
    if (c.waitForTheStop) ASSERT_TRUE(waitForText(inst.log(), "Shutdown 2"));
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.signal(SIGTERM);
    auto e = p.wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->signaled);
    // The signal whose handler ran the stop ends the process once it is done;
    // 1 ms apart, either handler may come first.
    const int ender = c.waitForTheStop ? SIGINT : e->code;
    EXPECT_TRUE(ender == SIGINT || ender == SIGTERM);
    EXPECT_EQ(e->code, ender);
    const std::string log = readFile(inst.log());
    auto count = [&log](const std::string& s) {
      size_t n = 0;
      for (size_t pos = log.find(s); pos != std::string::npos; pos = log.find(s, pos + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("Received SIGINT"), 1u);
    EXPECT_EQ(count("Received SIGTERM"), 1u);
    EXPECT_EQ(count("Shutdown 1"), 2u);
    EXPECT_EQ(count("Shutdown 2"), 1u);
    EXPECT_EQ(count(std::string(ender == SIGINT ? "SIGTERM" : "SIGINT") + " ignored: the shutdown is in progress"), 1u)
        << log;
    EXPECT_EQ(count("Service exiting."), 1u) << log;
  }
}

TEST(QuorinProgram, SecondFactorServicesAtStart) {
  // Trusted session tokens without a key: one is made and stored enciphered; the next start imports it.
  Installation inst("", false, "enableMFA=0x80000004\n");
  {
    ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out.txt"));
    ASSERT_TRUE(waitForText(inst.log(), "Startup succeeded")) << readFile(inst.log());
    const std::string log = readFile(inst.log());
    EXPECT_THAT(log, HasSubstr("Active MFA types: QOTP TRUSTED_SESSION_TOKEN (0x80000004)"));
    EXPECT_THAT(log, HasSubstr("Web service is not registered yet. QOTP will not work."));
    EXPECT_THAT(log, HasSubstr("Trusted session token key generated and exported."));
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(std::chrono::milliseconds(10000)));
  }
  const std::string conf = readFile(inst.dir.file("conf/asxprofiles.conf"));
  EXPECT_THAT(conf, MatchesRegex("(.|\n)*trustedSessionTokenKey=\"\\{QLC8\\}[A-Za-z0-9+/=]+\"(.|\n)*"));
  EXPECT_THAT(conf, HasSubstr("listenerPort=")) << "the rest of the file stays";
  std::filesystem::remove(inst.log());
  {
    ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out2.txt"));
    ASSERT_TRUE(waitForText(inst.log(), "Startup succeeded")) << readFile(inst.log());
    EXPECT_THAT(readFile(inst.log()), HasSubstr("Trusted session token key imported."));
  }
  // No second factor at all.
  Installation none("", false, "enableMFA=0x0\n");
  ChildProcess p({quorin()}, {none.env()}, none.dir.file("out.txt"));
  ASSERT_TRUE(waitForText(none.log(), "Startup succeeded"));
  EXPECT_THAT(readFile(none.log()), HasSubstr("MFA disabled."));
}

TEST(QuorinProgram, GatewaysStartAfterTheServiceAndFailOnTheirOwn) {
  // Disabled gateways get their last-error files emptied.
  {
    Installation inst("", false);
    writeFile(inst.dir.file("LDAPGWLastError.txt"), "old");
    writeFile(inst.dir.file("RadiusGWLastError.txt"), "old");
    ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out.txt"));
    ASSERT_TRUE(waitForText(inst.log(), "Startup succeeded"));
    // The gateways come after "Startup succeeded".
    for (int i = 0; i < 250 && !readFile(inst.dir.file("RadiusGWLastError.txt")).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile(inst.dir.file("LDAPGWLastError.txt")), "");
    EXPECT_EQ(readFile(inst.dir.file("RadiusGWLastError.txt")), "");
  }
  // An LDAP gateway whose port is taken fails alone; the service runs on.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(busy, 1);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  Installation inst("enableLDAPGatewayListener=0x1\n", false);
  std::string conf = readFile(inst.dir.file("conf/asxprofiles.conf"));
  conf += "\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121]\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 121\\LDAPGateway]\n\n";
  conf += "listenerPortLDAP=" + std::to_string(ntohs(a.sin_port)) + "\n";
  writeFile(inst.dir.file("conf/asxprofiles.conf"), conf);
  ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out.txt"));
  ASSERT_TRUE(waitForText(inst.dir.file("LDAPGWLastError.txt"), "Startup failed: ")) << readFile(inst.log());
  EXPECT_TRUE(p.running()) << "the service keeps running";
  EXPECT_EQ(inst.lastError(), "");
  EXPECT_TRUE(waitForText(inst.dir.file("db/Notifications.db"), "LDAPGateway Startup failed"));
  ::close(busy);
}

TEST(QuorinProgram, DamagedTokenKeyFailsTheStart) {
  Installation inst("", false, "enableMFA=0x80000000\ntrustedSessionTokenKey=\"bm90IGEga2V5\"\n");
  ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out.txt"));
  auto e = p.wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 1);
  EXPECT_THAT(inst.lastError(), HasSubstr("Startup failed: "));
}

TEST(QuorinProgram, DeeplyNestedTokenIsRefusedAndTheServiceGoesOn) {
  Installation inst;  // its log takes level 7, where every token from a client is dumped
  ChildProcess p({quorin()}, {inst.env()}, inst.dir.file("out.txt"));
  ASSERT_TRUE(waitForText(inst.log(), "Startup succeeded")) << readFile(inst.log());
  const TestPki& pki = TestPki::shared();
  auto b = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  TlsSettings cs;
  cs.certificate = b.certificate();
  cs.privateKey = b.privateKey();
  cs.caList = CertificateTrust::caList(b, "");
  const auto client = TlsContext::client(std::move(cs));
  // 20,000 levels (about 0.8 MB, within the body bound), lists in lists and lists of single tokens.
  for (const auto kind : {Nesting::kLists, Nesting::kMixed}) {
    const std::vector<uint8_t> deep = nestedTokenBytes(20000, kind, false);
    const int fd = TcpSocket::connect("127.0.0.1", inst.port, 5000);
    TcpSocket::setTimeouts(fd, 10000, 10000);
    auto stream = TlsStream::connect(fd, client);
    const auto t0 = std::chrono::steady_clock::now();
    stream->write(deep);
    uint8_t answer[64];
    EXPECT_EQ(stream->readSome(answer), 0u) << "no answer: the connection is closed";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    stream->close();
  }
  EXPECT_TRUE(waitForText(inst.log(), "Token nesting too deep: more than 16 levels")) << readFile(inst.log());
  EXPECT_TRUE(p.running());
  // And the next client is served as ever (no directory: an answer that refuses the logon).
  RunResult r = run({binaryDir() + "/tools/quorin-logon", "--port", std::to_string(inst.port), "--p12",
                     pki.clientP12(), "--p12-password", pki.password(), "--ca", pki.caPem(), "--user", "alice",
                     "--password", "x"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\"statusText\":\"ERROR AUTHENTICATION\"")) << r.out;
  EXPECT_TRUE(p.running());
}

}  // namespace
}  // namespace asx::test
