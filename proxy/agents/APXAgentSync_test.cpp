/*
 * Runs whole logons in process against a real APX built from generated configuration, with a fake
 * directory verifier and local test agents, and checks which domains get the account and what the
 * reply says. Service writes the configuration, starts the proxy and turns each logon into one
 * synchronous APXWorker run, so replies, agent messages and logs can be inspected as soon as it
 * returns. GroupVerifier decides who passes and which group the user has, and that group drives
 * the policy outcome of each domain. Tests change the verifier's fields between logons, while the
 * two policy tests and the rotation test call the static functions directly. The later tests
 * replace the password by a certificate and a signed challenge, built here with OpenSSL.
 */
#include "proxy/agents/APXAgentSync.h"
#include "common/store/AccountManagementConfigAttribute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "common/tls/OpenSslPtr.h"
#include "common/token/DynTokenTables.h"
#include "common/token/SyncClient.h"
#include "proxy/service/APX.h"
#include "proxy/agents/APXAGXComm.h"
#include "proxy/request/APXCertHelper.h"
#include "proxy/request/APXWorker.h"
#include "proxy/variables/ASXVariables.h"
#include "proxy/request/QLCSessionInfo.h"
#include "proxy/request/Verifier.h"
#include "tests/support/ConfigText.h"
#include "tests/support/SilentListener.h"
#include "tests/support/TestAgent.h"
#include "tests/support/TestPki.h"

namespace asx {
namespace {

using test::TestAgent;
using test::TestPki;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using MT = SyncMessageToken;
using UT = SyncUserToken;
using PT = ProxyResponseToken;
using DT = DomainResponseToken;
using Src = ASXVariable::SourceType;
using Clock = std::chrono::steady_clock;

// The cases pin down splitting, case and the star. "Admins, Staff" splits into "Admins" and "
// Staff"; the blank stays, so "Staff" does not match. "Staffers" has no star and is compared
// whole, so sharing a beginning is not enough. "Sta*" needs only "Sta" at the start, and "*" has
// an empty beginning that fits every group. An empty pattern list matches nothing.
TEST(APXAgentSync, PolicyMatch) {
  struct Case {
    const char* patterns;
    const char* group;
    bool match;
  } cases[] = {
      {"*", "Staff", true},         {"staff", "Staff", true},       {"Sta*", "Staff", true},
      {"Admins,Staff", "Staff", true}, {"Admins;Staff", "Staff", true}, {"Admins, Staff", "Staff", false},
      {"", "Staff", false},         {"Staffers", "Staff", false},   {"Admins", "Staff", false},
  };
  // The pattern string is printed on failure because a loop gives no other hint of which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(APXAgentSync::checkPolicyMatch(c.patterns, c.group), c.match) << c.patterns;
}

// Deny is decided over all groups before allow counts: Staff and Admins with allow "*" and deny
// "Admins" is refused, although Staff alone would be admitted. One admitted group is enough
// otherwise. With no groups the marker group stands in, so allow "*" admits, allow "Staff" refuses
// and deny "*" refuses.
TEST(APXAgentSync, PolicyAllowsSync) {
  using G = std::vector<std::string>;
  struct Case {
    G groups;
    const char* allow;
    const char* deny;
    bool sync;
  } cases[] = {
      {{"Staff"}, "*", "", true},
      {{"Staff"}, "*", "staff", false},
      {{"Staff"}, "*", "Sta*", false},
      {{"Staff", "Admins"}, "Admins", "", true},
      {{"Staff"}, "Admins", "", false},
      {{"Staff", "Admins"}, "*", "Admins", false},
      {{}, "*", "", true},
      {{}, "Staff", "", false},
      {{}, "*", "*", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(APXAgentSync::checkIfPolicyAllowsSync(c.groups, c.allow, c.deny), c.sync) << c.allow << "/" << c.deny;
}

// The index moves on before it is used, so two agents are picked as 1, 0, 1, 0 and a domain
// without agents gives -1. EveryAllowedDomainReachesAnAgent depends on this start: its unreachable
// agent is listed second so that it is tried first.
TEST(APXAgentSync, AgentRotationStartsWithTheSecond) {
  APXConfigSyncDomain none("none");
  EXPECT_EQ(APXAGXComm::getNextAgentToUse(none), -1);
  APXConfigSyncDomain two("two");
  two.agents = {std::make_shared<APXConfigSyncAgent>("a"), std::make_shared<APXConfigSyncAgent>("b")};
  std::vector<int32_t> picks;
  for (int i = 0; i < 4; ++i) picks.push_back(APXAGXComm::getNextAgentToUse(two));
  EXPECT_EQ(picks, (std::vector<int32_t>{1, 0, 1, 0}));
}

// The directory stand-in: alice/Passw0rd! in the group Staff; a smart-card
// logon of "Jane Doe".
struct GroupVerifier : Verifier {
  // Held for the whole of verify, covering both the recording and the reads of the settings below.
  // The tests touch these fields without it, between logons, when no verification is running.
  std::mutex m;
  // This and the next two vectors grow by one entry per verify call, refused logons included, so
  // equal indexes belong to the same call and back() is the latest one.
  std::vector<std::string> users;
  std::vector<uint32_t> actions;
  std::vector<std::vector<std::string>> attributeRequests;
  std::vector<std::string> userEntry;  // more "name=value" attributes of the user entry
  std::string groupSettingsValue;  // the group's amca, "" for none
  // Copied into the session on a successful logon only. While it is false, a group setting that
  // demands a second factor leaves that factor owed.
  bool checksSecondFactor = false;
  CLDAPReturn verify(const APXConfig&, QLCSessionInfo& s, APXWorker&) override {
    std::lock_guard<std::mutex> g(m);
    users.push_back(s.authUser);
    actions.push_back(s.ldapAction);
    attributeRequests.push_back(s.userAttributesRequest);
    const bool card = (s.ldapAction & LDAP_ACTION::SMARTCARD_LOGON) && s.authUser == "Jane Doe";
    // The requests send "alice", but the name reaches the verifier in upper case, hence "ALICE". A
    // card logon needs both the action bit and the mapped name, and its password is not looked at.
    // Code 49 is the LDAP result for invalid credentials.
    if (!card && !(s.authUser == "ALICE" && s.authPassword == "Passw0rd!"))
      return CLDAPReturn::fromDirectoryError(49, "Invalid credentials");
    for (const char* name : {"__user__", "__authUser__"}) s.variableManager->addVar(name, s.authUser, Src::Proxy);
    s.variableManager->addVar("__password__", s.authPassword, Src::Proxy);
    s.variableManager->addVar("__authPassword__", s.authPassword, Src::Proxy);
    // Staff is the only group the user ever has. It is what admits domains open to everyone and
    // refuses one that allows only "Admins".
    std::vector<std::string> entry{"__GROUP__=Staff"};
    entry.insert(entry.end(), userEntry.begin(), userEntry.end());
    s.variableManager->setLDAPUserAttributeResponse(entry);
    // With an empty value the session's settings stay as they were, so tests without a second
    // factor need no setup.
    if (!groupSettingsValue.empty()) s.groupSettings = AccountManagementConfigAttribute(std::string("VAM"), groupSettingsValue);
    s.secondFactorChecked = checksSecondFactor;
    return CLDAPReturn();
  }
};

struct Domain {
  std::string name;
  std::vector<std::pair<std::string, int>> agents;  // host, port
  std::string extra;                                // more keys of the domain node
};

// Member order matters: root takes its path from dir, and destruction runs backwards, so the APX
// object goes before the verifier, the environment variable and the directory it was started with.
struct Service {
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  // Shared with the APX options, so a test can change the entry, the group settings or the
  // second-factor flag after start-up and the next logon sees it.
  std::shared_ptr<GroupVerifier> verifier = std::make_shared<GroupVerifier>();
  std::unique_ptr<APX> apx;

  // certKeys: more keys of the certificate-mapping node.
  explicit Service(const std::vector<Domain>& domains, const std::string& certMapping = "",
                   const std::vector<std::pair<std::string, std::string>>& variables = {},
                   const std::string& certKeys = "") {
    const TestPki& pki = TestPki::shared();
    std::filesystem::create_directories(dir.file("conf"));
    std::filesystem::create_directories(dir.file("db"));
    std::filesystem::create_directories(dir.file("log"));
    const std::string p = "ASXProfile 501";
    // The listener port is picked afresh for each Service, so two of them can be alive at once, as
    // in ComparedWithTheDirectoryEntry.
    std::vector<std::pair<std::string, std::string>> sections = {
        {p + "\\Log", "logLevel=0x7\n"},
        {p + "\\AmbrelProxy", "listenerPort=" + std::to_string(test::freeTcpPort()) + "\ntlsPkcs12Name=\"" +
                                  pki.serverP12() + "\"\ntlsPkcs12Password=\"" + pki.password() +
                                  "\"\ntlsCAFile=\"" + pki.caPem() + "\"\nconnectTimeout=2\nagentProcessTimeout=30\n"},
    };
    // Without a mapping rule neither certificate section is written, and certKeys is dropped with
    // them.
    if (!certMapping.empty()) {
      sections.push_back({p + "\\UserCertificateMapping", "userCertificateCAFile=\"" + pki.caPem() + "\"\n" + certKeys});
      sections.push_back({p + "\\UserCertificateMapping\\byCN", certMapping});
    }
    // Sections follow the order of the domains argument. Tests index the answers by that order,
    // for example answers[0] for the first admitted domain. A domain with an empty agent list
    // still gets its own node, which is how the case of a domain without agents is set up.
    for (const auto& d : domains) {
      sections.push_back({p + "\\AmbrelProxy\\DomainSync\\" + d.name, d.extra});
      for (const auto& [host, port] : d.agents)
        sections.push_back({p + "\\AmbrelProxy\\DomainSync\\" + d.name + "\\" + host, "port=" + std::to_string(port) + "\n"});
    }
    for (const auto& [node, body] : variables) sections.push_back({p + "\\Variables\\BeforeAuth\\" + node, body});
    test::writeFile(dir.file("conf/asxprofiles.conf"), test::configText(sections));
    APX::Options o;
    // The proxy runs inside the test process, so it must leave the process's signal handling
    // alone. The short waits below keep shutdown quick when many services are started in a row.
    o.handleSignals = false;
    o.listenerWaitMs = 300;
    o.shutdownWaitMs = 0;
    o.ldapVerifier = verifier;
    apx = std::make_unique<APX>(o);
    // The text of APXLastError.txt goes into the exception because the directory vanishes with the
    // object. A throw here skips ~Service, since construction never completed, but the members are
    // still destroyed.
    if (!apx->startup()) throw std::runtime_error("start-up failed: " + test::readFile(dir.file("APXLastError.txt")));
  }
  ~Service() {
    // Shutdown has to come before the join, which otherwise would wait for a listener nobody has
    // told to stop. The listener pointer may be null and is tested first.
    apx->shutdown();
    if (apx->listener()) apx->listener()->join();
  }
  // Reads the whole file from the start each time. A test that wants only the lines of one logon
  // notes the size beforehand and cuts the text there.
  std::string log() const { return test::readFile(dir.file("log/NaxAPX.log")); }

  // One in-process request; the reply (empty when the request got none).
  DynToken logon(const DynToken& request) {
    // The worker runs on the calling thread, so the domain answers are complete when this returns.
    // If the request ends without an answer, reply stays a default token, and
    // has(eProxyResponseToken) tells the two apart.
    APXWorker w(*apx);
    DynToken reply;
    w.run(&request, &reply, "test");
    return reply;
  }
};

// Builds a password logon for alice. The time to live is in milliseconds and bounds the whole
// request, agents included. Sync attributes are set only when given, so the builder's own default
// stays in place otherwise.
DynToken request(uint32_t ttl, const std::vector<std::string>& attrs = {}, const std::string& password = "Passw0rd!") {
  SyncClientUserData u;
  u.user = "alice";
  u.password = password;
  if (!attrs.empty()) u.syncAttributes = attrs;
  DynToken t = SyncClient::buildRequestToken(u, "ws1", "");
  t.setUInt(MT::eTTL, ttl);
  return t;
}

struct Answer {
  std::string name, server;
  uint32_t status;
};

// Keeps the order of the reply, which is the order of the domains. Domains that were skipped have
// no entry, so an index counts started domains and not configured ones.
std::vector<Answer> domainAnswers(const DynToken& reply) {
  std::vector<Answer> out;
  for (const DynToken& d : reply.getDynTokenArray(MT::eDomainResponsesToken))
    out.push_back({d.getString(DT::eDomainName, false), d.getString(DT::eDomainServer, false), d.getUInt(DT::eSyncStatus)});
  return out;
}

// An answerTokenId other than the message token's id makes the agent reply with a token the proxy
// must reject; silent makes it take the message and send nothing back.
TestAgent::Options agentOptions(const std::string& server, uint32_t syncStatus = 0x10000, bool silent = false,
                                uint32_t answerTokenId = MT::tokenID) {
  TestAgent::Options o;
  o.serverName = server;
  o.syncStatus = syncStatus;
  o.silent = silent;
  o.answerTokenId = answerTokenId;
  return o;
}

// The overall result of the logon. It stays 0 when agents fail, since their failures are reported
// per domain.
uint32_t status(const DynToken& reply) { return reply.getDynToken(MT::eProxyResponseToken).getUInt(PT::eStatus); }

// Four domains cover the four outcomes: one served after failing over, one refused by policy, one
// on hold and one with an older agent whose status is not the default.
TEST(APXAgentSync, EveryAllowedDomainReachesAnAgent) {
  TestAgent corpAgent(agentOptions("corp-agent"));
  TestAgent eastAgent(agentOptions("east-agent", 0x20001));
  TestAgent adminAgent(agentOptions("admin-agent"));
  TestAgent heldAgent(agentOptions("held-agent"));
  // Nothing listens on this port, so connecting to it fails at once instead of running into the
  // time limit.
  const int down = test::freeTcpPort();
  // corp's first choice is its second agent, which is down: the first one serves.
  Service svc({{"corp", {{"127.0.0.1", corpAgent.port()}, {"localhost", down}}, ""},
               {"admins", {{"127.0.0.1", adminAgent.port()}}, "syncPolicyAllow=\"Admins\"\n"},
               {"held", {{"127.0.0.1", heldAgent.port()}}, "hold=1\n"},
               {"east", {{"127.0.0.1", eastAgent.port()}}, "version=1\n"}});

  const DynToken reply = svc.logon(request(10000));
  ASSERT_TRUE(reply.has(MT::eProxyResponseToken)) << svc.log();
  EXPECT_EQ(status(reply), 0u);
  const auto answers = domainAnswers(reply);
  // Skipped domains leave no entry at all, so admins and held are absent and east moves up to
  // index 1.
  ASSERT_EQ(answers.size(), 2u) << svc.log();
  EXPECT_EQ(answers[0].name, "corp");
  EXPECT_EQ(answers[0].server, "corp-agent");
  EXPECT_EQ(answers[0].status, 0x10000u);
  EXPECT_EQ(answers[1].name, "east");
  EXPECT_EQ(answers[1].server, "east-agent");
  // The agent's status is passed on unchanged, which a value different from the default 0x10000
  // makes visible.
  EXPECT_EQ(answers[1].status, 0x20001u);

  ASSERT_EQ(corpAgent.received().size(), 1u);
  ASSERT_EQ(eastAgent.received().size(), 1u);
  EXPECT_TRUE(adminAgent.received().empty());
  EXPECT_TRUE(heldAgent.received().empty());
  for (const TestAgent* a : {&corpAgent, &eastAgent}) {
    const DynToken got = a->received()[0];
    // The incoming request carries the client's own type; the proxy replaces it before passing the
    // message on.
    EXPECT_EQ(got.getUInt(MT::eClientType), MT::kClientProxy);
    const DynToken u = got.getDynToken(MT::eSyncUserToken);
    EXPECT_EQ(u.getString(UT::eUser, false), "ALICE");
    EXPECT_EQ(u.getString(UT::ePassword, false), "Passw0rd!");
    // The authentication password is encrypted within the user token, so it has to be decrypted
    // before comparing, unlike the one above.
    EXPECT_EQ(DynToken::dataDecrypt(u.getString(UT::eAuthPassword, false)), "Passw0rd!");
    EXPECT_THAT(a->clientSubjects()[0], HasSubstr("CN=localhost")) << "the service's own certificate";
  }
  // Only the older agent generation gets the single attributes.
  EXPECT_FALSE(corpAgent.received()[0].getDynToken(MT::eSyncUserToken).has(UT::eOU));
  EXPECT_TRUE(eastAgent.received()[0].getDynToken(MT::eSyncUserToken).has(UT::eOU));

  const std::string log = svc.log();
  EXPECT_THAT(log, HasSubstr("Sync to domain 'held' is on hold!"));
  EXPECT_THAT(log, HasSubstr("Sync to domain 'admins' not allowed by policy!"));
  EXPECT_THAT(log, HasSubstr("Connect problem for 'corp\\localhost:" + std::to_string(down) + "'"));
  EXPECT_THAT(log, HasSubstr("DomainName: 'east', domainServer: 'east-agent', syncStatus: 0x20001"));
  EXPECT_THAT(log, HasSubstr("Token for domain 'corp'(Version: AGW2008)"));
  // Holds for the log of the complete logon, including the dumped domain messages, so new log
  // lines must keep the password out too.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Passw0rd!"))) << "the messages to the agents are logged without passwords";
  // The analytics line carries both domain results.
  const std::string csv = test::readFile(svc.dir.file("log/NaxAPX.csv"));
  // Each status appears as its upper and lower 16 bits: 0x10000 as 1 and 0, 0x20001 as 2 and 1.
  // The closing CRLF in the expected text also fixes that the record ends right after the second
  // domain.
  EXPECT_THAT(csv, HasSubstr(";2;corp;corp-agent;1;0;0;0;0;;east;east-agent;2;1;0;0;0;;;\r\n")) << csv;

  // The agent that was down is tried last from now on; the next request again reaches the one that is up.
  const DynToken again = svc.logon(request(10000));
  ASSERT_EQ(domainAnswers(again).size(), 2u);
  EXPECT_EQ(domainAnswers(again)[0].status, 0x10000u);
  EXPECT_EQ(corpAgent.received().size(), 2u);
}

// Three different causes, namely an answer with the wrong token id, a refused connection and an
// empty agent list, end in the same domain status with an empty server name. The logon itself
// still succeeds, and only the log tells the causes apart.
TEST(APXAgentSync, AgentFailuresAreDomainResults) {
  TestAgent illegal(agentOptions("illegal", 0x10000, false, 7));
  const int down = test::freeTcpPort();
  Service svc({{"illegal", {{"127.0.0.1", illegal.port()}}, ""},
               {"down", {{"127.0.0.1", down}}, ""},
               {"empty", {}, ""}});
  const DynToken reply = svc.logon(request(10000));
  EXPECT_EQ(status(reply), 0u);
  const auto answers = domainAnswers(reply);
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, APXAGXComm::E_NO_SYNC_AGENT) << a.name;
    EXPECT_EQ(a.server, "") << a.name;
  }
  const std::string log = svc.log();
  EXPECT_THAT(log, HasSubstr("Illegal message token (7) received from 'illegal\\127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr("There is no agent for domain: 'empty'"));
}

// One agent takes the message and stays quiet, one never gets through the TLS handshake, and one
// works. The two stuck ones must cost neither the working domain its answer nor the client its
// reply within 2000 ms.
TEST(APXAgentSync, SilentAgentsDoNotHoldTheReply) {
  TestAgent silent(agentOptions("silent", 0x10000, true));
  test::SilentListener dripping(std::chrono::milliseconds(100));  // never finishes the handshake
  TestAgent fine(agentOptions("fine"));
  Service svc({{"silent", {{"127.0.0.1", silent.port()}}, ""},
               {"dripping", {{"127.0.0.1", dripping.port()}}, ""},
               {"fine", {{"127.0.0.1", fine.port()}}, ""}});
  const auto t0 = Clock::now();
  const DynToken reply = svc.logon(request(2000));
  const auto took = Clock::now() - t0;
  // Strictly below the time to live: the wait for the agents has to end early enough to leave room
  // for building the reply.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(status(reply), 0u);
  const auto answers = domainAnswers(reply);
  ASSERT_EQ(answers.size(), 3u);
  // An agent that accepted the connection but did not finish in time counts as a timeout, not as
  // E_NO_SYNC_AGENT, which is for domains where no agent could be used.
  EXPECT_EQ(answers[0].status, APXAGXComm::E_SP_AGENT_TIMEOUT);
  EXPECT_EQ(answers[1].status, APXAGXComm::E_SP_AGENT_TIMEOUT);
  EXPECT_EQ(answers[2].status, 0x10000u);
  // A wait of 0 ms means the message must already be there, proving that this domain got past the
  // handshake and stalled on the answer.
  EXPECT_TRUE(silent.waitReceived(1, std::chrono::milliseconds(0)));
  EXPECT_THAT(svc.log(), HasSubstr("Thread for domain 'dripping' failed to terminate properly!"));
  // The domain threads gave up their connections: none is left behind.
  EXPECT_TRUE(dripping.waitAllClosed(std::chrono::milliseconds(500)).has_value());
}

// Each logon below has a reason not to reach the agent: system-user mode, authentication only and
// a wrong password. The first two are not errors, so an empty list of domain answers does not
// imply a failed logon.
TEST(APXAgentSync, NoSyncWithoutARealPassword) {
  TestAgent agent;
  Service svc({{"corp", {{"127.0.0.1", agent.port()}}, ""}});
  // Verified in system-user mode (the in-process gateways may ask for it).
  const DynToken systemUser = svc.logon(request(10000, {"__lgwSystemUserMode__=1"}));
  EXPECT_EQ(status(systemUser), 0u);
  EXPECT_TRUE(domainAnswers(systemUser).empty());
  // Authentication only, and a failed logon.
  DynToken authOnly = request(10000);
  DynToken u = authOnly.getDynToken(MT::eSyncUserToken);
  // Overwrites the type set by the builder, leaving out the user-sync flag while still asking for
  // the logon data.
  u.setUInt(UT::SyncType, UT::kAuthOnly | UT::kReturnLogonData);
  authOnly.setDynToken(MT::eSyncUserToken, u);
  EXPECT_TRUE(domainAnswers(svc.logon(authOnly)).empty());
  const DynToken wrong = svc.logon(request(10000, {}, "nope"));
  EXPECT_EQ(status(wrong), 19u);
  EXPECT_TRUE(domainAnswers(wrong).empty());
  // Checked before the normal logon that follows. That logon then reaches the same agent, which
  // proves the agent was available and the earlier messages were held back rather than lost.
  EXPECT_TRUE(agent.received().empty());
  // A normal logon does reach the agent.
  EXPECT_EQ(domainAnswers(svc.logon(request(10000))).size(), 1u);
  EXPECT_EQ(agent.received().size(), 1u);
}

// Runs the same logon twice against one service and changes only the verifier's flag in between,
// so the difference in the agent's messages comes from the second factor alone.
TEST(APXAgentSync, NoSyncWhileTheSecondFactorIsOwed) {
  TestAgent agent;
  Service svc({{"corp", {{"127.0.0.1", agent.port()}}, ""}});
  svc.verifier->groupSettingsValue = "VAM1:MFAType=totp;OTPDigits=6;OTPAlgorithm=SHA1;OTPPeriod=30;MFARequired=3";
  // Guards the setup: if the setting did not parse, the refusal checked below could not be put
  // down to a second factor that is owed.
  ASSERT_TRUE(AccountManagementConfigAttribute(std::string("VAM"), svc.verifier->groupSettingsValue).valid);
  const DynToken owed = svc.logon(request(10000));
  EXPECT_EQ(owed.getDynToken(MT::eProxyResponseToken).getUInt(PT::eAuthStatus),
            static_cast<uint32_t>(CLDAPReturnCode::OTP_REQUIRED));
  EXPECT_TRUE(domainAnswers(owed).empty());
  EXPECT_TRUE(agent.received().empty()) << "an account that still owes its second factor reaches no agent";
  EXPECT_NE(svc.log().find("No sync to the agents: the logon still needs its second factor"), std::string::npos);
  // Once the verification checked it, the account goes to the agent.
  svc.verifier->checksSecondFactor = true;
  EXPECT_EQ(domainAnswers(svc.logon(request(10000))).size(), 1u);
  EXPECT_EQ(agent.received().size(), 1u);
}

// Destination 0x8 sends a variable to the agents, and a domain list narrows it to the named
// domains. So uid goes to both, site only to corp, and the one with destination 0x1 to neither.
// The node "10_uid" yields the attribute name "uid", and uid also fills the user token's own eUID
// field.
TEST(APXAgentSync, EachDomainGetsItsOwnVariables) {
  TestAgent corp, lab;
  Service svc({{"corp", {{"127.0.0.1", corp.port()}}, ""}, {"lab", {{"127.0.0.1", lab.port()}}, ""}}, "",
              {{"10_uid", "source=\"jdoe\"\ntransmitDestination=0x8\n"},
               {"11_site", "source=\"hq\"\ntransmitDestination=0x8\ntransmitDestinationDomains[]=\"corp\"\n"},
               {"12_toClient", "source=\"c\"\ntransmitDestination=0x1\n"}});
  ASSERT_EQ(domainAnswers(svc.logon(request(10000))).size(), 2u) << svc.log();
  // Asserted rather than expected, because indexing the first message of an empty list below would
  // be undefined.
  ASSERT_EQ(corp.received().size(), 1u);
  ASSERT_EQ(lab.received().size(), 1u);
  const DynToken c = corp.received()[0].getDynToken(MT::eSyncUserToken);
  const DynToken l = lab.received()[0].getDynToken(MT::eSyncUserToken);
  EXPECT_EQ(c.getString(UT::eUID, false), "jdoe");
  EXPECT_EQ(l.getString(UT::eUID, false), "jdoe");
  EXPECT_EQ(c.getStringArray(UT::eSyncAttributes, false), (std::vector<std::string>{"uid=jdoe", "site=hq"}));
  EXPECT_EQ(l.getStringArray(UT::eSyncAttributes, false), (std::vector<std::string>{"uid=jdoe"}));
}

TEST(APXAgentSync, OlderAgentsTakeAtMostTwentyAttributes) {
  std::vector<std::pair<std::string, std::string>> vars;
  // Runs from 10 to 30, giving 21 variables, exactly one more than the older agents take.
  for (int i = 10; i < 31; ++i)
    vars.push_back({std::to_string(i) + "_v" + std::to_string(i), "source=\"x\"\ntransmitDestination=0x8\n"});
  // The same variables are used for both versions, so the outcome depends on the domain's version
  // key alone.
  for (const char* version : {"1", "2"}) {
    TestAgent agent;
    Service svc({{"d", {{"127.0.0.1", agent.port()}}, std::string("version=") + version + "\n"}}, "", vars);
    const DynToken reply = svc.logon(request(10000));
    if (std::string(version) == "1") {
      EXPECT_FALSE(reply.has(MT::eProxyResponseToken)) << "the request ends without an answer";
      EXPECT_THAT(svc.log(), HasSubstr("Configuration error: The Ambrel Agent 2006 supports a maximum of 20 SyncAttributes!"));
      // The limit is checked before anything is sent, so the agent gets no shortened list.
      EXPECT_TRUE(agent.received().empty());
    } else {
      EXPECT_EQ(domainAnswers(reply).size(), 1u) << "no limit for the newer agents";
      ASSERT_EQ(agent.received().size(), 1u);
      // All 21 arrive, which rules out a silent cut at 20 for the newer version.
      EXPECT_EQ(agent.received()[0].getDynToken(MT::eSyncUserToken).getStringArray(UT::eSyncAttributes, false).size(),
                21u);
    }
  }
}

// --- certificate logon ---

std::vector<uint8_t> derOf(const std::string& pemFile) {
  FILE* f = std::fopen(pemFile.c_str(), "r");
  X509Ptr c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer itself and returns its length. The bytes are
  // copied into the vector first, and the buffer then has to go back through OPENSSL_free.
  const int n = i2d_X509(c.get(), &out);
  std::vector<uint8_t> b(out, out + n);
  OPENSSL_free(out);
  return b;
}

// What a workstation client sends: the challenge signed in a PKCS#1 v1.5 block, least significant byte first.
std::vector<uint8_t> signChallenge(const std::string& keyFile) {
  FILE* f = std::fopen(keyFile.c_str(), "r");
  EvpPkeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  std::unique_ptr<EVP_PKEY_CTX, OpenSslDeleter> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The context must be initialised for signing before the padding can be chosen, as the padding
  // call applies to the current operation.
  EVP_PKEY_sign_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  // The key size in bytes is the upper bound for a signature, for example 256 for a 2048-bit key.
  // EVP_PKEY_sign reads len as the room available and overwrites it with the length used, hence
  // the resize afterwards.
  std::vector<uint8_t> sig(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
  size_t len = sig.size();
  // No digest is set on the context, so the challenge bytes go into the padded block as they are,
  // without a hash or an algorithm identifier. PKCS#1 v1.5 padding takes 11 bytes at least, which
  // limits the challenge to the key size minus 11.
  EVP_PKEY_sign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(APXCertHelper::kChallenge.data()),
                APXCertHelper::kChallenge.size());
  sig.resize(len);
  // OpenSSL puts the most significant byte first, so the result is reversed into the order the
  // client sends.
  return std::vector<uint8_t>(sig.rbegin(), sig.rend());
}

// Carries neither user name nor password; the name has to come from the certificate through the
// mapping rule. User sync is asked for all the same, so a test can show that it does not take
// place.
DynToken certificateRequest(const std::string& certPem, std::vector<uint8_t> signature) {
  DynToken u(UT::tokenID);
  u.setUInt(UT::SyncType, UT::kUserSync | UT::kReturnLogonData);
  u.setString(UT::eWorkstation, std::string("ws1"));
  u.setBytes(UT::eClientCertificate, derOf(certPem));
  u.setBytes(UT::eSignedData, signature);
  DynToken t(MT::tokenID);
  t.setString(MT::eBuildDate, std::string());
  t.setUInt(MT::eClientType, MT::kClientWorkstation);
  t.setString(MT::eVersion, std::string("1.2.3.4"));
  t.setUInt(MT::eTTL, 10000);
  t.setDynToken(MT::eSyncUserToken, u);
  return t;
}

// The signature and the certificate chain are checked before the directory is asked. Only the good
// case reaches the verifier, under the name taken from the subject: the rule's group captures the
// text between "CN=" and the first comma, giving "Jane Doe".
TEST(APXAgentSync, CertificateLogon) {
  const TestPki& pki = TestPki::shared();
  TestAgent agent;
  Service svc({{"corp", {{"127.0.0.1", agent.port()}}, ""}}, "expression=\"^CN=([^,]+),.*$\"\nformatter=\"$1\"\n");
  std::vector<uint8_t> flipped = signChallenge(pki.file("user-rsa.key"));
  // Flipping a single bit always changes the byte, so the signature keeps its length and differs
  // from the good one in one place only.
  flipped[10] ^= 0x40;
  struct Case {
    const char* what;
    std::string cert;
    std::vector<uint8_t> signature;
    uint32_t authStatus;
    std::string message;  // prefix; "" for a logon that passes
  } cases[] = {
      {"good", pki.file("user-rsa.pem"), signChallenge(pki.file("user-rsa.key")), 0, ""},
      {"bad signature", pki.file("user-rsa.pem"), flipped, 1,
       "APX: User certificate verification failed: Error during signature validation: Signature validation failed!"},
      {"key of another user", pki.file("user-rsa.pem"), signChallenge(pki.file("foreign-user-rsa.key")), 1,
       "APX: User certificate verification failed: Error during signature validation: Signature validation failed!"},
      {"expired", pki.file("user-rsa-expired.pem"), signChallenge(pki.file("user-rsa-expired.key")), 1,
       "APX: User certificate verification failed: X509 certificate validation failed: certificate has expired"},
      {"foreign CA", pki.file("foreign-user-rsa.pem"), signChallenge(pki.file("foreign-user-rsa.key")), 1,
       "APX: User certificate verification failed: X509 certificate validation failed: unable to get local issuer"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the verifier's records add up over the loop: a passing
    // case must add one entry and a refused one none.
    const size_t before = svc.verifier->users.size();
    const DynToken reply = svc.logon(certificateRequest(c.cert, c.signature));
    ASSERT_TRUE(reply.has(MT::eProxyResponseToken)) << c.what << svc.log();
    const DynToken v = reply.getDynToken(MT::eProxyResponseToken);
    EXPECT_EQ(v.getUInt(PT::eAuthStatus), c.authStatus) << c.what;
    if (c.message.empty()) {
      EXPECT_EQ(v.getUInt(PT::eStatus), 0u) << c.what << v.getString(PT::eAuthMessage, false);
      ASSERT_EQ(svc.verifier->users.size(), before + 1) << c.what;
      EXPECT_EQ(svc.verifier->users.back(), "Jane Doe");
      EXPECT_TRUE(svc.verifier->actions.back() & LDAP_ACTION::SMARTCARD_LOGON);
      EXPECT_EQ(reply.getDynToken(MT::eSyncUserToken).getString(UT::eUser, false), "Jane Doe");
      // The certificate sent with the request is not echoed in the user token of the reply.
      EXPECT_FALSE(reply.getDynToken(MT::eSyncUserToken).has(UT::eClientCertificate));
    } else {
      EXPECT_EQ(v.getUInt(PT::eStatus), 19u) << c.what;
      EXPECT_THAT(v.getString(PT::eAuthMessage, false), StartsWith(c.message)) << c.what;
      EXPECT_EQ(svc.verifier->users.size(), before) << c.what << ": no verification after a refused certificate";
    }
  }
  EXPECT_THAT(svc.log(), HasSubstr("Certificate DN Mapping [byCN]: 'CN=Jane Doe, OU=Staff, O=Example' -> 'Jane Doe'"));
  // A certificate logon carries no password of the user: nothing to synchronise.
  EXPECT_TRUE(agent.received().empty());
}

// The certificate and signature are good here, but the rule looks for OU=Admins and the subject
// has OU=Staff. That gives authentication status 21, where a refused certificate gives 1, and the
// verifier is not asked because there is no name to ask for.
TEST(APXAgentSync, CertificateWithoutMatchingRule) {
  const TestPki& pki = TestPki::shared();
  Service svc({}, "expression=\"OU=Admins\"\nformatter=\"x\"\n");
  const DynToken reply =
      svc.logon(certificateRequest(pki.file("user-rsa.pem"), signChallenge(pki.file("user-rsa.key"))));
  const DynToken v = reply.getDynToken(MT::eProxyResponseToken);
  EXPECT_EQ(v.getUInt(PT::eStatus), 19u);
  EXPECT_EQ(v.getUInt(PT::eAuthStatus), 21u);
  EXPECT_EQ(v.getString(PT::eAuthMessage, false), "APX: User certificate mapping failed");
  EXPECT_TRUE(svc.verifier->users.empty());
}

// DER data may contain zero bytes. Building the string from iterators keeps them, where a C string
// would end at the first one.
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Compares the whole name and respects case, so "userCertificate;binary" would not count as
// "userCertificate".
bool requested(const std::vector<std::string>& attributes, const std::string& name) {
  return std::find(attributes.begin(), attributes.end(), name) != attributes.end();
}

// After a successful verification the client's certificate is compared with the values of the
// user's entry. Any DER value may match, under the plain name or with ";binary", and the bytes
// must agree in full: one byte less is refused. No value, or one under another attribute name, is
// a refusal as well.
TEST(CertificateLogon, ComparedWithTheDirectoryEntry) {
  const TestPki& pki = TestPki::shared();
  const std::string mapping = "expression=\"^CN=([^,]+),.*$\"\nformatter=\"$1\"\n";
  Service svc({}, mapping, {}, "compareUserCertificate=0x1\n");
  const std::string own = text(derOf(pki.file("user-rsa.pem")));
  // A valid certificate from the same test set that belongs to someone else, so a mismatch is due
  // to content and not to a broken format.
  const std::string other = text(derOf(pki.clientPem()));
  std::string pem = test::readFile(pki.file("user-rsa.pem"));
  // Drops any text in front of the certificate so that the value starts with the PEM marker.
  // Should the marker be missing, substr throws and the test fails here.
  pem = pem.substr(pem.find("-----BEGIN CERTIFICATE-----"));
  const std::string noMatch = "APX: User certificate does not match certificate in the LDAP user object";
  struct Case {
    const char* what;
    std::vector<std::string> entry;
    uint32_t status, authStatus;
    std::string message;
    std::vector<std::string> logged;
  } cases[] = {
      {"match of the only value", {"userCertificate;binary=" + own}, 0, 0, "",
       {"The userCertificate[0] is in DER format. (" + std::to_string(own.size()) + " bytes)", "User certificate match!"}},
      {"match of a later value", {"userCertificate=" + other, "userCertificate;binary=" + own}, 0, 0, "",
       {"The userCertificate[0] is in DER format. (" + std::to_string(other.size()) + " bytes)",
        "The userCertificate[1] is in DER format. (" + std::to_string(own.size()) + " bytes)",
        "User certificate match!"}},
      {"only another certificate", {"userCertificate;binary=" + other}, 19, 21, noMatch,
       {"User certificate does not match certificate in the LDAP user object"}},
      {"the same certificate cut short", {"userCertificate;binary=" + own.substr(0, own.size() - 1)}, 19, 21, noMatch,
       {}},
      {"no value", {}, 19, 21, noMatch, {"User certificate does not match certificate in the LDAP user object"}},
      {"a value of another attribute", {"userSMIMECertificate=" + own}, 19, 21, noMatch, {}},
      {"PEM before the matching value", {"userCertificate=" + pem, "userCertificate;binary=" + own}, 19, 21,
       "APX: CompareUserCertificate exception: Not implemented!",
       {"The userCertificate[0] is in PEM format. (" + std::to_string(pem.size()) + " bytes)",
        "CompareUserCertificate exception"}},
  };
  for (const auto& c : cases) {
    svc.verifier->userEntry = c.entry;
    // Marks where this case's log lines begin. Without it, the "User certificate match!" of an
    // earlier case would satisfy or break the checks below.
    const size_t before = svc.log().size();
    const DynToken reply =
        svc.logon(certificateRequest(pki.file("user-rsa.pem"), signChallenge(pki.file("user-rsa.key"))));
    ASSERT_TRUE(reply.has(MT::eProxyResponseToken)) << c.what << svc.log();
    const DynToken v = reply.getDynToken(MT::eProxyResponseToken);
    EXPECT_EQ(v.getUInt(PT::eStatus), c.status) << c.what;
    EXPECT_EQ(v.getUInt(PT::eAuthStatus), c.authStatus) << c.what;
    EXPECT_EQ(v.getString(PT::eAuthMessage, false), c.message) << c.what;
    // The attribute must be asked for in the verification itself, since the comparison works on
    // the entry that the verification returns.
    EXPECT_TRUE(requested(svc.verifier->attributeRequests.back(), "userCertificate")) << c.what;
    const std::string log = svc.log().substr(before);
    for (const auto& line : c.logged) EXPECT_THAT(log, HasSubstr(line)) << c.what;
    if (c.status != 0) {
      EXPECT_THAT(log, ::testing::Not(HasSubstr("User certificate match!"))) << c.what;
    }
  }

  // A password logon has no certificate to compare.
  svc.verifier->userEntry = {"userCertificate;binary=" + other};
  const DynToken password = svc.logon(request(10000));
  EXPECT_EQ(password.getDynToken(MT::eProxyResponseToken).getUInt(PT::eStatus), 0u) << svc.log();
  EXPECT_FALSE(requested(svc.verifier->attributeRequests.back(), "userCertificate"));

  // Without the setting the entry's certificate is neither read nor compared.
  Service off({}, mapping);
  // The same foreign certificate that is refused with status 19 when the comparison is on. Passing
  // here shows that the setting alone switches it.
  off.verifier->userEntry = {"userCertificate;binary=" + other};
  const DynToken reply =
      off.logon(certificateRequest(pki.file("user-rsa.pem"), signChallenge(pki.file("user-rsa.key"))));
  EXPECT_EQ(reply.getDynToken(MT::eProxyResponseToken).getUInt(PT::eStatus), 0u) << off.log();
  EXPECT_FALSE(requested(off.verifier->attributeRequests.back(), "userCertificate"));
  EXPECT_THAT(off.log(), ::testing::Not(HasSubstr("userCertificate[0]")));
}

}  // namespace
}  // namespace asx
