// RADIUS logons end to end: radtest, radclient and eapol_test against the
// Quorin program with its RADIUS gateway, verifying against a private slapd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "radiusgw/BH.h"
#include "radiusgw/RadiusPacket.h"
#include "radiusgw/RadiusTestSupport.h"
#include "radiusgw/Utils.h"
#include "common/store/AMDB.h"
#include "common/util/StringHelper.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"

namespace asx::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Written into the gateway's configuration and given to the client tools and the hand-built
// requests, so both sides compute the same password hiding and Message-Authenticator.
const std::string kSecret = "radius-test-secret";
// This is the gateway's own EAP-MD5 password, set as authEAPMD5Password. It is not taken from the
// directory.
const std::string kMd5Password = "eap-md5-password";

// The header starts with a newline so that it can follow a value that has none of its own. An
// empty path names the profile's own key, without a trailing backslash: ("ASXProfile 141", "Log")
// gives [HKLM\SOFTWARE\Pellarin\ASXProfile 141\Log].
std::string section(const std::string& profile, const std::string& path) {
  return "\n[HKLM\\SOFTWARE\\Pellarin\\" + profile + (path.empty() ? "" : "\\" + path) + "]\n\n";
}

// An installation whose RADIUS gateway verifies against the slapd, in the
// process (syncProxy1 empty) or over the token protocol.
struct Installation {
  // The folder and the ports are set by their initializers before the constructor body runs,
  // because the body writes them into the configuration.
  TempDir dir;
  int proxyPort = freeTcpPort();
  int port = freeUdpPort();
  int portAcct = freeUdpPort();
  // The extra texts are whole lines, each ended by a newline, and land in fixed sections:
  // radiusExtra in RADIUSGateway, logonPolicy in LogonPolicy, ldapExtra in the LDAP server. A
  // logonPolicy argument replaces the default, so it must set enableMFA itself.
  Installation(int ldapPort, bool inProcess, const std::string& radiusExtra = "",
               const std::string& logonPolicy = "enableMFA=0x0\n", const std::string& ldapExtra = "") {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    const std::string p = "ASXProfile 501";
    // A value belongs to the section header above it, so the order of these pieces matters. The
    // givenName variable filled here from the LDAP user is what the vendor attribute of the second
    // profile refers to.
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n" + section(p, "") + section(p, "Log") + "logLevel=0x7\n" +
                       section(p, "AmbrelProxy") + "listenerPort=" + std::to_string(proxyPort) + "\ntlsPkcs12Name=\"" +
                       pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\ntlsCAFile=\"" +
                       pki.caPem() + "\"\nenableRADIUSGatewayListener=0x1\n" + section(p, "LogonPolicy") +
                       logonPolicy + section(p, "LDAP") + section(p, "LDAP\\Servers") +
                       section(p, "LDAP\\Servers\\1_127.0.0.1") + "port=" + std::to_string(ldapPort) + "\nbaseDN=\"" +
                       Slapd::kBase + "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\ntimeout=0x2\n" + ldapExtra +
                       section(p, "Variables") + section(p, "Variables\\BeforeSync") +
                       section(p, "Variables\\BeforeSync\\20_givenName") +
                       "source=\"%LDAPUser:givenName%\"\ntransmitDestination=0x3\n";
    const std::string r = "ASXProfile 141";
    // authEnabled gets its default only when radiusExtra does not set it, so the key is not
    // written twice. radiusExtra must come before the VSA header, or its lines would belong to
    // that subsection.
    conf += section(r, "") + section(r, "Log") + "logLevel=0x7\n" + section(r, "RADIUSGateway") +
            "port=" + std::to_string(port) + "\nportAcct=" + std::to_string(portAcct) + "\nsharedSecret=\"" + kSecret +
            "\"\n" +
            (radiusExtra.find("authEnabled=") == std::string::npos ? "authEnabled=0x3\n" : "") +
            "authEAPMD5Password=\"" + kMd5Password + "\"\nrequireMessageAuthenticator=0x1\n" +
            (inProcess ? "syncProxy1=\"\"\n"
                       : "syncProxy1=\"127.0.0.1\"\nproxyPort=" + std::to_string(proxyPort) +
                             "\nsyncClientPkcs12Name=\"" + pki.clientP12() + "\"\nsyncClientPkcs12Password=\"" +
                             pki.password() + "\"\n") +
            radiusExtra + section(r, "RADIUSGateway\\VSA") + section(r, "RADIUSGateway\\VSA\\1") +
            "vendorCode=0x9\nattributeNr=0x1\ndataType=0x0\ndata=\"given-name=%givenName%\"\n";
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
  }
  // Reads the log as it stands at the moment of the call. Tests that compare several lines keep
  // one copy, and lines written later are not in it.
  std::string gatewayLog() const { return readFile(dir.file("log/NaxRadiusGateway.log")); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

struct Program {
  // Only a reference is held, so the Installation must outlive the Program. The tests declare it
  // first; locals are destroyed in reverse order, so the child process object goes before the
  // folder it uses.
  const Installation& inst;
  std::unique_ptr<ChildProcess> p;
  Program(const Installation& i, const std::string& caFile) : inst(i) {
    // ASX70_ROOT points the program at the installation's folder, and LDAPTLS_CACERT tells the
    // OpenLDAP client library which CA to accept for the slapd's certificate.
    p = std::make_unique<ChildProcess>(
        std::vector<std::string>{binaryDir() + "/quorin/Quorin"},
        std::vector<std::string>{"ASX70_ROOT=" + inst.dir.path(), "LDAPTLS_CACERT=" + caFile},
        inst.dir.file("out.txt"));
    // The constructor returns only once the gateway has logged its start, so a test can send its
    // first datagram at once. Otherwise it throws with the log and the program's output, since the
    // folder may be gone by the time someone looks.
    if (!waitForText(inst.dir.file("log/NaxRadiusGateway.log"), "Startup succeeded"))
      throw std::runtime_error("RADIUS gateway did not start: " + inst.gatewayLog() + readFile(inst.dir.file("out.txt")));
  }
  // Takes the count from the kernel's status file of the child. For "Threads:\t37" the first 8
  // characters are cut off and stoi skips the tab, which gives 37. Without such a line the result
  // is -1.
  int threads() const {
    std::ifstream in("/proc/" + std::to_string(p->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  }
};

RunResult radtest(const Installation& inst, const std::string& user, const std::string& password) {
  // The "0" is the NAS port number radtest asks for. The real port is part of target().
  return run({"radtest", "-t", "pap", user, password, inst.target(), "0", kSecret});
}

TEST(RadiusLogon, RadtestGetsAcceptWithTheVendorAttributeOrRejectOnBothRoads) {
  Slapd d;
  // Both roads use the same directory, but each round gets its own installation, ports and
  // process, so the log checked at its end holds that round's logons alone.
  for (bool inProcess : {true, false}) {
    SCOPED_TRACE(inProcess ? "in process" : "token protocol");
    Installation inst(d.port(), inProcess);
    Program q(inst, d.caFile());
    RunResult ok = radtest(inst, "alice", Slapd::kUserPassword);
    EXPECT_THAT(ok.out, HasSubstr("Received Access-Accept")) << ok.out << inst.gatewayLog();
    // The value has come the whole way: givenName from the slapd, into the variable of the first
    // profile, into the vendor attribute of the second, and back to radtest.
    EXPECT_THAT(ok.out, HasSubstr("Cisco-AVPair = \"given-name=Alice\"")) << ok.out;
    RunResult bad = radtest(inst, "alice", "wrong-password");
    EXPECT_THAT(bad.out, HasSubstr("Received Access-Reject")) << bad.out;
    // Checked after one accepted and one rejected logon, so the log lines of both outcomes are
    // searched for the secret and the password.
    EXPECT_THAT(inst.gatewayLog(), Not(HasSubstr(kSecret)));
    EXPECT_THAT(inst.gatewayLog(), Not(HasSubstr(Slapd::kUserPassword)));
  }
}

TEST(RadiusLogon, ATotpCodeAfterThePasswordIsTheSecondFactor) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBV";
  // Gives the code of the time step that lies the given number of 30-second periods from now. At
  // time 1000, code(0) is for step 33 and code(1), at 1030, for step 34. trim removes the line
  // break oathtool prints, which would otherwise become part of the password.
  const auto code = [&](int step) {
    const long t = static_cast<long>(std::time(nullptr)) + step * 30;
    return StringHelper::trim(run({"oathtool", "--totp", "-N", "@" + std::to_string(t), "-b", secret}).out);
  };
  Slapd d;
  // The policy passed here replaces the default one, so it turns the second factor on and refuses
  // a code used before. The LDAP lines make the gateway look the user up with the system account.
  Installation inst(d.port(), true, "",
                    "enableMFA=0x1\naccountMgmtSource=0x1\nallowTOTPReuse=0x0\naccountMgmtDBPath=\"db/AccountMgmt.db\"\n",
                    "searchForUser=0x1\nsystemUserDN=\"" + std::string(Slapd::kAdminDn) + "\"\nsystemUserPassword=\"" +
                        Slapd::kAdminPassword + "\"\n");
  std::filesystem::create_directories(inst.dir.file("db"));
  // The entry is written before the program starts. Its 6 digits, SHA1 and 30 seconds agree with
  // oathtool's defaults, so both sides compute the same codes from the secret.
  AMDB(inst.dir.file("db/AccountMgmt.db"))
      .setAMA("alice", Slapd::userDn("alice"), "", "VAM1:A0:Malice;totp;6;SHA1;30;0;" + secret + ":");
  Program q(inst, d.caFile());
  // Kept in a variable so that the second logon sends the very same code, even if a new time step
  // begins between the two.
  const std::string now = code(0);
  RunResult ok = radtest(inst, "alice", Slapd::kUserPassword + now);
  EXPECT_THAT(ok.out, HasSubstr("Received Access-Accept")) << ok.out << inst.gatewayLog();
  EXPECT_THAT(radtest(inst, "alice", Slapd::kUserPassword + now).out, HasSubstr("Received Access-Reject"))
      << "a used code is refused";
  EXPECT_THAT(radtest(inst, "alice", Slapd::kUserPassword).out, HasSubstr("Received Access-Reject"))
      << "the password alone is not enough";
  // The code of the next step has not been used yet, and the gateway accepts it although its step
  // has not begun. It also shows that the two rejects before it did not lock alice.
  EXPECT_THAT(radtest(inst, "alice", Slapd::kUserPassword + code(1)).out, HasSubstr("Received Access-Accept"));
}

TEST(RadiusLogon, EapolTestWithEapMd5ReachesAccept) {
  Slapd d;
  Installation inst(d.port(), true);
  Program q(inst, d.caFile());
  // Both rounds talk to the same running program and differ only in the client's password, so the
  // second shows that a reject follows from the password and not from the setup.
  for (bool right : {true, false}) {
    const std::string conf = inst.dir.file(right ? "md5.conf" : "md5-wrong.conf");
    writeFile(conf, "network={\n  key_mgmt=IEEE8021X\n  eap=MD5\n  identity=\"alice\"\n  password=\"" +
                        std::string(right ? kMd5Password : "not-it") + "\"\n}\n");
    // -n tells eapol_test not to expect keying material, which EAP-MD5 does not produce.
    RunResult r = run({"eapol_test", "-n", "-c", conf, "-a", "127.0.0.1", "-p", std::to_string(inst.port), "-s",
                       kSecret, "-t", "3"});  // no EAP-Success follows the Accept: it waits out the time
    // A challenge is expected in both rounds: the gateway can judge the password only from the
    // client's answer to it.
    EXPECT_THAT(r.out, HasSubstr("code=11 (Access-Challenge)")) << r.out;
    EXPECT_THAT(r.out, HasSubstr(right ? "code=2 (Access-Accept)" : "code=3 (Access-Reject)")) << r.out;
  }
  EXPECT_THAT(inst.gatewayLog(), Not(HasSubstr(kMd5Password)));
}

RunResult eapolTtls(const Installation& inst) {
  const std::string conf = inst.dir.file("ttls.conf");
  // The outer identity is "anon"; the real name and the PAP password are meant for the inside of
  // the tunnel. With ca_cert the client checks the gateway's certificate against the test CA
  // before it goes on.
  writeFile(conf, "network={\n  key_mgmt=IEEE8021X\n  eap=TTLS\n  identity=\"alice\"\n  anonymous_identity=\"anon\"\n"
                  "  password=\"" + std::string(Slapd::kUserPassword) + "\"\n  phase2=\"auth=PAP\"\n  ca_cert=\"" +
                  TestPki::shared().caPem() + "\"\n}\n");
  return run({"eapol_test", "-c", conf, "-a", "127.0.0.1", "-p", std::to_string(inst.port), "-s", kSecret, "-t", "5"});
}

TEST(RadiusLogon, EapolTestWithEapTtlsReachesTheFinishedExchangeAndIsRejected) {
  Slapd d;
  const TestPki& pki = TestPki::shared();
  // Because these lines contain "authEnabled=", the Installation leaves out its own default. The
  // gateway presents the same server certificate that the proxy listener uses.
  Installation inst(d.port(), true,
                    "authEnabled=0x7\npreferedEAPAuth=0x4\nauthEAPTTLSKeyP12=\"" + pki.serverP12() +
                        "\"\nauthEAPTTLSKeyP12Password=\"" + pki.password() + "\"\n");
  Program q(inst, d.caFile());
  RunResult r = eapolTtls(inst);
  // The client trusts the gateway's certificate and sends its Finished; the tunnel goes no further.
  EXPECT_THAT(r.out, HasSubstr("CTRL-EVENT-EAP-PEER-CERT depth=0 subject='/CN=localhost'")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("write finished")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("code=3 (Access-Reject)")) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("SUCCESS")));
  // One copy, read after eapol_test has ended, serves the checks below, so they look at the same
  // state of the log.
  const std::string log = inst.gatewayLog();
  EXPECT_THAT(log, HasSubstr("Sending TLS handshake packages: ServerHello (")) << log;
  EXPECT_THAT(log, HasSubstr("ServerHello transmit done.")) << log;
  EXPECT_THAT(log, HasSubstr("EAP-TTLS handshake completed")) << log;
  EXPECT_THAT(log, Not(HasSubstr(pki.password())));
  EXPECT_THAT(log, Not(HasSubstr(Slapd::kUserPassword)));
}

TEST(RadiusLogon, EapTtlsWithoutAUsableCertificateIsSaidAtStart) {
  Slapd d;
  const TestPki& pki = TestPki::shared();
  // Each case pairs some certificate settings with the line the gateway logs at its start and with
  // how a later TTLS attempt goes.
  struct Case {
    std::string settings, line;
    bool challenged;  // the Start still goes out: each conversation loads the file again
  };
  // The cases are: neither setting, the file without its password, and both settings with a
  // password that does not open the file. Only the last passes the check that both are set, so
  // only there does a conversation begin.
  const Case cases[] = {
      {"", "EAP-TTLS is refused: authEAPTTLSKeyP12 and authEAPTTLSKeyP12Password must both be set", false},
      {"authEAPTTLSKeyP12=\"" + pki.serverP12() + "\"\n", "EAP-TTLS is refused", false},
      {"authEAPTTLSKeyP12=\"" + pki.serverP12() + "\"\nauthEAPTTLSKeyP12Password=\"not-the-password\"\n",
       "EAP-TTLS certificate: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Installation inst(d.port(), true, "authEnabled=0x7\npreferedEAPAuth=0x4\n" + c.settings);
    Program q(inst, d.caFile());
    // No request has been sent yet. The line must be there once the startup message has appeared,
    // which is when the Program constructor returns.
    EXPECT_THAT(inst.gatewayLog(), HasSubstr(c.line));
    RunResult r = eapolTtls(inst);
    // With both settings present the client gets a challenge but never sees a certificate. With
    // one missing it is rejected without any challenge.
    if (c.challenged) {
      EXPECT_THAT(r.out, HasSubstr("code=11 (Access-Challenge)")) << r.out;
      EXPECT_THAT(r.out, Not(HasSubstr("PEER-CERT"))) << r.out;
    } else {
      EXPECT_THAT(r.out, HasSubstr("code=3 (Access-Reject)")) << r.out;
      EXPECT_THAT(r.out, Not(HasSubstr("code=11 (Access-Challenge)"))) << r.out;
    }
  }
}

// A signed PAP request with its Message-Authenticator.
std::string papRequest(const std::string& user, const std::string& password, uint8_t id,
                       NaxRadius::Authenticator auth) {
  using namespace NaxRadius;
  RadiusPacket p(RadiusCode::ACCESS_REQUEST, id);
  // The authenticator is set first and the same value goes into the password encoding below,
  // because the receiver undoes the hiding with the authenticator it finds in the packet.
  p.SetAuthenticator(kSecret, auth);
  p.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_NAME, user));
  p.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_PASSWORD,
                                 Utils::EncodePapPassword(BH::octets(password), auth, kSecret)));
  // Added last, since it covers the whole packet and an attribute added afterwards would make it
  // wrong. The forgery test also relies on its octets being the end of the datagram.
  p.SetMessageAuthenticator(kSecret, std::nullopt);
  return std::string(p.encoded().begin(), p.encoded().end());
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count: "aa" is found
  // twice in "aaa". The part must not be empty, as that would match at every position.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(RadiusLogon, ForgedRequestsGetNoAnswerAndARetransmissionIsVerifiedOnce) {
  Slapd d;
  Installation inst(d.port(), true);
  Program q(inst, d.caFile());
  radiustest::UdpClient c;
  // User and password are right, so the altered octet is the only reason for the silence that
  // follows.
  std::string forged = papRequest("alice", Slapd::kUserPassword, 1, {9, 9, 9});
  forged.back() ^= 0x40;  // inside the Message-Authenticator, the last attribute
  c.sendTo(inst.port, forged);
  EXPECT_EQ(c.receive(), std::nullopt);
  // Another identifier and authenticator than the forged datagram, so that this counts as a new
  // request.
  const std::string request = papRequest("alice", Slapd::kUserPassword, 2, {7, 7, 7});
  c.sendTo(inst.port, request);
  auto first = c.receive();
  ASSERT_TRUE(first);
  // The first octet of a RADIUS packet is its code.
  EXPECT_EQ(static_cast<uint8_t>((*first)[0]), 2) << "Access-Accept";
  // The same octets once more, as a NAS sends them when an answer was lost. The gateway must
  // repeat its answer octet for octet without asking the directory again.
  c.sendTo(inst.port, request);
  auto again = c.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  const std::string log = inst.gatewayLog();
  // Three datagrams have arrived, but only one reached the password check: the forged one was
  // dropped before it and the repeated one was answered from the earlier result.
  EXPECT_EQ(occurrences(log, "PAP Auth, user alice"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("the earlier answer is sent again"));
  EXPECT_THAT(log, HasSubstr("does not match: discarded"));
}

// A datagram of someone without the shared secret: random authenticator,
// password octets and Message-Authenticator.
std::string forgedRequest(std::mt19937& rng, const std::string& user) {
  // The generator is held by reference, so successive calls go on in its sequence and the
  // datagrams differ from each other, while a fixed seed gives the same ones in each run.
  auto octets = [&rng](size_t n) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  // Code 1 is Access-Request, followed by a random identifier and two length octets still to be
  // filled in. The braces build the string from single characters, so its zero octets are kept.
  std::string p = {1, static_cast<char>(rng()), 0, 0};
  const std::vector<uint8_t> auth = octets(16);
  p.append(auth.begin(), auth.end());
  p += static_cast<char>(1);
  p += static_cast<char>(2 + user.size());
  p += user;
  const std::vector<uint8_t> hidden = octets(16), mac = octets(16);
  // Type and length of the User-Password. The length counts these two octets as well, hence 18 for
  // 16 octets of content; the Message-Authenticator below is built the same way.
  p += {2, 18};
  p.append(hidden.begin(), hidden.end());
  p += {80, 18};
  p.append(mac.begin(), mac.end());
  // Only the low length octet is written, so the datagram must stay below 256 octets. It takes 58
  // plus the name: 65 for "mallory", and a name may have up to 197 octets.
  p[3] = static_cast<char>(p.size());
  return p;
}

// radclient with one Access-Request or Accounting-Request of the given attribute lines.
RunResult radclient(const Installation& inst, const std::string& kind, const std::string& attributes,
                    const std::string& tries = "3") {
  // Accounting has its own port. Any other kind goes to the authentication port.
  const int port = kind == "acct" ? inst.portAcct : inst.port;
  // The attributes become the format string of the shell's printf, inside single quotes. A "\\n"
  // in the C++ source therefore ends a line for radclient, and the text must not hold a single
  // quote or an unintended percent sign.
  return run({"bash", "-c",
              "printf '" + attributes + "' | radclient -x -t 3 -r " + tries + " 127.0.0.1:" + std::to_string(port) +
                  " " + kind + " " + kSecret});
}

TEST(RadiusLogon, Utf8NamesAndPasswordsLogOn) {
  Slapd d;
  // zoë / Grüße-123, base64 in the LDIF as non-ASCII values must be.
  const std::string ldif =
      "dn:: " + run({"bash", "-c", "printf '%s' 'uid=zoë," + std::string(Slapd::kPeople) + "' | base64 -w0"}).out +
      "\nobjectClass: inetOrgPerson\nuid:: " + run({"bash", "-c", "printf zoë | base64 -w0"}).out +
      "\ncn: Zoe\nsn: Zoe\nuserPassword:: " + run({"bash", "-c", "printf Grüße-123 | base64 -w0"}).out + "\n";
  writeFile(d.dir() + "/zoe.ldif", ldif);
  // The user is added to the running slapd as its administrator, before the gateway starts.
  RunResult added = run({"ldapadd", "-x", "-H", d.url(), "-D", Slapd::kAdminDn, "-w", Slapd::kAdminPassword, "-f",
                         d.dir() + "/zoe.ldif"});
  ASSERT_EQ(added.exitCode, 0) << added.out << ldif;
  Installation inst(d.port(), true);
  Program q(inst, d.caFile());
  RunResult ok = radtest(inst, "zoë", "Grüße-123");
  EXPECT_THAT(ok.out, HasSubstr("Received Access-Accept")) << ok.out << inst.gatewayLog();
  // ß and ss are different passwords. The reject shows that they are not folded into one another
  // on the way to the directory.
  EXPECT_THAT(radtest(inst, "zoë", "Grüsse-123").out, HasSubstr("Received Access-Reject"));
  EXPECT_THAT(inst.gatewayLog(), HasSubstr("PAP Auth, user zoë"));
}

TEST(RadiusLogon, EveryAnswerCarriesEveryProxyStateInOrder) {
  Slapd d;
  Installation inst(d.port(), true);
  Program q(inst, d.caFile());
  const std::string proxyStates = "Proxy-State = 0x6f6e65\\nProxy-State = 0x74776f\\n";
  struct Case {
    const char* name;
    const char* kind;
    // One attribute per line for radclient. The Access-Requests name a Message-Authenticator of
    // 0x00, which radclient replaces with the computed one, because the installation requires it.
    std::string attributes;
    const char* answer;
  } cases[] = {
      {"Access-Accept", "auth",
       "User-Name = alice\\nUser-Password = \"Passw0rd!\"\\nMessage-Authenticator = 0x00\\n" + proxyStates,
       "Received Access-Accept"},
      {"Access-Reject", "auth",
       "User-Name = alice\\nUser-Password = wrong\\nMessage-Authenticator = 0x00\\n" + proxyStates,
       "Received Access-Reject"},
      {"Accounting-Response", "acct",
       "User-Name = alice\\nAcct-Status-Type = Start\\nAcct-Session-Id = s1\\n" + proxyStates,
       "Received Accounting-Response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = radclient(inst, c.kind, c.attributes);
    const size_t received = r.out.find(c.answer);
    ASSERT_NE(received, std::string::npos) << r.out;
    // With -x radclient also prints the request, which holds the same Proxy-State lines. Cutting
    // the output at the received answer keeps the request's copies from being taken for the
    // answer's.
    const std::string answer = r.out.substr(received);
    const size_t one = answer.find("Proxy-State = 0x6f6e65"), two = answer.find("Proxy-State = 0x74776f");
    ASSERT_NE(one, std::string::npos) << answer;
    // Both must be found before their places are compared: npos is the largest value, so a missing
    // second attribute would pass the comparison below.
    ASSERT_NE(two, std::string::npos) << answer;
    EXPECT_LT(one, two) << "in the request's order";
  }
}

TEST(RadiusLogon, ForgedDatagramsLockNobody) {
  Slapd d;
  Installation inst(d.port(), true);  // as a new installation: the Message-Authenticator required
  Program q(inst, d.caFile());
  radiustest::UdpClient c;
  std::mt19937 rng(7);
  // mallory is locked after three wrong passwords.
  for (int i = 0; i < 5; ++i) c.sendTo(inst.port, forgedRequest(rng, "mallory"));
  // The log line shows that the gateway has begun to handle the forged datagrams. The wait for an
  // answer after it gives the others time to be handled before the real logon.
  ASSERT_TRUE(waitForText(inst.dir.file("log/NaxRadiusGateway.log"), "does not match: discarded"));
  EXPECT_FALSE(c.receiveFrom(500ms)) << "no answer to a forged request";
  // The password is right, so a reject here would mean that the five forged datagrams had counted
  // as wrong passwords.
  RunResult ok = radtest(inst, "mallory", Slapd::kUserPassword);
  EXPECT_THAT(ok.out, HasSubstr("Received Access-Accept")) << ok.out << inst.gatewayLog();
  // The single check is the one of the radtest logon just made.
  EXPECT_EQ(occurrences(inst.gatewayLog(), "PAP Auth, user mallory"), 1u) << "nothing forged was verified";
}

// Milliseconds since t0.
int64_t msSince(std::chrono::steady_clock::time_point t0) {
  // The steady clock is used so that a change of the system time cannot distort the figures.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST(RadiusLogon, AFloodWithoutTheSecretLeavesRealLogonsServed) {
  Slapd d;
  Installation inst(d.port(), true);
  Program q(inst, d.caFile());
  // Taken with the program started and idle, as the base for the limit on threads at the end.
  const int before = q.threads();
  // Real logons: radtest (its own start included) and a signed PAP request
  // of our own (the gateway's time alone); the slowest of each.
  std::string failures;
  // Counts on over both series, 1 to 5 without the flood and 6 to 10 during it. It is also part of
  // the authenticator, so no logon is answered from the stored answer to an earlier one.
  uint8_t id = 0;
  // Runs five rounds and raises the two maxima passed in. Problems are gathered in failures and
  // judged once the flood has ended.
  auto logons = [&](int64_t& slowestRadtest, int64_t& slowestRequest) {
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      // Even rounds log on alice and odd ones mallory, the two names the flood uses, so a lock on
      // either would show.
      RunResult ok = radtest(inst, i % 2 ? "mallory" : "alice", Slapd::kUserPassword);
      slowestRadtest = std::max(slowestRadtest, msSince(t0));
      if (ok.out.find("Received Access-Accept") == std::string::npos) failures += ok.out + "\n";
      radiustest::UdpClient c;
      ++id;
      t0 = std::chrono::steady_clock::now();
      // Sent again after 3 s without an answer, as a NAS does (and radtest).
      std::optional<std::pair<std::string, int>> answer;
      // At most three attempts of 3 seconds each. A retransmission has the same identifier and
      // authenticator, and the clock is not restarted, so a lost answer shows as 3000 ms or more
      // in the figure.
      for (int attempt = 0; attempt < 3 && !answer; ++attempt) {
        c.sendTo(inst.port, papRequest("alice", Slapd::kUserPassword, id, {id, 1, 2, 3}));
        answer = c.receiveFrom(3000ms);
      }
      slowestRequest = std::max(slowestRequest, msSince(t0));
      if (!answer || static_cast<uint8_t>(answer->first[0]) != 2) failures += "no Access-Accept to a signed request\n";
    }
  };
  int64_t quietRadtest = 0, quietRequest = 0, floodRadtest = 0, floodRequest = 0;
  logons(quietRadtest, quietRequest);
  // Both counters are shared between the test and the flood thread, so they are atomic.
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  const auto floodStart = std::chrono::steady_clock::now();
  // 4,000 datagrams a second from someone without the secret, for alice and mallory.
  std::thread flood([&] {
    radiustest::UdpClient f;
    std::mt19937 rng(11);
    for (long i = 0; !stop; ++i) {
      f.sendTo(inst.port, forgedRequest(rng, i % 2 ? "alice" : "mallory"));
      sent = i + 1;
      // The pause comes after every 40 datagrams: at i = 39 the thread waits until 250 * 40 =
      // 10,000 microseconds after the start, which makes 4,000 a second. Waiting for a point in
      // time instead of a fixed span lets a late thread catch up.
      if (i % 40 == 39) std::this_thread::sleep_until(floodStart + std::chrono::microseconds(250 * (i + 1)));
    }
  });
  // Lets the flood build up, so that the logons measured next meet it in full.
  std::this_thread::sleep_for(1s);
  int most = q.threads();
  logons(floodRadtest, floodRequest);
  most = std::max(most, q.threads());
  stop = true;
  // The thread must be told to stop before it is joined, or the join would not return. Nothing
  // between its start and here uses ASSERT, because leaving the test with a joinable thread would
  // end the whole process.
  flood.join();
  const int64_t floodMs = msSince(floodStart);
  EXPECT_EQ(failures, "") << "every real logon is accepted, before and during the flood";
  // The figures; timed limits belong to benchmarks, not here.
  std::cout << "[ figure ] " << sent << " forged datagrams in " << floodMs << " ms; slowest real logon without / during the flood: radtest "
            << quietRadtest << " / " << floodRadtest << " ms, signed request " << quietRequest << " / " << floodRequest
            << " ms" << std::endl;
  // Each forged datagram is dropped by a short job of the request threads: a
  // few of them, not one per datagram held for a reject delay.
  EXPECT_LE(most, before + 100) << "threads before the flood: " << before;
  EXPECT_THAT(inst.gatewayLog(), Not(HasSubstr("request threads are running")));
}

TEST(RadiusLogon, AFloodLeavesQuorinServingWithBoundedThreads) {
  Slapd d;
  // 0x40 is 64 workers, the figure used in the thread limit below.
  Installation inst(d.port(), true, "maxWorkers=0x40\n");
  Program q(inst, d.caFile());
  const int before = q.threads();
  radiustest::UdpClient c;
  // Signed requests of an unknown user (a known one would be locked out):
  // each is verified; its reject leaves later, by the listener's timer.
  int most = 0;
  for (int i = 0; i < 10000; ++i) {
    using namespace NaxRadius;
    Authenticator a{};
    // The identifier wraps after 256 requests, so the counter also goes into the authenticator to
    // keep the requests distinct. For i = 9999 the two octets are 0x0F and 0x27, and the
    // identifier is 0x0F again.
    a[0] = static_cast<uint8_t>(i);
    a[1] = static_cast<uint8_t>(i >> 8);
    RadiusPacket p(RadiusCode::ACCESS_REQUEST, static_cast<uint8_t>(i));
    p.SetAuthenticator(kSecret, a);
    p.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("flood-nobody")));
    p.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_PASSWORD,
                                   Utils::EncodePapPassword(BH::octets(std::string_view("nope")), a, kSecret)));
    p.SetMessageAuthenticator(kSecret, std::nullopt);
    c.sendTo(inst.port, std::string(p.encoded().begin(), p.encoded().end()));
    // Samples the threads while the flood is running, on every 200th request, so that reading the
    // status file hardly slows the sending.
    if (i % 200 == 0) most = std::max(most, q.threads());
  }
  // The last sample in the loop was at i = 9800, so the count is taken once more after the final
  // request.
  most = std::max(most, q.threads());
  // The threads there before, the 64 workers allowed, and two to spare.
  EXPECT_LE(most, before + 64 + 2) << "threads before the flood: " << before;
  // Rejects come back although no worker waits for them.
  EXPECT_TRUE(c.receiveFrom(10000ms));
  // The flood's request threads end once it is over (kept idle 5 s at most).
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (q.threads() > before + 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_LE(q.threads(), before + 2) << "the request threads end once the flood is over";
  // A known user is served as before, so the flood has left the gateway usable.
  RunResult ok = radtest(inst, "alice", Slapd::kUserPassword);
  EXPECT_THAT(ok.out, HasSubstr("Received Access-Accept")) << ok.out;
}

}  // namespace
}  // namespace asx::test

namespace asx::test {
namespace {

// A FreeRADIUS upstream server on 127.0.0.1 with its own config folder.
struct FreeRadius {
  TempDir dir;
  int auth = freeUdpPort();
  int acct = freeUdpPort();
  // users is text in the format of the FreeRADIUS users file and reaches the script through the
  // environment. If the start fails the constructor throws, and the destructor below does not run.
  explicit FreeRadius(const std::string& users) {
    RunResult r = run({"bash", sourceDir() + "/tests/support/start-freeradius.sh", dir.file("rad"),
                       std::to_string(auth), std::to_string(acct)},
                      {"RADIUS_SECRET=" + kSecret, "RADIUS_USERS=" + users});
    if (r.exitCode != 0) throw std::runtime_error("freeradius did not start: " + r.out);
  }
  // The body runs before the members are destroyed, so the file with the process id is still there
  // to be read.
  ~FreeRadius() { run({"bash", "-c", "kill \"$(cat '" + dir.file("rad/run/radiusd.pid") + "')\""}); }
  // Meant to be passed as radiusExtra. In mode 1 the upstream server is asked after Quorin's own
  // check has succeeded, in mode 2 it decides alone.
  std::string relayConfig(int mode) const {
    return "mode=" + std::to_string(mode) + "\nmodePTHost=\"127.0.0.1\"\nmodePTPort=" + std::to_string(auth) +
           "\nmodePTPortAcct=" + std::to_string(acct) + "\n";
  }
};

RunResult accounting(const Installation& inst) {
  // Accounting goes to the separate port and carries no Message-Authenticator. The doubled
  // backslashes leave the line breaks for printf to make.
  return run({"bash", "-c",
              "printf 'User-Name = \"alice\"\\nAcct-Status-Type = Start\\nAcct-Session-Id = \"s1\"\\n' | radclient -t 2 "
              "-r 1 127.0.0.1:" + std::to_string(inst.portAcct) + " acct " + kSecret});
}

TEST(RadiusRelay, FreeRadiusDecidesAfterQuorinInModeOneAndAloneInModeTwo) {
  Slapd d;
  // alice's upstream entry has the directory's password; "upstream-only" is unknown to the directory.
  FreeRadius upstream(std::string("alice Cleartext-Password := \"") + Slapd::kUserPassword +
                      "\"\n        Reply-Message := \"decided upstream\"\n"
                      "upstream-only Cleartext-Password := \"only-pw\"\n        Reply-Message := \"decided upstream\"\n");
  {
    SCOPED_TRACE("mode 1");
    Installation inst(d.port(), true, upstream.relayConfig(1));
    Program q(inst, d.caFile());
    RunResult ok = radtest(inst, "alice", Slapd::kUserPassword);
    EXPECT_THAT(ok.out, HasSubstr("Received Access-Accept")) << ok.out << inst.gatewayLog();
    // Only the upstream server sends this Reply-Message, so its arrival shows who decided and that
    // the attribute is passed on to the client.
    EXPECT_THAT(ok.out, HasSubstr("decided upstream")) << ok.out;
    RunResult bad = radtest(inst, "alice", "wrong-password");
    EXPECT_THAT(bad.out, HasSubstr("Received Access-Reject")) << bad.out;
    // The directory does not know this user: Quorin rejects before the upstream server is asked.
    RunResult unknown = radtest(inst, "upstream-only", "only-pw");
    EXPECT_THAT(unknown.out, HasSubstr("Received Access-Reject")) << unknown.out;
    EXPECT_THAT(unknown.out, Not(HasSubstr("decided upstream"))) << unknown.out;
    const std::string log = inst.gatewayLog();
    // Of the three logons only alice's right password was forwarded; the wrong one and the unknown
    // user were turned away by Quorin itself. The log was copied before the accounting request,
    // which therefore plays no part in the count.
    EXPECT_EQ(occurrences(log, "forwarding packet to RADIUS server"), 1u) << log;
    EXPECT_THAT(accounting(inst).out, HasSubstr("Accounting-Response"));
    EXPECT_THAT(log, Not(HasSubstr(Slapd::kUserPassword)));
  }
  {
    SCOPED_TRACE("mode 2");
    Installation inst(d.port(), true, upstream.relayConfig(2));
    Program q(inst, d.caFile());
    // The directory does not know this user, so the accept can come only from the upstream server,
    // without a check by Quorin.
    RunResult ok = radtest(inst, "upstream-only", "only-pw");
    EXPECT_THAT(ok.out, HasSubstr("Received Access-Accept")) << ok.out << inst.gatewayLog();
    EXPECT_THAT(ok.out, HasSubstr("decided upstream")) << ok.out;
    RunResult bad = radtest(inst, "upstream-only", "wrong");
    EXPECT_THAT(bad.out, HasSubstr("Received Access-Reject")) << bad.out;
    EXPECT_THAT(accounting(inst).out, HasSubstr("Accounting-Response"));
    EXPECT_THAT(inst.gatewayLog(), HasSubstr("RadiusWorkerAcctPTDirect done for client"));
  }
}

TEST(RadiusRelay, RetransmissionsInModeOneAreVerifiedAndForwardedOnce) {
  Slapd d;
  FreeRadius upstream(std::string("alice Cleartext-Password := \"") + Slapd::kUserPassword +
                      "\"\n        Reply-Message := \"decided upstream\"\n");
  Installation inst(d.port(), true, upstream.relayConfig(1));
  Program q(inst, d.caFile());
  radiustest::UdpClient c;
  // A NAS that retransmits at once: the copies come while the first is verified or forwarded.
  const std::string request = papRequest("alice", Slapd::kUserPassword, 5, {4, 2, 4, 2});
  // The copies are sent without waiting, so that they can overtake the verification and the
  // forwarding of the first.
  for (int i = 0; i < 3; ++i) c.sendTo(inst.port, request);
  std::vector<std::string> answers;
  while (auto a = c.receiveFrom(answers.empty() ? 3000ms : 500ms)) answers.push_back(a->first);
  // How many answers come depends on timing, so the test asks only for at least one and compares
  // whatever has arrived.
  ASSERT_FALSE(answers.empty()) << inst.gatewayLog();
  EXPECT_EQ(static_cast<uint8_t>(answers[0][0]), 2) << "Access-Accept";
  EXPECT_THAT(answers[0], HasSubstr("decided upstream"));
  c.sendTo(inst.port, request);  // after the answer: the same octets from the cache
  auto late = c.receive();
  ASSERT_TRUE(late);
  answers.push_back(*late);
  // Early or late, the answers must be the same octets, since a NAS may take any of them.
  for (const std::string& a : answers) EXPECT_EQ(a, answers[0]);
  const std::string log = inst.gatewayLog();
  // Four identical datagrams led to one password check and one forwarded packet.
  EXPECT_EQ(occurrences(log, "PAP Auth, user alice"), 1u) << log;
  EXPECT_EQ(occurrences(log, "forwarding packet to RADIUS server"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("the earlier answer is sent again"));
}

}  // namespace
}  // namespace asx::test
