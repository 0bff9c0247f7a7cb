#include "ldapgw/ServerStandalone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BERDecoder.h"
#include "common/ber/BEREncoder.h"
#include "common/ber/LdapCaptures.h"
#include "ldapgw/LDAPListener.h"
#include "ldapgw/LDAPServerConnection.h"
#include "ldapgw/LDAPUtil.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::RunResult;

constexpr const char* kAliceDN = "uid=alice,ou=people,dc=example,dc=com";

TEST(LDAPUtilBuildTree, UserGroupsAndContainersInOrder) {
  const auto built = LDAPUtil::buildLDAPTree(
      {kAliceDN, "cn=admins,ou=groups,dc=example,dc=com", "CN=Admins, ou=groups,dc=example,dc=com"},
      {"__DN__=uid=alice,ou=people,dc=example,dc=com", "mail=a@x", "__GROUPDN__=cn=admins,ou=groups,dc=example,dc=com",
       "flag", "__GROUPDN__=CN=Admins, ou=groups,dc=example,dc=com"});
  std::vector<std::string> keys;
  for (const auto& e : built) keys.push_back(e.first);
  // The group named twice is kept once, as entry and as memberOf value; the top container is made once.
  EXPECT_THAT(keys, ::testing::ElementsAre("uid=alice, ou=people, dc=example, dc=com",
                                           "cn=admins, ou=groups, dc=example, dc=com", "dc=example, dc=com",
                                           "ou=people, dc=example, dc=com", "ou=groups, dc=example, dc=com"));
  using A = LDAPUtil::Attributes;
  EXPECT_EQ(built[0].second, (A{{"uid", {"alice"}},
                                {"objectclass", {"top", "person", "organizationalPerson"}},
                                {"__DN__", {kAliceDN}},
                                {"mail", {"a@x"}},
                                {"memberOf", {"cn=admins,ou=groups,dc=example,dc=com"}},
                                {"flag", {""}}}));
  EXPECT_EQ(built[1].second, (A{{"cn", {"admins"}}, {"objectclass", {"top", "group"}}, {"member", {kAliceDN}}}));
  EXPECT_EQ(built[2].second, (A{{"dc", {"example"}}, {"objectclass", {"top", "domain"}}}));
  EXPECT_EQ(built[3].second, (A{{"ou", {"people"}}, {"objectclass", {"top", "organizationalunit"}}}));
}

TEST(LDAPUtilBuildTree, DnWithoutContainers) {
  const auto built = LDAPUtil::buildLDAPTree({"cn=jdoe"}, {});
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].first, "cn=jdoe");
}

// A proxy that knows alice (password "right") and bob ("bobpw"), and asks
// carol for a second factor; records every request.
struct ScriptedProxy {
  std::mutex mu;
  std::vector<std::string> asked;  // "user/password"
  std::vector<std::vector<std::string>> attributeRequests;
  int32_t operator()(const SyncClientUserData& q, SyncClientResponse& r) {
    {
      std::lock_guard<std::mutex> l(mu);
      asked.push_back(q.user.value_or("") + "/" + q.password.value_or(""));
      attributeRequests.push_back(q.userAttributeRequest.value_or(std::vector<std::string>{"(none)"}));
    }
    const std::string user = q.user.value_or("");
    const bool sys = q.syncAttributes && !q.syncAttributes->empty();
    const bool ok = (user == "alice" && (q.password == "right" || sys)) || (user == "bob" && q.password == "bobpw") ||
                    (user == "carol" && q.password == "carolpw");
    r.status = ok ? 0 : 19;
    r.authStatus = user == "carol" && ok ? 24 : (ok ? 0 : 2);
    r.authMessage = ok ? "" : "Invalid password";
    r.userData = SyncClientUserData{};
    r.userData->returnedUser = user;
    if (user == "alice")
      r.userData->syncAttributes = std::vector<std::string>{
          std::string("__DN__=") + kAliceDN, "__GROUPDN__=cn=admins,ou=groups,dc=example,dc=com",
          "__GROUPDN__=cn=staff,ou=groups,dc=example,dc=com", "mail=alice@example.com"};
    return 0;
  }
};

class ServerStandaloneTest : public ::testing::Test {
 protected:
  ServerStandaloneTest() {
    config_.listenerPortLDAP = static_cast<uint32_t>(test::freeTcpPort());
    config_.baseDN = "dc=example,dc=com";
    config_.systemUserDN = "cn=sys,dc=example,dc=com";
    config_.systemUserPassword = "sysPw-1";
  }
  ~ServerStandaloneTest() override {
    if (listener_) {
      listener_->requestStop();
      listener_->join();
    }
  }
  void start() {
    auto cfg = std::make_shared<const NaxLGW::Config>(config_);
    listener_ = std::make_unique<LDAPListener>(log_, cfg, false);
    listener_->connectionFactory = [this](UniqueFd fd, const std::string& peer, bool tls,
                                          std::shared_ptr<const NaxLGW::Config> c,
                                          std::shared_ptr<const LogDispatcher> log) -> std::shared_ptr<ServerBase> {
      auto be = std::make_unique<ServerStandalone>(
          c, log, peer,
          [this](const SyncClientUserData& q, SyncClientResponse& r, bool, const std::optional<IpEndpoint>&) {
            return proxy_(q, r);
          });
      return std::make_shared<LDAPServerConnection>(std::move(fd), peer, tls, c, log, std::move(be));
    };
    listener_->start();
    for (int i = 0; i < 3000 && !listener_->started() && !listener_->startError(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(listener_->started());
  }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(config_.listenerPortLDAP); }
  RunResult search(const std::string& dn, const std::string& pw, const std::string& filter) {
    return test::run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", url(), "-D", dn, "-w", pw, "-b",
                      "dc=example,dc=com", filter, "memberOf", "mail"});
  }

  std::shared_ptr<const LogDispatcher> log_ = std::make_shared<LogDispatcher>();
  NaxLGW::Config config_;
  ScriptedProxy proxy_;
  std::unique_ptr<LDAPListener> listener_;
};

TEST_F(ServerStandaloneTest, UserBindThenSearchAnswersFromTheReply) {
  start();
  const RunResult r = search(kAliceDN, "right", "(uid=alice)");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("dn: uid=alice, ou=people, dc=example, dc=com"));
  EXPECT_THAT(r.out, HasSubstr("memberof: cn=admins,ou=groups,dc=example,dc=com"));
  EXPECT_THAT(r.out, HasSubstr("memberof: cn=staff,ou=groups,dc=example,dc=com"));
  EXPECT_THAT(r.out, HasSubstr("mail: alice@example.com"));
  std::lock_guard<std::mutex> l(proxy_.mu);
  EXPECT_EQ(proxy_.asked, std::vector<std::string>{"alice/right"});
  // The directory's values are asked for by name, not left to the proxy's variable definitions.
  EXPECT_THAT(proxy_.attributeRequests, ::testing::ElementsAre(::testing::ElementsAre("__DN__", "__GROUPDN__")));
}

TEST_F(ServerStandaloneTest, RefusedBinds) {
  start();
  struct Case {
    std::string dn, pw, text;
  } cases[] = {
      {kAliceDN, "wrong", "Ambrel Proxy authentication failure: Invalid password (2)"},
      {"uid=carol,dc=example,dc=com", "carolpw", "Ambrel Proxy authentication failure:  (24)"},  // second factor due
      {"cn=sys,dc=example,dc=com", "wrong", "SystemUser bind failed"},
  };
  for (const auto& c : cases) {
    const RunResult r = search(c.dn, c.pw, "(uid=alice)");
    EXPECT_EQ(r.exitCode, 49) << c.dn;
    EXPECT_THAT(r.out, HasSubstr("Invalid credentials (49)")) << c.dn;
    EXPECT_THAT(r.out, HasSubstr(c.text)) << c.dn << "\n" << r.out;
  }
}

TEST_F(ServerStandaloneTest, EmptySystemUserPasswordNeverOpens) {
  config_.systemUserDN = "";
  config_.systemUserPassword = "";
  start();
  // An empty DN with a password is the (empty) system user: refused.
  const RunResult r = search("", "anything", "(uid=alice)");
  EXPECT_EQ(r.exitCode, 49) << r.out;
  EXPECT_THAT(r.out, HasSubstr("SystemUser bind failed"));
}

TEST_F(ServerStandaloneTest, SystemUserFetchesEachUserOnce) {
  start();
  const RunResult r = test::run({"ldapsearch", "-x", "-o", "nettimeout=10", "-H", url(), "-D",
                                 "cn=sys,dc=example,dc=com", "-w", "sysPw-1", "-b", "dc=example,dc=com",
                                 "(uid=alice)", "memberOf"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("memberof: cn=staff,ou=groups,dc=example,dc=com"));
  std::lock_guard<std::mutex> l(proxy_.mu);
  EXPECT_EQ(proxy_.asked, std::vector<std::string>{"alice/NO_PASSWORD"});
  EXPECT_THAT(proxy_.attributeRequests, ::testing::ElementsAre(::testing::ElementsAre("__DN__", "__GROUPDN__")));
}

TEST_F(ServerStandaloneTest, WhoAmIIsAProtocolErrorAfterAGoodBind) {
  start();
  RunResult r = test::run({"ldapwhoami", "-x", "-o", "nettimeout=10", "-H", url(), "-D", kAliceDN, "-w", "right"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("Protocol error (2)"));
  r = test::run({"ldapwhoami", "-x", "-o", "nettimeout=10", "-H", url(), "-D", kAliceDN, "-w", "bad"});
  EXPECT_THAT(r.out, HasSubstr("Invalid credentials (49)"));
}

// A simple BindRequest message (version 3).
std::unique_ptr<Asn1Node> bindRequest(int32_t id, const std::string& dn, const std::string& pw) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(static_cast<uint32_t>(id)));
  auto& op = m->AddChild(BEREncoder::createApplication(0));
  op.AddChild(BEREncoder::createInt(3));
  op.AddChild(BEREncoder::createOctetString(dn));
  op.AddChild(BEREncoder::createContextSpecific(pw, 0));
  return m;
}

int32_t resultOf(const std::vector<std::unique_ptr<Asn1Node>>& answers) {
  return static_cast<int32_t>(BERDecoder(*answers.at(0)).getInt("/1/0"));
}

TEST_F(ServerStandaloneTest, EachBindStartsUnboundAndAFailedOneClearsTheDirectory) {
  auto cfg = std::make_shared<const NaxLGW::Config>(config_);
  ServerStandalone s(cfg, log_, "127.0.0.1:5000",
                     [this](const SyncClientUserData& q, SyncClientResponse& r, bool,
                            const std::optional<IpEndpoint>&) { return proxy_(q, r); });
  bool startTls = false;
  EXPECT_EQ(resultOf(s.handleOp(*bindRequest(1, kAliceDN, "right"), false, startTls)), 0);
  EXPECT_TRUE(s.directory().containsDN(kAliceDN));
  EXPECT_EQ(resultOf(s.handleOp(*bindRequest(2, kAliceDN, "wrong"), false, startTls)), 49);
  EXPECT_FALSE(s.directory().containsDN(kAliceDN));
  EXPECT_EQ(s.directory().entries().size(), 1u);  // the root entry only

  EXPECT_EQ(resultOf(s.handleOp(*bindRequest(3, "", ""), false, startTls)), 0);
  EXPECT_TRUE(s.anonymous());
  EXPECT_EQ(resultOf(s.handleOp(*bindRequest(4, "cn=sys,dc=example,dc=com", "sysPw-1"), false, startTls)), 0);
  EXPECT_FALSE(s.anonymous());
  EXPECT_TRUE(s.systemUserMode());
  EXPECT_EQ(resultOf(s.handleOp(*bindRequest(5, "cn=sys,dc=example,dc=com", "sysPw-2"), false, startTls)), 49);
  EXPECT_FALSE(s.systemUserMode());
  EXPECT_FALSE(startTls);
}

TEST_F(ServerStandaloneTest, MessagesAreDumpedWithTheMaskAndPasswordsNever) {
  for (const uint32_t mask : {0u, static_cast<uint32_t>(NaxLGW::Config::URGENCY_EXT_LDAP)}) {
    SCOPED_TRACE(mask);
    config_.log.logMask = mask;
    auto log = std::make_shared<LogDispatcher>();
    auto rec = std::make_unique<test::SharedRecorder>();
    test::SharedRecorder& lines = *rec;
    log->addTarget(std::move(rec));
    ServerStandalone s(std::make_shared<const NaxLGW::Config>(config_), log, "127.0.0.1:5000",
                       [this](const SyncClientUserData& q, SyncClientResponse& r, bool,
                              const std::optional<IpEndpoint>&) { return proxy_(q, r); });
    bool startTls = false;
    ASSERT_EQ(resultOf(s.handleOp(*bindRequest(1, kAliceDN, "right"), false, startTls)), 0);
    Asn1Parser search;  // ldapsearch's (&(objectClass=inetOrgPerson)(|(uid=alice)(mail=alice*)))
    search.LoadData(ldapcapture::bytes(ldapcapture::kSearchRequest));
    ASSERT_EQ(s.handleOp(search.RootNode(), false, startTls).size(), 1u) << "no entry under ou=people's filter";
    EXPECT_EQ(lines.count(7, "Packet length 56 msgId 1, ldapOP: BIND_REQ (0)"), 1u);
    EXPECT_EQ(lines.count(7, "Packet length " + std::to_string(ldapcapture::bytes(ldapcapture::kSearchRequest).size()) +
                                 " msgId 2, ldapOP: SEARCH_REQ (3)"),
              1u);
    const size_t dumped = mask ? 1u : 0u;
    EXPECT_EQ(lines.count(7, "/1/1: OCTET STRING (Tag 4 TagOnly 0 TagValue 4) 37:'" + std::string(kAliceDN) + "'"),
              dumped);
    EXPECT_EQ(lines.count(7, "/1/2: CONTEXT SPECIFIC (0) (Tag 80 TagOnly 80 TagValue 0) 5:''"), dumped);
    EXPECT_EQ(lines.count(7, "OCTET STRING (Tag 4 TagOnly 0 TagValue 4) 5:'alice'"), dumped) << "the filter";
    EXPECT_EQ(lines.count("right"), 0u);
  }
}

TEST_F(ServerStandaloneTest, ExtendedRequests) {
  auto cfg = std::make_shared<const NaxLGW::Config>(config_);
  ServerStandalone s(cfg, log_, "127.0.0.1:5000", [](auto&&...) { return 1; });
  auto ext = [](int32_t id, const std::string& oid) {
    auto m = BEREncoder::createSequence(true);
    m->AddChild(BEREncoder::createInt(static_cast<uint32_t>(id)));
    m->AddChild(BEREncoder::createApplication(23)).AddChild(BEREncoder::createContextSpecific(oid, 0));
    return m;
  };
  struct Case {
    std::string oid;
    bool tls;
    int32_t code;
    bool startTls;
  } cases[] = {
      {"1.3.6.1.4.1.4203.1.11.3", false, 2, false},  // Who-am-I
      {"1.3.6.1.4.1.1466.20037", true, 1, false},
      {"1.3.6.1.4.1.1466.20037", false, 0, true},
  };
  for (const auto& c : cases) {
    bool startTls = !c.startTls;
    EXPECT_EQ(resultOf(s.handleOp(*ext(7, c.oid), c.tls, startTls)), c.code) << c.oid;
    EXPECT_EQ(startTls, c.startTls) << c.oid;
  }
}

}  // namespace
}  // namespace asx
