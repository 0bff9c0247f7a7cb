// The LDAP gateway in standalone mode inside the Quorin program: ldapsearch
// and ldapwhoami bind through it, the proxy service verifies against a
// private slapd, and the searches are answered from the proxy's reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/ber/Asn1Parser.h"
#include "common/store/AMDB.h"
#include "common/ber/BERDecoder.h"
#include "common/ber/BEREncoder.h"
#include "common/ber/BerStream.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "common/util/StringHelper.h"

#include "common/tls/CertificateTrust.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestPki.h"
#include "tests/support/TotpStore.h"

namespace asx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Bind DN of the sample user. It has no blanks after the commas, while the gateway writes entry
// DNs with them ("uid=alice, ou=people, ..."), so the "dn:" checks spell the DN out instead of
// using this string.
const std::string kAliceDn = std::string("uid=alice,") + Slapd::kPeople;

// Builds one section header of the settings file. ("ASXProfile 501", "Log") gives
// "[HKLM\SOFTWARE\Pellarin\ASXProfile 501\Log]"; an empty path gives the profile's own header with
// no trailing backslash. The leading newline ends whatever line stands before it, so the text in
// front needs no newline of its own.
std::string section(const std::string& profile, const std::string& path) {
  return "\n[HKLM\\SOFTWARE\\Pellarin\\" + profile + (path.empty() ? "" : "\\" + path) + "]\n\n";
}

// Stands only in the gateway's profile; the proxy's profile names the directory's administrator
// instead. A bind with this DN takes the system-user path.
const std::string kGatewayReaderDn = "cn=reader,ou=apps,dc=example,dc=com";
// The tests search both logs for this string to prove it is not written there, so it must stay
// distinctive enough not to turn up by chance.
const std::string kGatewayReaderPassword = "reader-Pw-7";

// An installation whose standalone LDAP gateway asks the proxy service in
// the process (syncProxy1 empty) or over the token protocol. No variable
// definition names the user's DN or groups: the proxy returns them on the
// gateway's request. The gateway has a system user of its own; the proxy
// looks users up for it with the directory's administrator.
struct Installation {
  TempDir dir;
  // The ports are chosen before the constructor body runs, because the settings text contains
  // them. With the token protocol, proxyPort appears twice, as the proxy's listener and as the
  // gateway's target, and the two must agree.
  int proxyPort = freeTcpPort();
  int ldapPort = freeTcpPort();
  int ldapsPort = freeTcpPort();
  // Only writes files and starts nothing, so a test can still put a database under db/ before it
  // creates a Program. logonPolicy lands right below the LogonPolicy header and serverExtra at the
  // end of the directory server's section; both are whole "key=value" lines, each ending in a
  // newline.
  Installation(int slapdPort, bool inProcess, const std::string& logonPolicy = "enableMFA=0x0\n",
               const std::string& serverExtra = "") {
    const TestPki& pki = TestPki::shared();
    // conf/ must exist before the settings are written below, and db/ before a test stores its
    // account database there.
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    const std::string p = "ASXProfile 501";
    const auto client = CertificateTrust::readCertificateFile(pki.clientPem());
    // Profile 501 configures the proxy service and its directory server. Keys belong to the header
    // above them, so a line moved past a section() call changes its meaning. Sections without
    // keys, such as LDAP and LDAP\Servers, are written as parents of the server's section.
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n" + section(p, "") + section(p, "Log") + "logLevel=0x7\n" +
                       section(p, "AmbrelProxy") + "listenerPort=" + std::to_string(proxyPort) + "\ntlsPkcs12Name=\"" +
                       pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\ntlsCAFile=\"" +
                       pki.caPem() + "\"\nenableLDAPGatewayListener=0x1\n" +
                       // The gateway's client certificate may ask for the system-user look-up.
                       "systemUserModeClientCertificates[]=\"" + CertificateTrust::thumbprint(client.get()) + "\"\n" +
                       section(p, "LogonPolicy") + logonPolicy + section(p, "LDAP") +
                       section(p, "LDAP\\Servers") + section(p, "LDAP\\Servers\\1_127.0.0.1") +
                       "port=" + std::to_string(slapdPort) + "\nbaseDN=\"" + Slapd::kBase +
                       "\"\nuserDNSuffix=\",ou=people\"\nuserObjectClass=\"inetOrgPerson\"\ntimeout=0x2\n" +
                       "systemUserDN=\"" + Slapd::kAdminDn + "\"\nsystemUserPassword=\"" + Slapd::kAdminPassword + "\"\n" +
                       serverExtra;
    const std::string g = "ASXProfile 121";
    // Profile 121 configures the gateway. Its last keys depend on the mode: an empty syncProxy1
    // for the proxy in the process, otherwise address, port and client certificate for the token
    // protocol. The parentheses around the choice are needed, since + binds tighter than ?: and
    // would pull the preceding text into the condition.
    conf += section(g, "") + section(g, "Log") + "logLevel=0x7\nlogMask=0x100080\n" + section(g, "LDAPGateway") +
            "listenerMode=0x3\nmode=0x0\nlistenerPortLDAP=" + std::to_string(ldapPort) +
            "\nlistenerPortLDAPS=" + std::to_string(ldapsPort) + "\nlistenerPkcs12Name=\"" + pki.serverP12() +
            "\"\nlistenerPkcs12Password=\"" + pki.password() + "\"\nbaseDN=\"" + Slapd::kBase + "\"\n" +
            "systemUserDN=\"" + kGatewayReaderDn + "\"\nsystemUserPassword=\"" + kGatewayReaderPassword + "\"\n" +
            (inProcess ? "syncProxy1=\"\"\n"
                       : "syncProxy1=\"127.0.0.1\"\nproxyPort=" + std::to_string(proxyPort) +
                             "\nsyncClientPkcs12Name=\"" + pki.clientP12() + "\"\nsyncClientPkcs12Password=\"" +
                             pki.password() + "\"\n");
    writeFile(dir.file("conf/asxprofiles.conf"), conf);
  }
  // Reads the file anew on each call, so the result holds everything logged so far by this
  // installation. Counts taken from it are cumulative over the client runs of one loop pass.
  std::string gatewayLog() const { return readFile(dir.file("log/NaxLDAPGateway.log")); }
  std::string serviceLog() const { return readFile(dir.file("log/NaxAPX.log")); }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(ldapPort); }
};

// Runs Quorin on an installation and returns from the constructor only once the gateway reports
// its start, so a test may connect at once. Settings and databases must be in place before. Tests
// declare it after the Installation, so it is destroyed first, while the directory still exists.
struct Program {
  std::unique_ptr<ChildProcess> p;
  Program(const Installation& inst, const std::string& caFile) {
    p = std::make_unique<ChildProcess>(
        std::vector<std::string>{binaryDir() + "/quorin/Quorin"},
        std::vector<std::string>{"ASX70_ROOT=" + inst.dir.path(), "LDAPTLS_CACERT=" + caFile},
        inst.dir.file("out.txt"));
    // If the text does not appear, the exception carries the gateway's log and the program's
    // output, which would otherwise vanish with the temporary directory. p is already constructed
    // by then, so its destructor still runs when the constructor throws.
    if (!waitForText(inst.dir.file("log/NaxLDAPGateway.log"), "Startup succeeded"))
      throw std::runtime_error("LDAP gateway did not start: " + inst.gatewayLog() + readFile(inst.dir.file("out.txt")));
  }
};

// Both modes must give the same answers, so one loop body serves both. The directory is shared by
// the two passes, but each has its own installation and therefore its own logs.
TEST(LdapStandalone, BindsAreVerifiedByTheProxyAndSearchesAnsweredFromItsReply) {
  Slapd d;
  for (bool inProcess : {true, false}) {
    SCOPED_TRACE(inProcess ? "in process" : "token protocol");
    Installation inst(d.port(), inProcess);
    Program q(inst, d.caFile());
    const RunResult ok = run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w",
                              Slapd::kUserPassword, "-b", Slapd::kBase, "(uid=alice)", "memberOf"});
    EXPECT_EQ(ok.exitCode, 0) << ok.out << inst.gatewayLog();
    EXPECT_THAT(ok.out, HasSubstr("dn: uid=alice, ou=people, dc=example, dc=com")) << ok.out;
    // Lower-case "memberof", although the client asks for "memberOf": the match is case-sensitive
    // and expects the gateway's spelling. Each group is checked by itself, so their order in the
    // entry does not matter.
    EXPECT_THAT(ok.out, HasSubstr("memberof: cn=admins,ou=groups,dc=example,dc=com")) << ok.out;
    EXPECT_THAT(ok.out, HasSubstr("memberof: cn=staff,ou=groups,dc=example,dc=com")) << ok.out;
    EXPECT_THAT(ok.out, HasSubstr("memberof: cn=auditors,ou=groups,dc=example,dc=com")) << ok.out;
    EXPECT_THAT(ok.out, HasSubstr("memberof: cn=unix,ou=groups,dc=example,dc=com")) << ok.out;

    // The group named in the reply is an entry of its own, with the user as member.
    const RunResult group = run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w",
                                 Slapd::kUserPassword, "-b", Slapd::kBase, "(cn=admins)", "member"});
    EXPECT_EQ(group.exitCode, 0) << group.out;
    EXPECT_THAT(group.out, HasSubstr("dn: cn=admins, ou=groups, dc=example, dc=com")) << group.out;
    EXPECT_THAT(group.out, HasSubstr("member: " + kAliceDn)) << group.out;

    const RunResult bad = run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w",
                               "wrong-password", "-b", Slapd::kBase, "(uid=alice)"});
    // ldapsearch exits with the LDAP result code, and 49 is invalidCredentials.
    EXPECT_EQ(bad.exitCode, 49) << bad.out;
    EXPECT_THAT(bad.out, HasSubstr("Invalid credentials (49)"));
    // This prefix shows that the refusal came from the proxy and was passed on in the diagnostic
    // text. The reason after the colon is left open.
    EXPECT_THAT(bad.out, HasSubstr("Ambrel Proxy authentication failure: "));

    const RunResult who =
        run({"ldapwhoami", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w", Slapd::kUserPassword});
    EXPECT_THAT(who.out, HasSubstr("Protocol error (2)")) << who.out;
    // With the dumps on: the message trees and the token exchange, never the password.
    const std::string log = inst.gatewayLog();
    // Path /1/1 is the second child of the operation, which is the second child of the message:
    // the name in a bind request, after the version at /1/0. 37 is the length of the DN: 10 for
    // "uid=alice,", 10 for "ou=people,", 11 for "dc=example," and 6 for "dc=com".
    EXPECT_THAT(log, HasSubstr("/1/1: OCTET STRING (Tag 4 TagOnly 0 TagValue 4) 37:'" + kAliceDn + "'"));
    EXPECT_THAT(log, HasSubstr("Dump: to Client"));
    EXPECT_THAT(log, HasSubstr("SyncAttributes ("));
    // The log was read after all four client runs, three of which sent this password in their bind
    // requests, so the dumps had their chance to show it.
    EXPECT_THAT(log, Not(HasSubstr(Slapd::kUserPassword)));
  }
}

// The count of non-overlapping occurrences of part in text.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Each search resumes behind the previous hit, so "aa" is found once in "aaa". part must not be
  // empty: the position would then never advance and the loop would not end.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Four searches must cost three look-ups, because the repeated name is answered from the result
// already at hand. The counts rely on a fresh installation for each pass, whose logs start empty.
TEST(LdapStandalone, SystemUserLooksUpEachUserOnceAtTheProxy) {
  Slapd d;
  for (bool inProcess : {true, false}) {
    SCOPED_TRACE(inProcess ? "in process" : "token protocol");
    Installation inst(d.port(), inProcess);
    Program q(inst, d.caFile());
    // One connection, four searches: alice twice in a row, then henry, then a user the directory lacks.
    writeFile(inst.dir.file("users.txt"), "alice\nalice\nhenry\nnobody\n");
    // With -f, ldapsearch puts each line of the file in place of %s and sends one search per line
    // after a single bind. It stops at the first failed search unless -c is given, so the unknown
    // user has to be the last line.
    const RunResult r = run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kGatewayReaderDn, "-w",
                             kGatewayReaderPassword, "-b", Slapd::kBase, "-f", inst.dir.file("users.txt"),
                             "(uid=%s)", "memberOf"});
    EXPECT_THAT(r.out, HasSubstr("dn: uid=alice, ou=people, dc=example, dc=com")) << r.out << inst.gatewayLog();
    EXPECT_THAT(r.out, HasSubstr("memberof: cn=admins,ou=groups,dc=example,dc=com")) << r.out;
    EXPECT_EQ(occurrences(r.out, "dn: uid=alice, ou=people, dc=example, dc=com"), 2u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("dn: uid=henry, ou=people, dc=example, dc=com")) << r.out;
    // The group's name contains a comma, which arrives escaped as \2C so that it does not split
    // the DN. The doubled backslash in the literal stands for one.
    EXPECT_THAT(r.out, HasSubstr("memberof: cn=staff\\2C ops,ou=groups,dc=example,dc=com")) << r.out;
    // 32 is noSuchObject. The bind had succeeded, so a failed look-up is reported as the result of
    // the search and not as invalid credentials.
    EXPECT_THAT(r.out, HasSubstr("result: 32 No such object\ntext: Ambrel Proxy authentication failure: ")) << r.out;
    // Quorin was asked for alice once, for henry and for nobody: three look-ups with its own account.
    const std::string gateway = inst.gatewayLog();
    EXPECT_EQ(occurrences(inst.serviceLog(), "Binding as SystemUser"), 3u) << inst.serviceLog();
    EXPECT_EQ(occurrences(gateway, "extracted user 'alice' from search filter, sync already done."), 1u) << gateway;
    EXPECT_THAT(gateway, HasSubstr("SystemUser bind success"));

    // The gateway turns this bind down by itself: the text is its own "SystemUser bind failed",
    // not the proxy's failure message.
    const RunResult bad = run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kGatewayReaderDn,
                               "-w", "not-the-password", "-b", Slapd::kBase, "(uid=alice)"});
    EXPECT_EQ(bad.exitCode, 49) << bad.out;
    EXPECT_THAT(bad.out, HasSubstr("SystemUser bind failed"));
    // Still three: the log goes on from the first run, so a look-up for the refused bind would
    // have made it four.
    EXPECT_EQ(occurrences(inst.serviceLog(), "Binding as SystemUser"), 3u) << "a refused system user asks nobody";
    EXPECT_THAT(inst.gatewayLog() + inst.serviceLog(), Not(HasSubstr(kGatewayReaderPassword)));
  }
}

// A client of our own, since ldap tools never send StartTLS over TLS:
// whole LDAP messages over a plain connection that may turn into TLS.
class RawLdapClient {
 public:
  explicit RawLdapClient(int port) : fd_(TcpSocket::connect("127.0.0.1", port, 5000)), plain_(fd_.get()) {
    TcpSocket::setTimeouts(fd_.get(), 10000, 10000);
  }
  // Sends the message and returns the answer's tree.
  std::unique_ptr<Asn1Parser> ask(const Asn1Node& message) {
    stream().write(message.SaveData());
    for (;;) {
      // Each try starts at the front of the buffer again, and before any read, since an earlier
      // read may already have brought the whole message. An answer of 5000 bytes needs at least
      // two reads of up to 4096 and is cut out once the last byte has arrived.
      size_t pos = 0;
      std::vector<uint8_t> whole;
      if (BerStream::fullPacketAvailable(received_, pos, whole)) {
        // pos is the length of the message just taken. Bytes behind it belong to the next one and
        // stay for the following ask().
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(pos));
        auto p = std::make_unique<Asn1Parser>();
        p->LoadData(whole);
        return p;
      }
      uint8_t chunk[4096];
      const size_t n = stream().readSome(chunk);
      // A read of zero bytes means the end of the stream; without this exit the loop would spin
      // forever on an incomplete message.
      if (n == 0) throw std::runtime_error("the gateway closed the connection");
      received_.insert(received_.end(), chunk, chunk + n);
    }
  }
  // The TLS handshake, trusting the test CA only.
  void startTls() {
    TlsSettings s;
    s.caList.push_back(CertificateTrust::readCertificateFile(TestPki::shared().caPem()));
    s.peerUsage = CertificateTrust::Usage::TlsServer;
    // release() gives up fd_'s ownership, so the descriptor is not closed twice. The deadline is a
    // fixed point in time, ten seconds from here for the whole handshake.
    tls_ = TlsStream::connect(fd_.release(), TlsContext::client(std::move(s)),
                              std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }

  // Builds a sequence of the message ID and an [APPLICATION 23] node holding the OID as [0].
  // AddChild returns the node it added, so the chained call puts the OID inside the request and
  // not beside it.
  static std::unique_ptr<Asn1Node> extendedRequest(int32_t id, const std::string& oid) {
    auto m = BEREncoder::createSequence(true);
    m->AddChild(BEREncoder::createInt(static_cast<uint32_t>(id)));
    m->AddChild(BEREncoder::createApplication(23)).AddChild(BEREncoder::createContextSpecific(oid, 0));
    return m;
  }
  // Builds a simple bind: protocol version 3, the name, and the password as context tag [0]. op is
  // a reference into the tree owned by m, so it is valid only as long as m is.
  static std::unique_ptr<Asn1Node> bindRequest(int32_t id, const std::string& dn, const std::string& password) {
    auto m = BEREncoder::createSequence(true);
    m->AddChild(BEREncoder::createInt(static_cast<uint32_t>(id)));
    auto& op = m->AddChild(BEREncoder::createApplication(0));
    op.AddChild(BEREncoder::createInt(3));
    op.AddChild(BEREncoder::createOctetString(dn));
    op.AddChild(BEREncoder::createContextSpecific(password, 0));
    return m;
  }
  static constexpr const char* kStartTlsOid = "1.3.6.1.4.1.1466.20037";

 private:
  // All traffic passes through here, so setting tls_ switches both directions at once. The cast
  // gives the two branches of ?: a common type; the derived classes alone have none.
  ByteStream& stream() { return tls_ ? static_cast<ByteStream&>(*tls_) : plain_; }

  // Must stay declared before plain_: members are initialised in this order, and plain_ is built
  // from fd_'s descriptor.
  UniqueFd fd_;
  FdByteStream plain_;
  std::unique_ptr<TlsStream> tls_;
  // Bytes received but not yet returned as a message; may hold part of one or more than one.
  std::vector<uint8_t> received_;
};

TEST(LdapStandalone, StartTlsOnceAndNeverTwice) {
  Slapd d;
  Installation inst(d.port(), true);
  Program q(inst, d.caFile());
  // For the client's side of TLS: the CA that has to vouch for the gateway's certificate. The CA
  // file given to Program is the directory's.
  const std::vector<std::string> trustCa{"LDAPTLS_CACERT=" + TestPki::shared().caPem()};
  // ldapsearch insists on StartTLS and checks the gateway's certificate against the test CA.
  const RunResult r = run({"ldapsearch", "-x", "-ZZ", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w",
                           Slapd::kUserPassword, "-b", Slapd::kBase, "(uid=alice)", "memberOf"},
                          trustCa);
  // -ZZ makes a failed StartTLS fatal, so exit code 0 alone proves that the search ran over TLS.
  EXPECT_EQ(r.exitCode, 0) << r.out << inst.gatewayLog();
  EXPECT_THAT(r.out, HasSubstr("memberof: cn=admins,ou=groups,dc=example,dc=com")) << r.out;
  EXPECT_THAT(inst.gatewayLog(), HasSubstr("StartTLS handshake done"));
  // A CA that did not sign the gateway's certificate: the client refuses the handshake.
  const RunResult untrusted =
      run({"ldapsearch", "-x", "-ZZ", "-o", "nettimeout=10", "-H", inst.url(), "-b", "", "-s", "base"},
          {"LDAPTLS_CACERT=" + TestPki::shared().foreignCaPem()});
  EXPECT_NE(untrusted.exitCode, 0) << untrusted.out;

  RawLdapClient c(inst.ldapPort);
  // Who-am-I is refused, and the connection goes on to StartTLS.
  auto whoAmI = c.ask(*RawLdapClient::extendedRequest(1, "1.3.6.1.4.1.4203.1.11.3"));
  // In the answers /0 is the message ID and /1 the operation, with the result code at /1/0, the
  // diagnostic text at /1/2 and here the response's OID at /1/3.
  EXPECT_EQ(BERDecoder(whoAmI->RootNode()).getInt("/1/0"), 2u) << "protocolError";
  auto first = c.ask(*RawLdapClient::extendedRequest(2, RawLdapClient::kStartTlsOid));
  // Result 0 is the go-ahead for the handshake. It is still read in plain text, before startTls()
  // changes the stream.
  EXPECT_EQ(BERDecoder(first->RootNode()).getInt("/1/0"), 0u);
  c.startTls();
  auto second = c.ask(*RawLdapClient::extendedRequest(3, RawLdapClient::kStartTlsOid));
  const BERDecoder answer(second->RootNode());
  // 0x78 is 0x40 for the application class, 0x20 for constructed and 0x18 for tag 24; the
  // request's own tag is 23.
  EXPECT_EQ(second->RootNode().GetChildNode(1)->tagByte(), 0x78) << "an ExtendedResponse";
  EXPECT_EQ(answer.getInt("/0"), 3u);
  EXPECT_EQ(answer.getInt("/1/0"), 1u) << "operationsError";
  EXPECT_THAT(answer.getString("/1/2"), HasSubstr("TLS or SSL already in effect"));
  EXPECT_EQ(answer.getString("/1/3"), RawLdapClient::kStartTlsOid);
  // The connection goes on over TLS: a bind on it is answered.
  auto bind = c.ask(*RawLdapClient::bindRequest(4, kAliceDn, Slapd::kUserPassword));
  EXPECT_EQ(BERDecoder(bind->RootNode()).getInt("/0"), 4u);
  EXPECT_EQ(BERDecoder(bind->RootNode()).getInt("/1/0"), 0u);
}

// Each pass needs a new database: both may fall into the same time step and get the same code,
// which a store that remembered the first pass would refuse as used.
TEST(LdapStandalone, ACodeAfterThePasswordOpensAUserWithATotpDevice) {
  constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBV";
  Slapd d;
  for (bool inProcess : {true, false}) {
    SCOPED_TRACE(inProcess ? "in process" : "token protocol");
    // alice has a TOTP device; her group admins requires a second factor.
    Installation inst(d.port(), inProcess,
                      "enableMFA=0x3\naccountMgmtSource=0x1\nallowTOTPReuse=0x0\naccountMgmtDBPath=\"db/AccountMgmt.db\"\n");
    // The device and the group's rule are stored before Quorin starts, so the very first bind
    // finds them.
    giveTotpDevice(inst.dir.file("db/AccountMgmt.db"), "alice", kAliceDn, kSecret);
    requireTotpOfGroup(inst.dir.file("db/AccountMgmt.db"), "admins", "cn=admins,ou=groups,dc=example,dc=com");
    Program q(inst, d.caFile());
    // Every call is a new ldapsearch process with its own connection and bind, so nothing is
    // carried over from an earlier login on the client's side.
    auto bindAlice = [&](const std::string& password) {
      return run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", kAliceDn, "-w", password, "-b",
                  Slapd::kBase, "(uid=alice)", "memberOf"});
    };
    // oathtool ends its output with a newline, which would otherwise become part of the password.
    // The size check ends the test here if the tool printed anything but a six-digit code.
    const std::string code = StringHelper::trim(run({"oathtool", "--totp", "-b", kSecret}).out);
    ASSERT_EQ(code.size(), 6u) << code;
    // The code follows the password directly, with no separator. This login has to come before the
    // loop below, as it uses up the code that the second refusal depends on.
    const RunResult withCode = bindAlice(Slapd::kUserPassword + code);
    EXPECT_EQ(withCode.exitCode, 0) << withCode.out << inst.gatewayLog();
    EXPECT_THAT(withCode.out, HasSubstr("memberof: cn=admins,ou=groups,dc=example,dc=com"));
    for (const std::string& refused : {std::string(Slapd::kUserPassword), Slapd::kUserPassword + code}) {
      const RunResult r = bindAlice(refused);  // without the code, and the same code again
      EXPECT_EQ(r.exitCode, 49) << r.out;
      EXPECT_THAT(r.out, HasSubstr("Invalid credentials (49)"));
      EXPECT_THAT(r.out, HasSubstr("Ambrel Proxy authentication failure: "));
    }
  }
}

// The directory binds "uid=ｈｅｎｒｙ" (full-width letters) as henry: the
// gateway's bind meets henry's device all the same, whether the proxy
// searches the entry before the bind or builds its DN from the name.
TEST(LdapStandalone, AFullWidthNameMeetsTheUsersDevice) {
  constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBV";
  // The five letters in UTF-8, three bytes each, from U+FF48 for h to U+FF59 for y. A hex escape
  // runs on over following hex digits; the comma after \x99 ends it.
  const std::string fullWidthDn = std::string("uid=\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x8E\xEF\xBD\x92\xEF\xBD\x99,") +
                                  Slapd::kPeople;
  Slapd d;
  // Goes into both the stored device and oathtool, so the two agree on the code: counter 0 in the
  // first pass, 1 in the second.
  int counter = 0;
  // The line is appended to the directory server's section; the empty string leaves the setting
  // out.
  for (const char* search : {"searchForUser=0x1\n", ""}) {
    SCOPED_TRACE(search);
    Installation inst(d.port(), true, "enableMFA=0x3\naccountMgmtSource=0x1\naccountMgmtDBPath=\"db/AccountMgmt.db\"\n",
                      search);
    {
      // The enclosing block closes the store before Quorin is started on the same file.
      AMDB store(inst.dir.file("db/AccountMgmt.db"));
      // The device is filed under the plain name "henry", while the bind below uses the full-width
      // one. Only a match between the two can lead to it.
      store.setAMA("henry", Slapd::userDn("henry"), "",
                   "VAM1:A0:Mhenry;hotp;6;SHA1;" + std::to_string(counter) + ";" + kSecret + ":");
    }
    Program q(inst, d.caFile());
    auto bind = [&](const std::string& password) {
      return run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", inst.url(), "-D", fullWidthDn, "-w", password,
                  "-b", Slapd::kBase, "(uid=henry)", "cn"});
    };
    const RunResult alone = bind(Slapd::kUserPassword);
    // The password is right, so this refusal shows that it is not enough under the full-width
    // spelling; the login with the code then shows that henry's device was the one consulted.
    EXPECT_EQ(alone.exitCode, 49) << alone.out << inst.serviceLog();
    const std::string code =
        StringHelper::trim(run({"oathtool", "-c", std::to_string(counter), "-b", kSecret}).out);
    const RunResult withCode = bind(Slapd::kUserPassword + code);
    EXPECT_EQ(withCode.exitCode, 0) << withCode.out << inst.serviceLog();
    ++counter;
  }
}

}  // namespace
}  // namespace asx::test
