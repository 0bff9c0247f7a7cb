/*
 * Starts a whole proxy service inside the test process, sends it logon requests and checks the
 * replies, its log and its analytics records. Service writes a configuration into a temporary
 * directory and starts an APX on it; TestVerifier replaces the directory and records what each
 * verification was given. Requests come in over TLS, through SyncClientInternal, or by calling
 * APXWorker::run directly, and several tests hold these roads against one another. The verifier
 * object is shared between test and service, so a test sets its fields before sending a request
 * and reads them once the reply is there. Tests that change the configuration stop the service,
 * rewrite the file and start a new APX on another port.
 */
#include "proxy/request/APXWorker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <thread>
#include <mutex>
#include <sstream>

#include "common/token/DynTokenTables.h"
#include "common/util/Error.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/token/SyncClient.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "common/token/ByteStream.h"
#include "proxy/service/APX.h"
#include "proxy/variables/ASXVariables.h"
#include "proxy/request/QLCSessionInfo.h"
#include "proxy/mfa/sessiontoken/SessionTokenEngine.h"
#include "proxy/SyncClientInternal.h"
#include "proxy/request/Verifier.h"
#include "tests/support/FakeSystemctl.h"
#include "tests/support/TestPki.h"

namespace asx {
namespace {

using test::TestPki;
using ::testing::HasSubstr;
using MT = SyncMessageToken;
using UT = SyncUserToken;
using PT = ProxyResponseToken;
using Src = ASXVariable::SourceType;

// Stands in for the directory: alice/Passw0rd! is right, everything else wrong.
struct TestVerifier : Verifier {
  // Held while verify counts and records, since verifications run on the service's threads. The
  // tests read the fields without it, after the reply to their request has come in.
  std::mutex m;
  int calls = 0;
  std::vector<std::string> seenUsers;
  std::vector<std::string> seenWorkstations;
  std::vector<std::string> systemUserMode;  // the client's "__lgwSystemUserMode__" as the verifier saw it
  std::vector<std::string> searchBase;       // "__BASEDN__" of the service's own source, as the verifier reads it
  std::string groupSettingsValue;           // amca value handed back, "" for none
  bool checksSecondFactor = false;          // whether this verification checked a second factor
  std::string acceptsToken;                 // the client's token that stood in for it, "" for none
  // When set, the whole verification (for the events, which wait on the client).
  std::function<CLDAPReturn(QLCSessionInfo&, APXWorker&)> custom;
  CLDAPReturn verify(const APXConfig&, QLCSessionInfo& s, APXWorker& w) override {
    // Runs before the lock is taken, so a callback that waits for the client's answer does not
    // hold up other verifications. It also skips the counting and recording below: with custom
    // set, calls and the seen lists stay as they were.
    if (custom) return custom(s, w);
    std::lock_guard<std::mutex> g(m);
    ++calls;
    seenUsers.push_back(s.authUser);
    seenWorkstations.push_back(s.workstation);
    systemUserMode.push_back(s.variableManager->getSingleValueVariable("__lgwSystemUserMode__", Src::Vesprin));
    searchBase.push_back(s.variableManager->getSingleValueVariable("__BASEDN__"));
    // An empty value leaves the session's own groupSettings alone rather than storing an attribute
    // made from an empty string.
    if (!groupSettingsValue.empty())
      s.groupSettings = AccountManagementConfigAttribute(std::string("VAM"), groupSettingsValue);
    // Set before the password is looked at, so a refused logon carries these marks too. The "wrong
    // password" case of the token test depends on that: the second factor counts as checked and
    // still no token may be issued.
    s.secondFactorChecked = checksSecondFactor;
    s.trustedSessionToken = acceptsToken;
    s.setLogonHost("dc1");
    // The name is compared in upper case because the service folds it by default before it
    // verifies: "alice" in the request arrives here as "ALICE". Under a case policy that keeps or
    // lowers the name, this verifier refuses even the right password.
    if (s.authUser == "ALICE" && s.authPassword == "Passw0rd!") {
      // What the directory verification leaves at the end of a good logon.
      for (const char* name : {"__user__", "__authUser__"}) s.variableManager->addVar(name, s.authUser, Src::Proxy);
      s.variableManager->addVar("uid", "alice", Src::Proxy);
      s.variableManager->addVar("__password__", s.authPassword, Src::Proxy);
      s.variableManager->addVar("__authPassword__", s.authPassword, Src::Proxy);
      return CLDAPReturn();
    }
    // Code 49 is LDAP's invalidCredentials. It comes out in the reply as status 19 with authStatus
    // 2, and the text given here becomes authMessage.
    return CLDAPReturn::fromDirectoryError(49, "Invalid credentials");
  }
};

// A running service in this process with the test verifier, on a free port.
struct Service {
  // The order of these members matters: root takes its path from dir, and destruction runs
  // backwards, so apx goes first, while the environment variable and the directory are still in
  // place.
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  // Clients read the port from here, so a test that restarts the service on another port has to
  // update it along with the configuration.
  int port = test::freeTcpPort();
  // Shared with the options handed to APX, so the test keeps access to the counters, and the same
  // verifier can be given to a second APX after a restart.
  std::shared_ptr<TestVerifier> verifier = std::make_shared<TestVerifier>();
  std::unique_ptr<APX> apx;

  // proxyKeys: more settings of the listener's section.
  explicit Service(const std::string& logonPolicy = "", const std::string& extraSections = "",
                   const std::string& proxyKeys = "", const std::string& logLevel = "0x7") {
    // Writes the complete configuration first and only then creates and starts the APX. All
    // settings under test therefore have to come in through the constructor's arguments; changing
    // one later takes a restart, as two of the tests do.
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    std::string conf = "[HKLM\\SOFTWARE\\Pellarin]\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n\n"
                       "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log]\n\nlogLevel=" +
                       logLevel + "\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy]\n\n";
    // The text is built section by section, and a key belongs to the section header last written.
    // These keys fall into AmbrelProxy because its header ends the string above.
    conf += "listenerPort=" + std::to_string(port) + "\n";
    conf += "tlsPkcs12Name=\"" + pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() + "\"\n";
    // The caller's proxyKeys must follow here, before the next header, and need their own line
    // ends: "rcvTimeout=30\n" is one such value.
    conf += "tlsCAFile=\"" + pki.caPem() + "\"\n" + proxyKeys;
    // Without a policy the section is left out altogether, so the service runs on its defaults,
    // such as upper case for user names.
    if (!logonPolicy.empty()) conf += "\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LogonPolicy]\n\n" + logonPolicy;
    // Appended as it stands, so this text has to bring its own section headers and a leading line
    // break.
    conf += extraSections;
    test::writeFile(dir.file("conf/asxprofiles.conf"), conf);
    APX::Options o;
    o.handleSignals = false;
    o.listenerWaitMs = 300;
    o.shutdownWaitMs = 0;
    // Puts the test verifier in the place of the directory, so no LDAP server is needed.
    o.ldapVerifier = verifier;
    apx = std::make_unique<APX>(o);
    // When this throws, the destructor body does not run, because the object was never fully
    // constructed; the members built so far are still destroyed. The message includes the
    // service's own error file, since the directory vanishes with dir.
    if (!apx->startup()) throw std::runtime_error("start-up failed: " + test::readFile(dir.file("APXLastError.txt")));
  }
  // Tells the service to stop and then waits for the listener's thread, if there is one, before
  // any member goes away. It works on whichever APX apx holds by then, so a test that restarts
  // must do these same steps on the old one itself.
  ~Service() {
    apx->shutdown();
    if (apx->listener()) apx->listener()->join();
  }
  std::string log() const { return test::readFile(dir.file("log/NaxAPX.log")); }
  // Gives an empty string while no analytics file exists yet, so its size can serve as a mark
  // before the first request: 0 then, and later the length so far.
  std::string analytics() const {
    const std::string path = dir.file("log/NaxAPX.csv");
    return std::filesystem::exists(path) ? test::readFile(path) : std::string();
  }

  // Without an argument the client presents the ordinary client certificate. Passing
  // pki.serverP12() makes it present the service's own certificate, which is how the tests play a
  // trusted caller; the same password opens both files.
  SyncClientRequestConfig client(const std::string& p12 = "") const {
    const TestPki& pki = TestPki::shared();
    SyncClientRequestConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.pkcs12File = p12.empty() ? pki.clientP12() : p12;
    c.pkcs12Password = pki.password();
    return c;
  }
};

// Keeps "no password" (nullopt) apart from an empty one, and an empty attrs list leaves
// syncAttributes unset instead of sending an empty list.
SyncClientUserData user(const std::string& name, const std::optional<std::string>& password,
                        std::vector<std::string> attrs = {}) {
  SyncClientUserData u;
  u.user = name;
  u.password = password;
  if (!attrs.empty()) u.syncAttributes = attrs;
  return u;
}

// Covers the plain outcomes over TLS: accepted, refused by the verifier, and refused for a short
// password before the verifier is asked at all.
TEST(APXWorker, NetworkRoadVerdicts) {
  Service svc;
  LogDispatcher log;
  struct Case {
    const char* name;
    std::optional<std::string> password;
    uint32_t status, authStatus;
    const char* message;
    bool verifierCalled;
  } cases[] = {
      {"alice", "Passw0rd!", 0, 0, "", true},
      {"alice", "wrong", 19, 2, "Invalid credentials", true},
      {"alice", "", 19, 2, "APX: The password is too short!", false},
      {"alice", std::nullopt, 19, 2, "APX: The password is too short!", false},
  };
  for (const auto& c : cases) {
    const int before = svc.verifier->calls;
    SyncClientResponse r;
    // A return value of 0 means that a reply came back, not that the logon succeeded; "alice" with
    // "wrong" returns 0 as well and carries its refusal in status 19.
    ASSERT_EQ(SyncClient::sendSyncPacket(log, svc.client(), user(c.name, c.password), r, false, std::nullopt, "", {}), 0)
        << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.authStatus, c.authStatus);
    EXPECT_EQ(r.authMessage, c.message);
    // The counter is compared with its value before the request, because one verifier serves all
    // the cases. For the empty and the absent password it must not move.
    EXPECT_EQ(svc.verifier->calls > before, c.verifierCalled);
    // Asserted rather than expected, since the next line dereferences it; a refused logon has to
    // return the user data as well.
    ASSERT_TRUE(r.userData);
    EXPECT_EQ(r.userData->returnedUser, "ALICE") << "user names go upper case by default";
  }
  EXPECT_EQ(svc.verifier->seenUsers.at(0), "ALICE");
  const std::string log2 = svc.log();
  EXPECT_THAT(log2, HasSubstr("Response successfully sent to client (Total time: "));
  EXPECT_THAT(log2, HasSubstr("LDAP verify done: SUCCESS (0x0)"));
  EXPECT_THAT(log2, HasSubstr("logonHost: 'dc1'"));
  EXPECT_THAT(log2, ::testing::Not(HasSubstr("Passw0rd!"))) << "no password in the log";
  // One analytics line per request, after the header.
  // (The record follows the answer, so the last one may still be on its way.)
  std::string csv;
  // Waits at most 200 times 10 ms, about 2 s, and leaves the loop as soon as the lines are there.
  for (int i = 0; i < 200; ++i) {
    csv = test::readFile(svc.dir.file("log/NaxAPX.csv"));
    // Five line ends: the header and one record for each of the four cases.
    if (std::count(csv.begin(), csv.end(), '\n') >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked again after the loop, so running out of time shows as a failure, and so does a surplus
  // line.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5);
}

TEST(APXWorker, CasePoliciesFoldNamesBeyondAscii) {
  struct Case {
    const char* policy;
    const char* typed;
    const char* verified;
  } cases[] = {
      {"", "jürgen", "JÜRGEN"},  // the default, 1: upper case
      {"userNameCasePolicy=0x2\nauthUserNameCasePolicy=0x2\n", "ÅSA", "åsa"},
      {"userNameCasePolicy=0x0\nauthUserNameCasePolicy=0x0\n", "Zoë", "Zoë"},
  };
  for (const Case& c : cases) {
    // The policy is part of the configuration read by the service, so each case needs a service of
    // its own.
    Service svc(c.policy);
    LogDispatcher log;
    SyncClientResponse r;
    // The password "x" is refused by the verifier, which does not matter here: only the name it
    // was given is checked, and it records that before it decides. No APX is passed, and the
    // request still reaches the service started just above.
    ASSERT_EQ(SyncClientInternal::sendSyncPacketInternal(log, user(c.typed, "x"), r, false, std::nullopt, ""), 0);
    ASSERT_FALSE(svc.verifier->seenUsers.empty());
    EXPECT_EQ(svc.verifier->seenUsers.back(), c.verified) << c.typed;
  }
}

// Sends the same logon over TLS and within the process and compares the replies field by field,
// then checks that a refusal within the process is also a reply and not a failed call.
TEST(APXWorker, InProcessRoadGivesTheSameReply) {
  Service svc;
  LogDispatcher log;
  SyncClientResponse net, local;
  ASSERT_EQ(SyncClient::sendSyncPacket(log, svc.client(), user("alice", "Passw0rd!"), net, false, std::nullopt, "", {}), 0);
  ASSERT_EQ(SyncClientInternal::sendSyncPacketInternal(log, user("alice", "Passw0rd!"), local, false,
                                                       IpEndpoint{"10.1.2.3", 99}, ""),
            0);
  EXPECT_EQ(local.status, net.status);
  EXPECT_EQ(local.authStatus, net.authStatus);
  EXPECT_EQ(local.authMessage, net.authMessage);
  EXPECT_EQ(local.userData->returnedUser, net.userData->returnedUser);
  EXPECT_EQ(local.userData->groups, net.userData->groups);
  EXPECT_EQ(local.userData->syncAttributes, net.userData->syncAttributes);
  EXPECT_TRUE(local.domains.empty());
  // The workstation is taken from the address of the endpoint passed in, without its port 99.
  EXPECT_EQ(svc.verifier->seenWorkstations.back(), "10.1.2.3");
  SyncClientResponse bad;
  EXPECT_EQ(SyncClientInternal::sendSyncPacketInternal(log, user("alice", "nope"), bad, false, std::nullopt, ""), 0);
  EXPECT_EQ(bad.status, 19u);
  EXPECT_THAT(svc.log(), HasSubstr("Client internal: 10.1.2.3."));
  EXPECT_THAT(svc.log(), HasSubstr("Response successfully sent to internal client"));
}

// The elements of a reply that a caller reading it only through readReply
// may miss: none but the user token's protected password. eTTL is the time
// left, which differs from run to run.
void expectSameReplyBut(const DynToken& whole, const DynToken& lean, const std::string& what) {
  // Works on a copy, so the caller's token keeps its elements. The user token is taken out as well
  // because it is compared separately below, where one difference is allowed.
  auto withoutTTL = [](DynToken t) {
    t.remove(MT::eTTL);
    t.remove(MT::eSyncUserToken);
    return t.elements();
  };
  const auto a = withoutTTL(whole), b = withoutTTL(lean);
  // Stops this helper when the counts differ, as the loop would otherwise index past the shorter
  // list. It does not stop the calling test.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].eid, b[i].eid) << what;
    EXPECT_EQ(a[i].data, b[i].data) << what << ": element " << a[i].eid;
  }
  // The password is removed from the whole reply's user token only, and the lean one must already
  // lack it. If the lean token still had it, the bytes compared at the end would differ too.
  DynToken wholeUser = whole.getDynToken(MT::eSyncUserToken);
  wholeUser.remove(UT::eAuthPassword);
  const DynToken leanUser = lean.getDynToken(MT::eSyncUserToken);
  EXPECT_FALSE(leanUser.has(UT::eAuthPassword)) << what;
  // Comparing the encoded bytes covers every remaining element at once, including the order in
  // which they are written.
  EXPECT_EQ(wholeUser.toBytes(), leanUser.toBytes()) << what;
}

TEST(APXWorker, InProcessReplyReadOnlyByReadReplyLacksOnlyTheProtectedPassword) {
  struct Case {
    const char* name;
    SyncClientUserData request;
    const char* protectedPassword;  // eAuthPassword of the whole reply, deciphered
  } cases[] = {
      {"good logon", user("alice", "Passw0rd!"), "Passw0rd!"},
      {"good logon with values", user("alice", "Passw0rd!", {"OTP_NOTIFICATION=1", "color=blue"}), "Passw0rd!"},
      {"wrong password", user("alice", "nope"), ""},
      {"unknown user", user("nobody", "Passw0rd!"), ""},
      {"no password", user("alice", std::nullopt), ""},
  };
  LogDispatcher log;
  {
    // Level 0x1 is needed here: at the fixture's default of 0x7 the service dumps its replies and
    // keeps the protected password even for ReplyRead::OnlyByReadReply, as the end of this test
    // shows.
    Service svc("", "", "", "0x1");
    for (const auto& c : cases) {
      // One request token with a fixed ID serves both runs, so a difference between the replies
      // can only come from the run itself and not from the request.
      const DynToken request = SyncClient::buildRequestToken(c.request, "10.1.2.3", "7d3c6f1e-0000-4000-8000-00000000000a");
      DynToken whole, lean;
      // Each run gets a fresh APXWorker, so no state of the first request can reach the second.
      APXWorker(*svc.apx).run(&request, &whole, "gateway", APXWorker::ReplyRead::Whole);
      APXWorker(*svc.apx).run(&request, &lean, "gateway", APXWorker::ReplyRead::OnlyByReadReply);
      ASSERT_TRUE(whole.has(MT::eProxyResponseToken)) << c.name;
      expectSameReplyBut(whole, lean, c.name);
      EXPECT_EQ(DynToken::dataDecrypt(whole.getDynToken(MT::eSyncUserToken).getString(UT::eAuthPassword, false)),
                c.protectedPassword)
          << c.name;
      // Reads both replies the way a real caller does. returnedPassword has to match although the
      // lean reply lacks the protected field, which shows that readReply does not depend on it.
      const SyncClientResponse a = SyncClient::readReply(log, whole, true), b = SyncClient::readReply(log, lean, true);
      EXPECT_EQ(a.status, b.status) << c.name;
      EXPECT_EQ(a.authStatus, b.authStatus) << c.name;
      EXPECT_EQ(a.authMessage, b.authMessage) << c.name;
      EXPECT_EQ(a.authPolicyValue, b.authPolicyValue) << c.name;
      EXPECT_EQ(a.userData->returnedUser, b.userData->returnedUser) << c.name;
      EXPECT_EQ(a.userData->returnedPassword, b.userData->returnedPassword) << c.name;
      EXPECT_EQ(a.userData->syncAttributes, b.userData->syncAttributes) << c.name;
      EXPECT_EQ(a.userData->groups, b.userData->groups) << c.name;
      EXPECT_EQ(a.userData->givenName, b.userData->givenName) << c.name;
      EXPECT_EQ(a.userData->surname, b.userData->surname) << c.name;
    }
  }
  // A service that logs detail lines dumps the reply, which shows the field: it stays.
  Service svc;
  const DynToken request = SyncClient::buildRequestToken(user("alice", "Passw0rd!"), "10.1.2.3", "");
  DynToken reply;
  APXWorker(*svc.apx).run(&request, &reply, "gateway", APXWorker::ReplyRead::OnlyByReadReply);
  EXPECT_EQ(DynToken::dataDecrypt(reply.getDynToken(MT::eSyncUserToken).getString(UT::eAuthPassword, true)),
            "Passw0rd!");
}

// Log lines as compared between two runs: each number (times, thread
// numbers, source lines) masked whole, since a time of 9 ms in one run is one
// of 12 in the next; the time to live left, which shows in the dumps, dropped.
std::vector<std::string> comparable(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Drops the entire line, since the remaining time can change a dump by more than its digits.
    if (line.find("TTL") != std::string::npos) continue;
    std::string masked;
    for (const char c : line) {
      // A run of digits becomes a single '#': for "took 12 ms" the '1' adds '#', and the '2' is
      // skipped because masked already ends in one. "took 9 ms" gives the same "took # ms".
      // Masking digit by digit would leave "##" against "#" and report a difference.
      const bool digit = c >= '0' && c <= '9';
      if (!digit) masked += c;
      else if (masked.empty() || masked.back() != '#') masked += '#';
    }
    out.push_back(std::move(masked));
  }
  return out;
}
// The first line where two such lists part, or "" when they are the same
// (a failure then names the line, not the first lines of both lists).
std::string firstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Goes up to the longer length, so a surplus line at the end of either list is found and shown
  // against "(none)".
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "(none)";
    const std::string y = i < b.size() ? b[i] : "(none)";
    if (x != y) return "line " + std::to_string(i) + ": " + x + "\n  against: " + y;
  }
  return "";
}
std::vector<std::string> comparable(const test::RecordingLog& rec) {
  // Joins the recorded entries into text with one line each, so that a client's recorded log
  // passes through the same filter and masking as the service's log file.
  std::string text;
  for (const auto& l : rec.lines()) text += std::to_string(l.level) + " " + l.text + "\n";
  return comparable(text);
}

// The fields of one analytics record that do not change from run to run:
// message ID, client type, version, workstation, user, uid, status and
// verdict of the last record in text; none when it holds no record.
std::vector<std::string> recordFields(const std::string& text) {
  std::string record;  // the last line (a new file starts with its header line)
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "\r") record = line;
  std::vector<std::string> all;
  std::istringstream in(record);
  // Empty fields between two semicolons are kept as empty strings, so the positions stay right
  // when a field has no value.
  for (std::string f; std::getline(in, f, ';');) all.push_back(f);
  // The highest position read below is 18, so anything shorter than 19 fields cannot be a complete
  // record. Empty text ends here as well.
  if (all.size() < 19) return {};
  std::vector<std::string> kept;
  // The kept fields are renumbered from 0: field 9, the user, becomes entry 4 and field 18, the
  // verdict, becomes entry 7. The test below reads them by these new positions, so adding one here
  // shifts them.
  for (const size_t i : {1, 6, 7, 8, 9, 10, 17, 18}) kept.push_back(all[i]);
  return kept;
}

// The in-process road hands its tokens over unencoded; the encoded road
// (request and reply encoded whole, the reply read by readReply) must give
// the same answer and the same log lines on both sides, dumps included.
TEST(APXWorker, InProcessPiecesAnswerAsTheEncodedRoad) {
  const std::string mfa = "enableMFA=0x40000001\naccountMgmtSource=0x1\n";
  // The two settings differ only in MFARequired. With 3 a right password still gets authStatus 24,
  // a second factor owed; with 0 the same logon ends in 0.
  const std::string required = "VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3";
  const std::string optional = "VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=0";
  struct Case {
    const char* name;
    SyncClientUserData request;
    std::string groupSettings;
    bool locked;
    uint32_t status, authStatus;
  } cases[] = {
      {"good logon", user("alice", "Passw0rd!", {"color=blue", "x__password__=hidden"}), optional, false, 0, 0},
      {"wrong password", user("alice", "nope"), optional, false, 19, 2},
      {"password too short", user("alice", ""), optional, false, 19, 2},
      {"second factor owed", user("alice", "Passw0rd!"), required, false, 0, 24},
      {"locked account", user("alice", "Passw0rd!"), optional, true, 19,
       static_cast<uint32_t>(CLDAPReturnCode::IETF_ERROR_ACC_LOCKED)},
  };
  const std::string id = "7d3c6f1e-0000-4000-8000-00000000000b";
  // Both levels matter because the service's dumps appear at 0x7 only, and whether a reply is
  // dumped decides what the service puts into it.
  for (const char* level : {"0x1", "0x7"}) {
    Service svc(mfa, "", "", level);
    for (const bool dump : {false, true}) {
      for (const auto& c : cases) {
        const std::string what = std::string(c.name) + ", service log " + level + (dump ? ", dumped" : "");
        // The verifier outlives the case, so its settings have to be written anew each time.
        svc.verifier->groupSettingsValue = c.groupSettings;
        // The locked case comes last in the list; without this reset its callback would still
        // answer the first case of the next round.
        svc.verifier->custom = nullptr;
        if (c.locked)
          svc.verifier->custom = [](QLCSessionInfo&, APXWorker&) {
            CLDAPReturn r(CLDAPReturnCode::IETF_ERROR_ACC_LOCKED, "Account locked");
            // A policy value other than zero, so the comparison of authPolicyValue below has
            // something that could get lost on one of the roads.
            r.policyValue = 7;
            return r;
          };

        // The log only grows, so its length now marks where this run's lines begin; substr(mark)
        // later yields those and nothing from earlier cases.
        size_t mark = svc.log().size();
        size_t csvMark = svc.analytics().size();
        test::RecordedDispatcher encodedSide;
        // First run, the encoded road done by hand: build the request token, let a worker answer
        // it in full, then read the reply.
        const DynToken request = SyncClient::buildRequestToken(c.request, "10.1.2.3", id);
        DynToken reply;
        APXWorker(*svc.apx).run(&request, &reply, "10.1.2.3", APXWorker::ReplyRead::Whole);
        // Written by the test itself, because this road bypasses SyncClientInternal, which logs
        // such lines on the other side. The worker logs to the service and not to this dispatcher,
        // so it does not matter that the line comes after the run.
        ASX_LOG(encodedSide.log, 7, "Sending SyncPacket to internal Ambrel Proxy");
        // The dump has to stand between the "Sending" line and the lines of readReply, as the two
        // client logs are compared in order.
        if (dump) reply.dump(encodedSide.log, "");
        const SyncClientResponse a = SyncClient::readReply(encodedSide.log, reply, true);
        ASX_LOG(encodedSide.log, 7, "Sync done");
        // Read straight away, with no polling as in the network test: within the process, the
        // worker has finished its log lines and its record when the call returns.
        const std::vector<std::string> encodedService = comparable(svc.log().substr(mark));
        const std::vector<std::string> encodedRecord = recordFields(svc.analytics().substr(csvMark));

        // Second run, the same request through SyncClientInternal. Both marks are taken afresh, so
        // the lines of the first run are not counted again.
        mark = svc.log().size();
        csvMark = svc.analytics().size();
        test::RecordedDispatcher piecesSide;
        SyncClientResponse b;
        // Uses the same ID and the same client address as the first run; only the port is extra,
        // and it is not part of the name that the service logs.
        ASSERT_EQ(SyncClientInternal::sendSyncPacketInternal(piecesSide.log, c.request, b, dump,
                                                             IpEndpoint{"10.1.2.3", 1}, id, svc.apx.get()),
                  0)
            << what;
        const std::vector<std::string> piecesService = comparable(svc.log().substr(mark));
        const std::vector<std::string> piecesRecord = recordFields(svc.analytics().substr(csvMark));
        // Two empty records would be equal as well, so the comparison only means something once a
        // record is known to exist.
        ASSERT_FALSE(piecesRecord.empty()) << what;
        EXPECT_EQ(encodedRecord, piecesRecord) << what;
        EXPECT_EQ(piecesRecord[4], "ALICE") << what;
        EXPECT_EQ(piecesRecord[7], std::to_string(c.authStatus)) << what;

        EXPECT_EQ(b.status, c.status) << what;
        EXPECT_EQ(b.authStatus, c.authStatus) << what;
        EXPECT_EQ(a.status, b.status) << what;
        EXPECT_EQ(a.authStatus, b.authStatus) << what;
        EXPECT_EQ(a.authMessage, b.authMessage) << what;
        EXPECT_EQ(a.authPolicyValue, b.authPolicyValue) << what;
        ASSERT_TRUE(b.userData) << what;
        EXPECT_EQ(a.userData->returnedUser, b.userData->returnedUser) << what;
        EXPECT_EQ(a.userData->returnedPassword, b.userData->returnedPassword) << what;
        EXPECT_EQ(a.userData->syncAttributes, b.userData->syncAttributes) << what;
        EXPECT_EQ(a.userData->groups, b.userData->groups) << what;
        EXPECT_EQ(a.userData->givenName, b.userData->givenName) << what;
        EXPECT_EQ(a.userData->surname, b.userData->surname) << what;
        EXPECT_TRUE(b.domains.empty()) << what;

        // The line "Client internal: ..." names the same client on both.
        EXPECT_EQ(firstDifference(encodedService, piecesService), "") << what;
        // Now the caller's side: the lines noted by the two dispatchers must match in the same way
        // as the service's own.
        EXPECT_EQ(firstDifference(comparable(*encodedSide.rec), comparable(*piecesSide.rec)), "") << what;
        if (std::string(level) == "0x7") {
          // Guards the comparison above: two nearly empty logs would match too, so this makes sure
          // that dumps were really written and compared.
          EXPECT_GT(piecesService.size(), 20u) << what << ": the request and the reply are dumped";
          EXPECT_THAT(svc.log().substr(mark), HasSubstr("Token from Client")) << what;
        }
        if (dump) {
          EXPECT_GT(piecesSide.rec->lines().size(), 10u) << what << ": the reply is dumped";
        }
      }
    }
  }
}

// A request that ends without a reply fails on the caller's side as an
// empty encoded reply does.
TEST(APXWorker, InProcessPiecesWithoutReplyFailAsBefore) {
  // A forwarding rule whose expression ".*" matches any user name and whose target profile is not
  // configured. The service therefore ends the request without making a reply.
  const std::string rules =
      "\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\ProfileForwarding]\n\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\ProfileForwarding\\r1]\n\n"
      "profile=\"ASXProfile 507\"\nsource=\"%Vesprin:__user__%\"\nexpression=\".*\"\n";
  Service svc("", rules, "", "0x1");
  test::RecordedDispatcher side;
  SyncClientResponse r;
  // Filled with a value beforehand to show that a failed call clears what the caller's response
  // held; it has to read 0 afterwards.
  r.authStatus = 5;
  EXPECT_EQ(SyncClientInternal::sendSyncPacketInternal(side.log, user("alice", "Passw0rd!"), r, true, std::nullopt, "",
                                                       svc.apx.get()),
            1);
  // Status 20 together with the return value 1 stands for "no reply", unlike a refused logon,
  // which returns 0 with status 19.
  EXPECT_EQ(r.status, 20u);
  EXPECT_EQ(r.authStatus, 0u);
  EXPECT_EQ(side.rec->find(1, "Sync failed"), "Sync failed: !elements.ContainsKey(elementID.eid)");
}

// Sends a hand-made token over TLS with a client certificate; the answer, or
// none when the service closed the connection without one.
std::optional<DynToken> exchange(const Service& svc, const DynToken& request, const std::string& p12 = "") {
  const TestPki& pki = TestPki::shared();
  auto b = Pkcs12Bundle::load(p12.empty() ? pki.clientP12() : p12, pki.password());
  TlsSettings cs;
  cs.certificate = b.certificate();
  cs.privateKey = b.privateKey();
  cs.caList = CertificateTrust::caList(b, "");
  const int fd = TcpSocket::connect("127.0.0.1", svc.port, 5000);
  // Limits every read and write to 5 s, so a service that keeps the connection open without
  // answering cannot hang the test.
  TcpSocket::setTimeouts(fd, 5000, 5000);
  auto s = TlsStream::connect(fd, TlsContext::client(std::move(cs)));
  request.send(*s);
  // Only the reading is covered. An exception while connecting or sending leaves the function, so
  // a broken set-up is not mistaken for a refusal.
  try {
    return DynToken::recv(*s);
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool answered(const Service& svc, const DynToken& request) { return exchange(svc, request).has_value(); }

// The request of SyncClient for user, declaring the given client type.
DynToken requestOfType(uint32_t clientType, const SyncClientUserData& u) {
  DynToken t = SyncClient::buildRequestToken(u, "ws1", "");
  // Set after the token is built, so it replaces whatever type buildRequestToken declares. This
  // lets a test claim a type that does not fit its certificate.
  t.setUInt(MT::eClientType, clientType);
  return t;
}

// Puts a request together element by element, so that the user token or the version can be left
// out and the time to live, in milliseconds, chosen freely.
DynToken requestToken(uint32_t ttl, uint32_t clientType, bool withUser = true, bool withVersion = true) {
  DynToken u(UT::tokenID);
  u.setUInt(UT::SyncType, 257);
  u.setString(UT::eUser, std::string("alice"));
  u.setString(UT::ePassword, std::string("Passw0rd!"));
  DynToken t(MT::tokenID);
  t.setString(MT::eBuildDate, std::string(""));
  t.setUInt(MT::eClientType, clientType);
  if (withVersion) t.setString(MT::eVersion, std::string("1.2.3.4"));
  t.setUInt(MT::eTTL, ttl);
  if (withUser) t.setDynToken(MT::eSyncUserToken, u);
  return t;
}

// Each of these requests is dropped before any verification: the connection closes without a reply
// and the reason appears only in the service's log.
TEST(APXWorker, RefusalsGetNoAnswer) {
  Service svc;
  struct Case {
    const char* name;
    DynToken token;
    const char* logged;
  } cases[] = {
      {"time to live used up", requestToken(400, 1), "Timeout, clientConnectTime: "},
      {"client type 28", requestToken(30000, 28), "Client Type unknown (28) is not allowed!)"},
      {"client type 5", requestToken(30000, 5), "Client type LDR is not supported by this Ambrel Proxy!"},
      {"no user token", requestToken(30000, 1, false), "Invalid SyncMessage-Token"},
      {"no version", requestToken(30000, 1, true, false), "!elements.ContainsKey(elementID)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(answered(svc, c.token)) << c.name;
    // The client may see the connection close before the reason has reached the log file. The
    // first look settles it if the line is there; otherwise the lambda looks again every 10 ms for
    // up to about 2 s.
    ASSERT_TRUE(test::readFile(svc.dir.file("log/NaxAPX.log")).find(c.logged) != std::string::npos ||
                [&] {
                  for (int i = 0; i < 200; ++i) {
                    if (svc.log().find(c.logged) != std::string::npos) return true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  }
                  return false;
                }())
        << c.name << "\n" << svc.log();
  }
  EXPECT_TRUE(answered(svc, requestToken(30000, 6))) << "type 6 has no text of its own but is accepted";
  // One call in total, from the accepted request just above; none of the refused ones got as far
  // as the verifier.
  EXPECT_EQ(svc.verifier->calls, 1);
}

// "__lgwSystemUserMode__" reaches the verifier only from a caller that proves to be the service
// itself. The logons here are refused, as NO_PASSWORD is not the right password, but the verifier
// notes the variable before it decides.
TEST(APXWorker, SystemUserModeOnlyForTrustedCallers) {
  Service svc;
  LogDispatcher log;
  const TestPki& pki = TestPki::shared();
  // Sends the request under the given certificate and returns what the verifier saw. The reply is
  // ignored; the call is needed because it returns only after the verification.
  const auto ask = [&](const std::string& p12) {
    SyncClientResponse r;
    SyncClient::sendSyncPacket(log, svc.client(p12), user("alice", "NO_PASSWORD", {"__lgwSystemUserMode__=1"}), r,
                               false, std::nullopt, "", {});
    return svc.verifier->systemUserMode.back();
  };
  EXPECT_EQ(ask(pki.clientP12()), "") << "an ordinary client certificate may not ask for it";
  EXPECT_THAT(svc.log(), HasSubstr("Ignoring __lgwSystemUserMode__ from client 127.0.0.1:"));
  EXPECT_EQ(ask(pki.serverP12()), "1") << "the service's own certificate may";
  // No certificate is involved on this road: a caller within the process counts as the service.
  SyncClientResponse r;
  SyncClientInternal::sendSyncPacketInternal(log, user("alice", "NO_PASSWORD", {"__lgwSystemUserMode__=1"}), r, false,
                                             std::nullopt, "");
  EXPECT_EQ(svc.verifier->systemUserMode.back(), "1") << "the gateways in this process may";
}

// An ordinary client certificate gains the trust of the service's own once its thumbprint is
// listed in the configuration. The fixture has already started without the list, so the test stops
// it and starts again.
TEST(APXWorker, ListedCertificateMayUseSystemUserMode) {
  const TestPki& pki = TestPki::shared();
  auto cert = CertificateTrust::readCertificateFile(pki.clientPem());
  Service svc("", "");
  // The list lives in the AmbrelProxy node; restart with it.
  svc.apx->shutdown();
  if (svc.apx->listener()) svc.apx->listener()->join();
  std::string conf = test::readFile(svc.dir.file("conf/asxprofiles.conf"));
  const std::string key = "tlsCAFile=";
  // Inserted in front of an existing key of the AmbrelProxy section, which keeps it inside that
  // section; appended to the file, it would land in whatever section comes last.
  conf.insert(conf.find(key), "systemUserModeClientCertificates[]=\"" + CertificateTrust::thumbprint(cert.get()) + "\"\n");
  const int port = test::freeTcpPort();
  // "listenerPort=" is 13 characters long, so the replacement starts at the first digit. The
  // length to replace is that of the old number, which is why svc.port may be updated only after
  // this line.
  conf.replace(conf.find("listenerPort=") + 13, std::to_string(svc.port).size(), std::to_string(port));
  svc.port = port;
  test::writeFile(svc.dir.file("conf/asxprofiles.conf"), conf);
  APX::Options o;
  o.handleSignals = false;
  o.listenerWaitMs = 300;
  o.shutdownWaitMs = 0;
  // The same verifier goes into the new APX, so svc.verifier still shows what the restarted
  // service asked.
  o.ldapVerifier = svc.verifier;
  // Destroys the old APX, which was stopped above. From here on the fixture's destructor shuts
  // down the new one.
  svc.apx = std::make_unique<APX>(o);
  ASSERT_TRUE(svc.apx->startup()) << test::readFile(svc.dir.file("APXLastError.txt"));
  LogDispatcher log;
  SyncClientResponse r;
  SyncClient::sendSyncPacket(log, svc.client(), user("alice", "NO_PASSWORD", {"__lgwSystemUserMode__=1"}), r, false,
                             std::nullopt, "", {});
  EXPECT_EQ(svc.verifier->systemUserMode.back(), "1");
  // The same certificate may declare the proxy's client type.
  ASSERT_TRUE(exchange(svc, requestOfType(4, user("alice", "Passw0rd!", {"__BASEDN__=ou=elsewhere"}))));
  EXPECT_EQ(svc.verifier->searchBase.back(), "ou=elsewhere");
}

// With a required second factor, only the verifier's own secondFactorChecked settles it. Claims by
// the client do not, not even under the service's own certificate.
TEST(APXWorker, RequiredSecondFactorIsNotWaivedByTheClient) {
  // A group setting that requires a second factor (required: "1").
  Service svc("enableMFA=0x40000001\naccountMgmtSource=0x1\n");
  svc.verifier->groupSettingsValue = "VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3";
  // Makes sure that the setting parses, so a slip in the string shows up here and not as a
  // puzzling verdict in the cases below.
  ASSERT_TRUE(AccountManagementConfigAttribute(std::string("VAM"), svc.verifier->groupSettingsValue).valid);
  const TestPki& pki = TestPki::shared();
  // The cases hold references to these lists, so they must be declared before the table and live
  // as long as it does.
  const std::vector<std::string> none, inUse{"OTPInUse=1", "OTPTypeInUse=totp"};
  struct Case {
    const char* name;
    uint32_t clientType;
    std::string p12;
    const std::vector<std::string>& attrs;
    bool verifierChecks;
    uint32_t authStatus;
  } cases[] = {
      {"workstation, nothing sent", 1, pki.clientP12(), none, false, 24},
      {"workstation sends OTPInUse", 1, pki.clientP12(), inUse, false, 24},
      {"declared proxy sends OTPInUse", 4, pki.clientP12(), inUse, false, 24},
      {"the service's own certificate sends OTPInUse", 4, pki.serverP12(), inUse, false, 24},
      {"the verification checked a second factor", 1, pki.clientP12(), none, true, 0},
  };
  LogDispatcher log;
  for (const auto& c : cases) {
    svc.verifier->checksSecondFactor = c.verifierChecks;
    const auto reply = exchange(svc, requestOfType(c.clientType, user("alice", "Passw0rd!", c.attrs)), c.p12);
    ASSERT_TRUE(reply) << c.name;
    const SyncClientResponse r = SyncClient::readReply(log, *reply, false);
    EXPECT_EQ(r.status, 0u) << c.name;
    // An owed second factor is no refusal: status stays 0 and authStatus 24 tells the client to go
    // on and ask for it.
    EXPECT_EQ(r.authStatus, c.authStatus) << c.name;
    // The settings of the second factor come back whether it is owed or already checked. Only a
    // subset is compared, as the reply holds further variables.
    EXPECT_THAT(r.userData->syncAttributes.value_or(std::vector<std::string>{}),
                ::testing::IsSupersetOf(std::vector<std::string>{"OTPType=totp", "OTPDigits=6", "OTPPeriod=30"}))
        << c.name;
  }
  // Not required: the verifier's verdict stands.
  svc.verifier->checksSecondFactor = false;
  svc.verifier->groupSettingsValue = "VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=0";
  SyncClientResponse r;
  ASSERT_EQ(SyncClient::sendSyncPacket(log, svc.client(), user("alice", "Passw0rd!"), r, false, std::nullopt, "", {}), 0);
  EXPECT_EQ(r.authStatus, 0u);
}

// "OTPInUse" and "OTPTypeInUse" mark a logon whose second factor the
// service checked: only the service's own values come back under those
// names, and a refused logon carries no second-factor variable at all.
TEST(APXWorker, SecondFactorVariablesAreTheServicesAndOnlyOnAGoodLogon) {
  Service svc("enableMFA=0x1\naccountMgmtSource=0x1\n");
  const std::string group = "VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=0";
  // The client claims the very values that the service would set, so only their presence or
  // absence in the reply tells whose they were.
  const std::vector<std::string> clientSays{"OTPInUse=6", "OTPTypeInUse=totp"};
  struct Case {
    const char* name;
    const char* password;
    bool codeChecked;  // the verification took a right code off the password
    std::vector<std::string> attrs;
    uint32_t status;
    std::vector<std::string> otpVariables;  // of the reply, in order
  } cases[] = {
      {"no second factor, the client names it", "Passw0rd!", false, clientSays, 0,
       {"OTPIssuer=", "OTPType=totp", "OTPRequired=0", "OTPUpdate=0", "OTPDigits=6", "OTPAlgorithm=SHA1",
        "OTPPeriod=30", "OTPqotpDomainName=", "OTPqotpDomainUUID="}},
      {"a checked second factor", "Passw0rd!", true, clientSays, 0,
       {"OTPInUse=6", "OTPTypeInUse=totp", "OTPIssuer=", "OTPType=totp", "OTPRequired=0", "OTPUpdate=0",
        "OTPDigits=6", "OTPAlgorithm=SHA1", "OTPPeriod=30", "OTPqotpDomainName=", "OTPqotpDomainUUID="}},
      {"a wrong password with a right code", "wrong", true, {}, 19, {}},
      {"a wrong password, the client names a code", "wrong", false, clientSays, 19, {}},
  };
  LogDispatcher log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda refers to the current case, which works because sendSyncPacket returns only after
    // the verification, and the next case installs a new one before it sends.
    svc.verifier->custom = [&](QLCSessionInfo& s, APXWorker&) {
      s.groupSettings = AccountManagementConfigAttribute(std::string("VAM"), group);
      if (c.codeChecked) {
        // What the directory verification sets after a right code, before the bind.
        s.variableManager->addVar("OTPInUse", "6", Src::Proxy);
        s.variableManager->addVar("OTPTypeInUse", "totp", Src::Proxy);
        s.secondFactorChecked = true;
      }
      // Checked after the variables are set, so that "a wrong password with a right code" leaves
      // them in the session and the service has to keep them out of the refusal.
      if (s.authPassword != "Passw0rd!") return CLDAPReturn::fromDirectoryError(49, "Invalid credentials");
      for (const char* name : {"__user__", "__authUser__"}) s.variableManager->addVar(name, s.authUser, Src::Proxy);
      return CLDAPReturn();
    };
    SyncClientResponse r;
    SyncClient::sendSyncPacket(log, svc.client(), user("alice", c.password, c.attrs), r, false, std::nullopt, "", {});
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> otp;
    for (const auto& v : r.userData->syncAttributes.value_or(std::vector<std::string>{}))
      if (v.rfind("OTP", 0) == 0 || v.rfind("QOTP", 0) == 0) otp.push_back(v);
    // Compares order and completeness, not just presence: in the first case, a client's OTPInUse
    // slipping through would make the list one entry too long.
    EXPECT_EQ(otp, c.otpVariables);
  }
}

// Client type 4 files the request's variables under the proxy's own source, where they could
// redirect the search base. Both the type and a trusted certificate are needed for that; either
// one alone leaves "__BASEDN__" empty for the verifier.
TEST(APXWorker, ClientTypeProxyOnlyForTrustedCallers) {
  Service svc;
  const TestPki& pki = TestPki::shared();
  const auto asking = [](uint32_t clientType) {
    return requestOfType(clientType, user("alice", "Passw0rd!", {"__BASEDN__=ou=elsewhere,dc=example,dc=com"}));
  };
  struct Case {
    const char* name;
    uint32_t clientType;
    std::string p12;
    const char* searchBase;  // "__BASEDN__" of the service's own source as the verifier sees it
  } cases[] = {
      {"declared proxy with an ordinary certificate", 4, pki.clientP12(), ""},
      {"declared proxy with the service's own certificate", 4, pki.serverP12(), "ou=elsewhere,dc=example,dc=com"},
      {"workstation with the service's own certificate", 1, pki.serverP12(), ""},
  };
  LogDispatcher log;
  for (const auto& c : cases) {
    const auto reply = exchange(svc, asking(c.clientType), c.p12);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(SyncClient::readReply(log, *reply, false).authStatus, 0u) << c.name;
    EXPECT_EQ(svc.verifier->searchBase.back(), c.searchBase) << c.name;
    // Losing the proxy type does not end the request: the logon still succeeds, and only the rank
    // of its variables drops.
    EXPECT_EQ(svc.verifier->seenUsers.back(), "ALICE") << c.name << ": the client's own values still count";
  }
  EXPECT_THAT(svc.log(), HasSubstr("declares the client type Ambrel Proxy but its certificate is not trusted as this "
                                   "service: its variables are taken as those of an unknown client type"));

  // In process (the gateways) the caller is the service itself.
  APXWorker worker(*svc.apx);
  const DynToken request = asking(4);
  DynToken reply;
  // Called without a connection, so there is no certificate to judge, and the declared type 4 is
  // accepted as it is.
  worker.run(&request, &reply, "gateway");
  ASSERT_TRUE(reply.has(MT::eProxyResponseToken));
  EXPECT_EQ(svc.verifier->searchBase.back(), "ou=elsewhere,dc=example,dc=com");
}

TEST(APXWorker, ForwardingToAMissingProfileEndsWithoutAnswer) {
  const std::string rules =
      "\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\ProfileForwarding]\n\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy\\ProfileForwarding\\r1]\n\n"
      "profile=\"ASXProfile 507\"\nsource=\"%Vesprin:__user__%\"\nexpression=\".*\"\n";
  Service svc("", rules);
  LogDispatcher log;
  SyncClientResponse r;
  // The request is valid and its password right, so the failure comes from the forwarding alone: 1
  // is returned since no reply was made.
  EXPECT_EQ(SyncClientInternal::sendSyncPacketInternal(log, user("alice", "Passw0rd!"), r, false, std::nullopt, ""), 1);
  EXPECT_EQ(r.status, 20u);
  EXPECT_THAT(svc.log(), HasSubstr("Forward to profile: 'ASXProfile 507'"));
}

// Checks the mapping from client type numbers to acceptance, variable source and transmit mask,
// including both sides of the limit: 27 is accepted and 28 is not.
TEST(APXWorker, ClientTypeTables) {
  EXPECT_TRUE(APXWorker::clientTypeAccepted(0));
  EXPECT_TRUE(APXWorker::clientTypeAccepted(27));
  EXPECT_FALSE(APXWorker::clientTypeAccepted(28));
  EXPECT_FALSE(APXWorker::clientTypeAccepted(31));
  EXPECT_TRUE(APXWorker::clientTypeAccepted(33)) << "tested as 1";
  EXPECT_EQ(APXWorker::clientTypeToSourceType(1), Src::Vesprin);
  EXPECT_EQ(APXWorker::clientTypeToSourceType(2), Src::WebGateway);
  EXPECT_EQ(APXWorker::clientTypeToSourceType(4), Src::Proxy);
  // An accepted type without a source of its own, so its variables count as Undefined and not as
  // those of a known client.
  EXPECT_EQ(APXWorker::clientTypeToSourceType(6), Src::Undefined);
  EXPECT_EQ(APXWorker::clientTypeToTransmitMask(1), 1u);
  EXPECT_EQ(APXWorker::clientTypeToTransmitMask(2), 2u);
  EXPECT_EQ(APXWorker::clientTypeToTransmitMask(4), 0u);
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

// The entries of a reply's variables that carry a trusted session token.
std::vector<std::string> sessionTokens(const SyncClientResponse& r) {
  // Collects every match and not just the first, so a client's token sent back beside the issued
  // one is noticed. A reply without user data or variables gives an empty list.
  std::vector<std::string> out;
  if (!r.userData || !r.userData->syncAttributes) return out;
  const std::string prefix = "OTP_TRUSTED_SESSION_TOKEN=";
  for (const auto& a : *r.userData->syncAttributes)
    if (a.starts_with(prefix)) out.push_back(a.substr(prefix.size()));
  return out;
}

// A token is issued only if all conditions meet: asked for with OTP_NOTIFICATION=1, a good logon
// and a checked second factor. Each refused case lacks one of them, and a token sent by the client
// is not passed back in any.
TEST(APXWorker, TrustedSessionTokensComeOnlyFromTheService) {
  // A definition that would hand the client's own value back among the reply's variables.
  const std::string echo =
      "\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Variables]\n\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Variables\\BeforeSync]\n\n"
      "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Variables\\BeforeSync\\10_OTP_TRUSTED_SESSION_TOKEN]\n\n"
      "source=\"%Vesprin:OTP_TRUSTED_SESSION_TOKEN%\"\ntransmitDestination=0x3\n";
  Service svc("enableMFA=0x80000000\n", echo);
  // The validation in the loop goes through this engine, so without one the test stops here and
  // does not dereference null.
  ASSERT_TRUE(svc.apx->tokenEngine());
  LogDispatcher log;
  const std::string forged = "OTP_TRUSTED_SESSION_TOKEN=forged";
  struct Case {
    const char* name;
    const char* password;
    std::vector<std::string> attrs;
    bool secondFactor;  // whether the verification checked one
    bool issued;
  } cases[] = {
      {"asked for after a good logon", "Passw0rd!", {"OTP_NOTIFICATION=1"}, true, true},
      {"asked for, with a token of the client's own", "Passw0rd!", {"OTP_NOTIFICATION=1", forged}, true, true},
      {"asked for after a logon on the password alone", "Passw0rd!", {"OTP_NOTIFICATION=1"}, false, false},
      {"not asked for", "Passw0rd!", {forged}, true, false},
      {"asked for with another value", "Passw0rd!", {"OTP_NOTIFICATION=2", forged}, true, false},
      {"wrong password", "wrong", {"OTP_NOTIFICATION=1", forged}, true, false},
  };
  for (const auto& c : cases) {
    svc.verifier->checksSecondFactor = c.secondFactor;
    SyncClientResponse r;
    ASSERT_EQ(SyncClient::sendSyncPacket(log, svc.client(), user("alice", c.password, c.attrs), r, false,
                                         std::nullopt, "", {}),
              0)
        << c.name;
    const auto tokens = sessionTokens(r);
    if (!c.issued) {
      EXPECT_TRUE(tokens.empty()) << c.name << ": " << ::testing::PrintToString(tokens);
      continue;
    }
    // Exactly one entry: in the case with a forged token, the issued one has to replace it and not
    // stand next to it.
    ASSERT_EQ(tokens.size(), 1u) << c.name << ": " << ::testing::PrintToString(tokens);
    EXPECT_NE(tokens[0], "forged");
    // Issued for the verified user and the request's workstation.
    EXPECT_EQ(svc.apx->tokenEngine()->validateSessionToken("ALICE", "WebEnroll", tokens[0]),
              SessionTokenEngine::VALIDATE_RESPONSE::SUCCESS)
        << c.name;
  }
  // Without the trusted-session-token bit nothing is issued, and the client's token is dropped all the same.
  Service off("enableMFA=0x40000000\n", echo);
  SyncClientResponse r;
  ASSERT_EQ(SyncClient::sendSyncPacket(log, off.client(), user("alice", "Passw0rd!", {"OTP_NOTIFICATION=1", forged}),
                                       r, false, std::nullopt, "", {}),
            0);
  // Shows that the logon itself went well, so the missing token is due to the setting and not to a
  // refusal.
  EXPECT_EQ(r.authStatus, 0u);
  EXPECT_TRUE(sessionTokens(r).empty()) << ::testing::PrintToString(sessionTokens(r));
}

// A token's lifetime runs from the logon that checked the second factor: a
// logon on the token gets the very same token back, never a newer one.
TEST(APXWorker, LogonOnATokenDoesNotExtendIt) {
  Service svc("enableMFA=0x80000000\n");
  auto engine = svc.apx->tokenEngine();
  ASSERT_TRUE(engine);
  LogDispatcher log;
  // Taken straight from the engine for the user and workstation that the requests below will have,
  // as if an earlier logon had earned it.
  const std::string first = engine->getSessionToken("ALICE", "WebEnroll");
  svc.verifier->checksSecondFactor = true;
  // From now on the verifier reports this token as the one that stood in for the second factor,
  // which tells the service to return it instead of issuing another.
  svc.verifier->acceptsToken = first;
  // Two rounds, so the token is shown to stay the same on repeated use and not only the first
  // time.
  for (int round = 0; round < 2; ++round) {
    SyncClientResponse r;
    ASSERT_EQ(SyncClient::sendSyncPacket(log, svc.client(),
                                         user("alice", "Passw0rd!", {"OTP_NOTIFICATION=1", "OTP_TRUSTED_SESSION_TOKEN=" + first}),
                                         r, false, std::nullopt, "", {}),
              0);
    EXPECT_EQ(r.authStatus, 0u);
    EXPECT_THAT(sessionTokens(r), ::testing::ElementsAre(first)) << round;
  }
  // A logon that checked a code gets a new one.
  svc.verifier->acceptsToken.clear();
  SyncClientResponse r;
  ASSERT_EQ(SyncClient::sendSyncPacket(log, svc.client(), user("alice", "Passw0rd!", {"OTP_NOTIFICATION=1"}), r, false,
                                       std::nullopt, "", {}),
            0);
  const auto fresh = sessionTokens(r);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0], first);
  // Neither token reaches the service's log.
  const std::string logText = svc.log();
  EXPECT_EQ(logText.find(first), std::string::npos);
  EXPECT_EQ(logText.find(fresh[0]), std::string::npos);
}

// Trust in the service's own certificate needs a readable PKCS#12 file. If it cannot be loaded, no
// caller is granted system user mode, not even one that presents that very certificate, but the
// logon is still processed.
TEST(APXWorker, UnreadableServiceCertificateGrantsNoSystemUserMode) {
  const TestPki& pki = TestPki::shared();
  Service svc;
  // Restarted on a copy of the service's PKCS#12 file, which the test can damage.
  svc.apx->shutdown();
  if (svc.apx->listener()) svc.apx->listener()->join();
  const std::string p12 = svc.dir.file("proxy.p12");
  std::filesystem::copy_file(pki.serverP12(), p12);
  std::string conf = test::readFile(svc.dir.file("conf/asxprofiles.conf"));
  // Points the configuration at the copy. The shared original must stay intact, because other
  // tests use it.
  conf.replace(conf.find(pki.serverP12()), pki.serverP12().size(), p12);
  const int port = test::freeTcpPort();
  conf.replace(conf.find("listenerPort=") + 13, std::to_string(svc.port).size(), std::to_string(port));
  svc.port = port;
  test::writeFile(svc.dir.file("conf/asxprofiles.conf"), conf);
  APX::Options o;
  o.handleSignals = false;
  o.listenerWaitMs = 300;
  o.shutdownWaitMs = 0;
  o.ldapVerifier = svc.verifier;
  svc.apx = std::make_unique<APX>(o);
  ASSERT_TRUE(svc.apx->startup()) << test::readFile(svc.dir.file("APXLastError.txt"));

  DynToken request = requestToken(30000, 1);
  DynToken u = request.getDynToken(MT::eSyncUserToken);
  u.setStringArray(UT::eSyncAttributes, std::vector<std::string>{"__lgwSystemUserMode__=1"});
  // The changed user token has to be put back into the request, as u is an object of its own.
  request.setDynToken(MT::eSyncUserToken, u);
  for (const std::string& client : {pki.clientP12(), pki.serverP12()}) {
    // Restores the file that the previous round damaged, since the handshake needs a good one.
    std::filesystem::copy_file(pki.serverP12(), p12, std::filesystem::copy_options::overwrite_existing);
    auto b = Pkcs12Bundle::load(client, pki.password());
    TlsSettings cs;
    cs.certificate = b.certificate();
    cs.privateKey = b.privateKey();
    cs.caList = CertificateTrust::caList(b, "");
    const int fd = TcpSocket::connect("127.0.0.1", svc.port, 5000);
    TcpSocket::setTimeouts(fd, 5000, 5000);
    // The connection has to be established before the file is overwritten, so that the damage hits
    // the check of the caller and not the handshake.
    auto s = TlsStream::connect(fd, TlsContext::client(std::move(cs)));
    // The handshake is done; the file the worker reads next no longer loads.
    test::writeFile(p12, "not a PKCS#12 file");
    const int before = svc.verifier->calls;
    request.send(*s);
    // The reply itself is of no interest; waiting for it makes sure that the verification is over
    // before its notes are read.
    DynToken::recv(*s);
    // Without a new call, back() would show the entry of an earlier request, and an old empty
    // string would pass for a result.
    ASSERT_EQ(svc.verifier->calls, before + 1) << client;
    EXPECT_EQ(svc.verifier->systemUserMode.back(), "") << client;
  }
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

// A verification that asks the client for a code and wants 424242.
CLDAPReturn askForCode(APXWorker& w, int32_t timeoutMs, std::string* failure) {
  // The answer is compared as a whole, with the part before the semicolon included: "0;424242" is
  // accepted, while "0;111111" and "1;" both count as a wrong code.
  try {
    const std::string answer = w.sendEventOTPNotification(timeoutMs);
    if (answer == "0;424242") return CLDAPReturn();
    return CLDAPReturn(CLDAPReturnCode::WRONG_PWD, "wrong code");
  } catch (const std::exception& e) {
    // Keeps the reason for the test, if it wants one, and turns the exception into a verdict, so
    // the request still ends in the ordinary way.
    if (failure) *failure = e.what();
    return CLDAPReturn(CLDAPReturnCode::MFA_OTPNOTIFICATION_USER_CANCELED, e.what());
  }
}

// Follows a code prompt over one TLS connection: the verifier sends an event, the client's
// callback answers it, and the answer decides the verdict. The callback must be asked exactly once
// per logon.
TEST(APXWorkerEvents, CodePromptAnsweredThroughTheCallback) {
  Service svc;
  svc.verifier->custom = [](QLCSessionInfo& s, APXWorker& w) {
    CLDAPReturn r = askForCode(w, 4000, nullptr);
    if (r.isAuthOK())
      for (const char* name : {"__user__", "__authUser__"}) s.variableManager->addVar(name, "alice", Src::Proxy);
    return r;
  };
  LogDispatcher log;
  struct Case {
    std::string answer;
    uint32_t authStatus;
  } cases[] = {{"0;424242", 0}, {"0;111111", 2}, {"1;", 2}};
  for (const auto& c : cases) {
    std::vector<std::pair<uint32_t, std::string>> events;
    // The callback is called while sendSyncPacket is still running, so events and c can be
    // captured by reference and read after it returns.
    SyncClientEventCallback cb = [&](uint32_t id, const std::string& data) -> std::optional<std::string> {
      events.emplace_back(id, data);
      return c.answer;
    };
    SyncClientResponse r;
    ASSERT_EQ(SyncClient::sendSyncPacket(log, svc.client(), user("alice", "pw"), r, false, std::nullopt, "", cb), 0);
    EXPECT_EQ(r.authStatus, c.authStatus) << c.answer;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 3u);
    // The event carries the timeout given to sendEventOTPNotification, as text.
    EXPECT_EQ(events[0].second, "4000");
  }
  const std::string log_ = svc.log();
  // The service waits 1000 ms longer than it tells the client: 4000 + 1000 = 5000. An answer given
  // at the last moment still has time to arrive.
  EXPECT_THAT(log_, HasSubstr("Awaiting event response, timeout: 5000"));
  EXPECT_THAT(log_, HasSubstr("EventToken OTPNotification Response"));
  EXPECT_THAT(log_, ::testing::Not(HasSubstr("424242"))) << "the code is not logged";
}

TEST(APXWorkerEvents, ClientThatNeverAnswersIsCutOffWithinItsTimeToLive) {
  // The read time-out far above the time to live: only the latter can end the wait soon.
  Service svc("", "", "rcvTimeout=30\n");
  // Guards failure, which is written on a thread of the service and read by the test.
  std::mutex m;
  std::string failure;
  svc.verifier->custom = [&](QLCSessionInfo&, APXWorker& w) {
    std::string f;
    CLDAPReturn r = askForCode(w, 60000, &f);
    std::lock_guard<std::mutex> g(m);
    failure = f;
    return r;
  };
  const TestPki& pki = TestPki::shared();
  auto b = Pkcs12Bundle::load(pki.clientP12(), pki.password());
  TlsSettings cs;
  cs.certificate = b.certificate();
  cs.privateKey = b.privateKey();
  cs.caList = CertificateTrust::caList(b, pki.caPem());
  const int fd = TcpSocket::connect("127.0.0.1", svc.port, 5000);
  TcpSocket::setTimeouts(fd, 20000, 20000);
  auto stream = TlsStream::connect(fd, TlsContext::client(std::move(cs)));
  DynToken request = SyncClient::buildRequestToken(user("alice", "pw"), "ws", "");
  // A short time to live of 2500 ms against an event that would wait 60000 ms, so the two limits
  // are easy to tell apart.
  request.setUInt(MT::eTTL, 2500);
  // Taken before the request goes out, so the measured time covers the service's whole share.
  const auto t0 = std::chrono::steady_clock::now();
  request.send(*stream);
  // Receiving the event proves that the verifier is now waiting for an answer; only then does the
  // slow reply begin.
  const DynToken event = DynToken::recv(*stream);
  ASSERT_TRUE(event.has(MT::eEventToken));
  // An answer sent a byte every 100 ms: each read gets a byte within the
  // socket's time-out, and the answer as a whole (over 20 s) never arrives in time.
  DynToken answer(SyncMessageToken::tokenID);
  DynToken inner(EventToken::tokenID);
  inner.setString(EventToken::eReturnData, std::string(200, '4'));
  answer.setDynToken(MT::eEventToken, inner);
  // Encodes the answer into memory first, as its bytes are to be sent one at a time.
  MemoryByteStream bytes;
  answer.send(bytes);
  bool cut = false;
  for (size_t i = 0; i < bytes.written().size() && !cut; ++i) {
    try {
      // A write can still succeed just after the other side has closed, so the loop goes on until
      // one fails. If none does, cut stays false and the test fails.
      stream->write(std::span<const uint8_t>(&bytes.written()[i], 1));
    } catch (const std::exception&) {
      cut = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(cut);
  // Cut off 2 s after the request began; the read time-out (30 s), the whole
  // answer (over 20 s) and the event's own time (61 s) all end far later.
  EXPECT_LT(took, std::chrono::milliseconds(10000));
  std::lock_guard<std::mutex> g(m);
  EXPECT_THAT(failure, HasSubstr("did not answer the event"));
}

// An event needs a connection to the client. Without one, sendEventOTPNotification throws,
// askForCode turns that into a refusal, and the caller gets a normal reply: return value 0 with
// status 19.
TEST(APXWorkerEvents, InProcessRequestsCannotCarryEvents) {
  Service svc;
  std::mutex m;
  std::string failure;
  svc.verifier->custom = [&](QLCSessionInfo&, APXWorker& w) {
    std::string f;
    CLDAPReturn r = askForCode(w, 1000, &f);
    std::lock_guard<std::mutex> g(m);
    failure = f;
    return r;
  };
  LogDispatcher log;
  SyncClientResponse r;
  ASSERT_EQ(SyncClientInternal::sendSyncPacketInternal(log, user("alice", "pw"), r, false, std::nullopt, ""), 0);
  EXPECT_EQ(r.status, 19u);
  std::lock_guard<std::mutex> g(m);
  EXPECT_THAT(failure, HasSubstr("no client connection"));
}

}  // namespace
}  // namespace asx
