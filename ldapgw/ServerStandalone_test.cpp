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

// The directory as the DN functions define it, text by text: the entries of
// the DNs, then for every level below the dc/o parts of each key the
// getParentDN text (the top container, once) and the getEntryDN text.
std::vector<std::pair<std::string, LDAPUtil::Attributes>> directoryByDnFunctions(
    const std::vector<std::string>& dns, const std::vector<std::string>& variables) {
  using A = LDAPUtil::Attributes;
  std::vector<std::pair<std::string, A>> out;
  auto has = [&](const std::string& dn) {
    return std::any_of(out.begin(), out.end(), [&](const auto& e) { return LDAPUtil::compareDN(e.first, dn); });
  };
  auto append = [](A& attrs, const std::string& name, const std::string& value) {
    for (auto& [n, values] : attrs)
      if (n == name) return values.push_back(value);
    attrs.push_back({name, {value}});
  };
  auto first = [](const std::string& dn) { return LDAPUtil::seperate(LDAPUtil::splitDN(dn).front(), "="); };
  for (size_t i = 0; i < dns.size(); ++i) {
    if (has(dns[i])) continue;
    const auto [name, value] = first(dns[i]);
    A attrs{{name, {value}}};
    if (i == 0) {
      attrs.push_back({"objectclass", {"top", "person", "organizationalPerson"}});
      std::vector<std::string> groups;
      for (const std::string& v : variables) {
        const auto [vn, vv] = LDAPUtil::seperate(v, "=");
        if (vn != "__GROUPDN__") {
          append(attrs, vn, vv);
        } else if (!LDAPUtil::compareDNs(groups, vv)) {
          groups.push_back(vv);
          append(attrs, "memberOf", vv);
        }
      }
    } else {
      attrs = {{name, {value}}, {"objectclass", {"top", "group"}}, {"member", {dns[0]}}};
    }
    out.push_back({LDAPUtil::normalizeDN(dns[i]), attrs});
  }
  auto container = [&](const std::string& dn, bool top) -> A {
    const auto [name, value] = first(dn);
    const std::string lower = LDAPUtil::toLower(name);
    if (!top) return {{name, {value}}, {"objectclass", {"top", "organizationalunit"}}};
    if (lower == "dc") return {{name, {value}}, {"objectclass", {"top", "domain"}}};
    if (lower == "o") return {{name, {value}}, {"objectclass", {"top", "organization"}}};
    return {};
  };
  std::vector<std::string> keys;
  for (const auto& e : out) keys.push_back(e.first);
  bool topMade = false;
  for (const std::string& key : keys) {
    const int d = static_cast<int>(LDAPUtil::splitDN(LDAPUtil::getDC(key)).size());
    const int n = static_cast<int>(LDAPUtil::splitDN(key).size());
    for (int k = d + 1; k <= n; ++k) {
      const std::string top = LDAPUtil::getParentDN(key, k);
      if (!top.empty() && !topMade && !has(top)) {
        out.push_back({LDAPUtil::normalizeDN(top), container(top, true)});
        topMade = true;
      }
      const std::string mid = LDAPUtil::getEntryDN(key, k);
      if (!mid.empty() && !has(mid)) out.push_back({LDAPUtil::normalizeDN(mid), container(mid, false)});
    }
  }
  return out;
}

TEST(LDAPUtilBuildTree, SameDirectoryAsTheDnFunctionsForAwkwardDNs) {
  // Blanks, case, empty parts at either end and inside, parts without "=",
  // dc/o parts above and inside the path, repeated DNs and groups.
  const std::vector<std::vector<std::string>> cases{
      {kAliceDN, "cn=admins,ou=groups,dc=example,dc=com", "cn=staff,ou=groups,dc=example,dc=com"},
      {" UID = Bob ,  OU=People , DC=Example,dc=COM ", "cn=g1, ou=A, ou=B, dc=example, dc=com",
       "CN=G1,OU=a,ou=b,DC=example,DC=com", "cn=g2,ou=b,dc=example,dc=com"},
      {"uid=x,,ou=people,dc=example,dc=com", ",cn=lead,ou=g,o=org,", "cn=deep,ou=a,dc=mid,ou=b,o=top", ""},
      {"cn=jdoe", "group-without-equals", "cn=g,dc=a", " , ,cn=g2, ,dc=a, "},
      {"uid=u,ou=x,o=org", "cn=g,ou=x,o=org", "cn=h,ou=y,dc=other"},
      {"dc=com", "uid=u,dc=com", "ou=only,dc", "o"},
      {"=v,=w,dc=x", "objectclass=odd,member=m,dc=x"},
      {"uid=u,", "cn=g,ou=x,", "cn=h,dc=a"},
  };
  const std::vector<std::string> variables{"__DN__=whatever", "mail=a@x",   "__GROUPDN__=cn=g,ou=x,o=org",
                                           "flag",            "mail=b@x",   "__GROUPDN__=CN=G, OU=x,o=ORG",
                                           "__GROUPDN__= , cn=z,", "uid=dup"};
  for (const auto& dns : cases) {
    SCOPED_TRACE(::testing::PrintToString(dns));
    EXPECT_EQ(LDAPUtil::buildLDAPTree(dns, variables), directoryByDnFunctions(dns, variables));
  }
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
  EXPECT_THAT(proxy_.attributeRequests, ::testing::ElementsAre(::testing::ElementsAre("__DN__", "__GROUPDN__", "cn")));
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
  EXPECT_THAT(proxy_.attributeRequests, ::testing::ElementsAre(::testing::ElementsAre("__DN__", "__GROUPDN__", "cn")));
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

// The directory of a bind is the built entries added value by value to a tree
// holding the root entry: repeated attribute names joined, a container
// without attributes left out, a DN that is the root's key joining the root.
TEST_F(ServerStandaloneTest, TheDirectoryOfABindHoldsTheBuiltEntriesValueByValue) {
  const std::vector<std::vector<std::string>> replies{
      {"__DN__=uid=alice,ou=people,dc=example,dc=com", "__GROUPDN__=cn=admins,ou=groups,dc=example,dc=com"},
      // Groups and containers named by attribute names the entries carry themselves.
      {"__DN__=objectclass=u,member=x,dc=a", "__GROUPDN__=member=g,objectclass=c,dc=a", "objectclass=extra",
       "mail=m"},
      // A top container that is neither dc nor o has no attributes.
      {"__DN__=cn=u,ou=a,ou=b", "__GROUPDN__=cn=g,ou=a,ou=b"},
      {"__DN__=__BASE__", "vendorName=other", "mail=m"},
  };
  auto cfg = std::make_shared<const NaxLGW::Config>(config_);
  for (const auto& variables : replies) {
    SCOPED_TRACE(::testing::PrintToString(variables));
    ServerStandalone s(cfg, log_, "127.0.0.1:5000",
                       [&](const SyncClientUserData&, SyncClientResponse& r, bool, const std::optional<IpEndpoint>&) {
                         r.userData = SyncClientUserData{};
                         r.userData->returnedUser = "u";
                         r.userData->syncAttributes = variables;
                         return 0;
                       });
    bool startTls = false;
    // A bare user name: the DN is the one the reply names.
    ASSERT_EQ(resultOf(s.handleOp(*bindRequest(1, "u", "pw"), false, startTls)), 0);
    std::vector<std::string> dns{*SyncClient::getSingleValueVariable(variables, "__DN__")};
    for (const std::string& g : SyncClient::getMultiValueVariable(variables, "__GROUPDN__").value_or(
             std::vector<std::string>{}))
      dns.push_back(g);
    LDAPTree expected({cfg->baseDN}, cfg->vendorName);
    SyncClientUserData user;
    user.returnedUser = "u";
    for (const auto& [key, attrs] : LDAPUtil::buildLDAPTree(dns, ServerStandalone::userAttributes(variables, dns[0], user)))
      for (const auto& [name, values] : attrs)
        for (const std::string& v : values) expected.addValue(key, name, v);
    EXPECT_EQ(s.directory().entries(), expected.entries());
  }
}

TEST(ServerStandaloneUser, TheEntryHoldsTheUsersAttributesOnlyAndACommonName) {
  SyncClientUserData user;
  user.returnedUser = "frank";
  const std::vector<std::string> reply{"__DN__=uid=frank,dc=x",  "__GROUP__=staff", "__GROUPDN__=cn=staff,dc=x",
                                       "OTPIssuer=",             "OTPType=totp",    "otpInUse=6",
                                       "QOTPState=q",            "mail=f@x",        "description=",
                                       "givenName=Frank"};
  EXPECT_EQ(ServerStandalone::userAttributes(reply, "uid=frank,dc=x", user),
            (std::vector<std::string>{"__GROUPDN__=cn=staff,dc=x", "mail=f@x", "givenName=Frank", "cn=frank"}));
  user.givenName = "Frank";
  user.surname = "Hall";
  EXPECT_EQ(ServerStandalone::userAttributes({}, "uid=frank,dc=x", user), std::vector<std::string>{"cn=Frank Hall"});
  // A cn of its own, from the reply or the DN, is kept as it is.
  EXPECT_EQ(ServerStandalone::userAttributes({"cn=F. Hall"}, "uid=frank,dc=x", user),
            std::vector<std::string>{"cn=F. Hall"});
  EXPECT_TRUE(ServerStandalone::userAttributes({}, "CN=Frank Hall,dc=x", user).empty());
}

// The proxy verifies the user named by a DN's first value; the DN itself must be that user's.
TEST(ServerStandaloneUser, ABindDnMustBeTheUsersOwn) {
  auto config = std::make_shared<const NaxLGW::Config>();
  auto log = std::make_shared<LogDispatcher>();
  const auto proxy = [](const SyncClientUserData& q, SyncClientResponse& r, bool, const std::optional<IpEndpoint>&) {
    r.userData = SyncClientUserData{};
    r.userData->returnedUser = q.user;
    if (LDAPUtil::toLower(q.user.value_or("")) == "frank") r.userData->syncAttributes = std::vector<std::string>{"__DN__=uid=Frank,ou=People,dc=example,dc=com"};
    return 0;
  };
  struct Case {
    std::string dn;
    int32_t code;
  } cases[] = {
      {"uid=frank,ou=people,dc=example,dc=com", 0},
      {"UID=FRANK, OU=People ,dc=EXAMPLE,dc=com", 0},
      {"frank", 0},
      {"uid=frank,ou=nowhere,dc=other", 49},
      {"cn=frank,ou=people,dc=example,dc=com", 49},
      {"uid=ghost,ou=people,dc=example,dc=com", 49},  // the reply names no DN
  };
  for (const auto& c : cases) {
    ServerStandalone s(config, log, "127.0.0.1:5000", proxy);
    bool startTls = false;
    const auto answer = s.handleOp(*bindRequest(1, c.dn, "pw"), false, startTls);
    EXPECT_EQ(resultOf(answer), c.code) << c.dn;
    if (c.code != 0) {
      EXPECT_EQ(BERDecoder(*answer.at(0)).getString("/1/2"), "The bind DN is not the DN of the user") << c.dn;
      EXPECT_EQ(s.directory().entries().size(), 1u) << "root entry only";
    }
  }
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

// The directory of an accepted bind is built after the bind's answer: the
// next request must still find it, and a later failed bind must leave none.
TEST_F(ServerStandaloneTest, TheNextSearchFindsWhatTheLastBindLeft) {
  // libldap's subtree search of (uid=alice) under dc=example,dc=com asking for memberOf.
  constexpr std::string_view kSearchAlice =
      "3041020102633c041164633d6578616d706c652c64633d636f6d0a01020a0100020100020100010100a30c0403756964"
      "0405616c696365300a04086d656d6265724f66";
  struct Case {
    std::vector<const char*> passwords;  // the binds, in order
    size_t answers;                      // to the search after them: entry and done, or done only
  };
  for (const Case& c : {Case{{"right"}, 2}, Case{{"right", "wrong"}, 1}, Case{{"wrong", "right"}, 2},
                        Case{{"right", "right"}, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(c.passwords));
    ServerStandalone s(std::make_shared<const NaxLGW::Config>(config_), log_, "127.0.0.1:5000",
                       [this](const SyncClientUserData& q, SyncClientResponse& r, bool,
                              const std::optional<IpEndpoint>&) { return proxy_(q, r); });
    bool startTls = false;
    int32_t id = 1;
    for (const char* pw : c.passwords) s.handleOp(*bindRequest(id++, kAliceDN, pw), false, startTls);
    Asn1Parser search;
    search.LoadData(ldapcapture::bytes(kSearchAlice));
    EXPECT_EQ(s.handleOp(search.RootNode(), false, startTls).size(), c.answers);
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
