/*
 * Tests the mode 1 back end through a real LDAPListener whose connectionFactory builds
 * ServerPassthrough with a scripted proxy exchange. Requests are built as raw BER, sent by Client
 * and answered by a slapd, by a ScriptedDirectory with fixed answers, or by the gateway itself
 * when the directory is unreachable. The lambda records what the proxy was asked, so a test can
 * tell which binds were verified and which went round it. Configuration, cache and byte limit have
 * to be set before start(); the scripted reply may change later under mu_.
 */
#include "ldapgw/ServerPassthrough.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/ber/Asn1Parser.h"
#include "common/ber/BERDecoder.h"
#include "common/ber/BEREncoder.h"
#include "common/ber/BerStream.h"
#include "common/ber/LdapCaptures.h"
#include "ldapgw/LDAPListener.h"
#include "ldapgw/LDAPUtil.h"
#include "tests/support/LdapTestClient.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/Slapd.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using test::Slapd;

Bytes bindRequest(uint32_t id, const std::string& dn, const std::string& password) {
  return test::ldapSimpleBind(id, dn, password);
}

// A ModifyRequest (ID 7) that replaces alice's description.
Bytes modifyRequest() {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(7));
  auto op = BEREncoder::createApplication(6);
  op->AddChild(BEREncoder::createOctetString(Slapd::userDn("alice")));
  auto changes = BEREncoder::createSequence(true);
  auto change = BEREncoder::createSequence(true);
  // Operation 2 of a ModifyRequest's change is replace.
  change->AddChild(BEREncoder::createEnum(2));
  auto attr = BEREncoder::createSequence(true);
  attr->AddChild(BEREncoder::createOctetString("description"));
  auto values = BEREncoder::createSequence(true);
  // The values of an attribute are a SET, so the SEQUENCE tag 0x30 is changed to 0x31; the nested
  // contents are built the same way for both.
  values->setTagByte(0x31);
  values->AddChild(BEREncoder::createOctetString("changed through the gateway"));
  attr->AddChild(std::move(values));
  change->AddChild(std::move(attr));
  changes->AddChild(std::move(change));
  op->AddChild(std::move(changes));
  m->AddChild(std::move(op));
  return m->SaveData();
}

// A SearchRequest of base's subtree for entries with a description.
Bytes searchRequest(uint32_t id, const std::string& base) {
  // Context tag 7 is the filter choice "present", which carries just the attribute's name.
  return test::ldapSubtreeSearch(id, base, BEREncoder::createContextSpecific("description", 7));
}

Bytes searchEntry(uint32_t id, const std::string& dn, const std::string& description) {
  auto m = BEREncoder::createSequence(true);
  m->AddChild(BEREncoder::createInt(id));
  // Application tag 4 is SearchResultEntry: the DN, then a list of attributes, each a name with a
  // SET of values.
  auto op = BEREncoder::createApplication(4);
  op->AddChild(BEREncoder::createOctetString(dn));
  auto attrs = BEREncoder::createSequence(true);
  auto attr = BEREncoder::createSequence(true);
  attr->AddChild(BEREncoder::createOctetString("description"));
  auto values = BEREncoder::createSequence(true);
  values->setTagByte(0x31);
  values->AddChild(BEREncoder::createOctetString(description));
  attr->AddChild(std::move(values));
  attrs->AddChild(std::move(attr));
  op->AddChild(std::move(attrs));
  m->AddChild(std::move(op));
  return m->SaveData();
}

// A directory on a loopback port for one connection: once it has read
// `requests` messages it writes `answers` at once, then waits for the end.
class ScriptedDirectory {
 public:
  // The socket listens before the thread starts, so port() is valid on return and a connect that
  // comes before accept() waits in the backlog.
  ScriptedDirectory(size_t requests, Bytes answers) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, requests, answers = std::move(answers)] {
      UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      TcpSocket::setTimeouts(c.get(), 5000, 5000);
      Bytes in, m;
      size_t pos = 0, seen = 0;
      uint8_t b[4096];
      while (seen < requests) {
        while (BerStream::fullPacketAvailable(in, pos, m)) ++seen;
        // Leaves before another recv(), which would wait for bytes that the gateway has no reason
        // to send before it gets the answers.
        if (seen >= requests) break;
        const ssize_t n = ::recv(c.get(), b, sizeof b, 0);
        if (n <= 0) return;
        in.insert(in.end(), b, b + n);
      }
      ::send(c.get(), answers.data(), answers.size(), MSG_NOSIGNAL);
      // Keeps the connection open until the peer closes it or five seconds pass in silence, so
      // that the gateway does not take an early close for a lost directory.
      while (::recv(c.get(), b, sizeof b, 0) > 0) {
      }
    });
  }
  // accept() in the thread has no timeout, so a test has to let the gateway connect or this join
  // does not return.
  ~ScriptedDirectory() { thread_.join(); }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

struct Answer {
  int op = -1;
  uint32_t id = 0;
  int64_t code = -1;
  std::string text;  // the diagnostic message, or the entry's DN
};

class Client {
 public:
  explicit Client(int port) : fd_(TcpSocket::connect("127.0.0.1", port, 2000)) {
    TcpSocket::setTimeouts(fd_.get(), 5000, 5000);
  }
  void send(const Bytes& b) { ASSERT_EQ(::send(fd_.get(), b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Returns one message per call. Whatever arrived beyond it stays in in_ behind pos_, so
  // pipelined answers that came in a single read are handed out one after the other. Nothing is
  // returned on a close or after five seconds of silence.
  std::optional<Answer> next() {
    Bytes m;
    while (!BerStream::fullPacketAvailable(in_, pos_, m)) {
      uint8_t b[4096];
      const ssize_t n = ::recv(fd_.get(), b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      in_.insert(in_.end(), b, b + n);
    }
    Asn1Parser p;
    p.LoadData(m);
    const BERDecoder d(p.RootNode());
    // The tag's number tells the kind of answer: 1 for a bind, 4 for a search entry, 5 for the end
    // of a search, 7 for a modification and 24 for an extended operation.
    Answer a{p.RootNode().GetChildNode(1)->TagValue(), d.getInt("/0"), -1, ""};
    // An entry starts with its DN and has no result code, so code stays -1. The other responses
    // hold the code, the matched DN and the diagnostic message in this order, hence "/1/2" for the
    // text.
    if (a.op == 4) {
      a.text = d.getString("/1/0");
    } else {
      a.code = d.getInt("/1/0");
      a.text = d.getString("/1/2");
    }
    return a;
  }
  // Looks at the socket alone, not at bytes already buffered in in_. A closed connection is
  // readable too and so does not count as silent.
  bool silentFor(std::chrono::milliseconds t) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(t.count())) == 0;
  }

 private:
  UniqueFd fd_;
  Bytes in_;
  size_t pos_ = 0;
};

// Pass-through connections in front of the shared slapd, with a scripted proxy.
class ServerPassthroughTest : public ::testing::Test {
 protected:
  ServerPassthroughTest() {
    auto r = std::make_unique<test::SharedRecorder>();
    rec_ = r.get();
    log_->addTarget(std::move(r));
    config_.mode = 1;
    config_.listenerPortLDAP = static_cast<uint32_t>(test::freeTcpPort());
    config_.modeLDAPHost = "127.0.0.1";
    config_.modeLDAPPort = static_cast<uint32_t>(Slapd::shared().port());
    config_.ldapTimeout = 2;
    // The budget is shared by the whole process: failed connects of an earlier test could
    // otherwise hold back this one's.
    ServerPassthrough::resetRetryBudget();
  }
  // The join has to happen here, before members are destroyed: the connections' lambda uses mu_,
  // asked_ and reply_, which are declared after listener_ and so go before it. listener_ is null
  // when a test never called start().
  ~ServerPassthroughTest() override {
    if (listener_) {
      listener_->requestStop();
      listener_->join();
    }
  }
  void start() {
    // The configuration is copied here, so later changes to config_ do not reach the listener.
    // cache_ and maxTrackedSearchBytes_ are read through this for each new connection.
    auto cfg = std::make_shared<const NaxLGW::Config>(config_);
    listener_ = std::make_unique<LDAPListener>(log_, cfg, false);
    listener_->connectionFactory = [this](UniqueFd fd, const std::string& peer, bool tls,
                                          std::shared_ptr<const NaxLGW::Config> c,
                                          std::shared_ptr<const LogDispatcher> log) -> std::shared_ptr<ServerBase> {
      return std::make_shared<ServerPassthrough>(
          std::move(fd), peer, tls, c, log,
          [this](const SyncClientUserData& q, SyncClientResponse& r, bool, const std::optional<IpEndpoint>&) {
            // The exchange runs on a connection's thread while the test reads asked_ or changes
            // the reply, so all of it happens under the lock.
            std::lock_guard<std::mutex> g(mu_);
            asked_.push_back(q.user.value_or("") + "/" + q.password.value_or(""));
            r = reply_;
            // As the proxy does: the user's own DN comes back with the verdict.
            if (r.status == 0) {
              if (!r.userData) r.userData = SyncClientUserData{};
              // Written to the copy in r, so reply_ itself stays as the test set it. The DN is
              // built from the user name the gateway asked with, which ties the verdict to that
              // user.
              r.userData->syncAttributes = std::vector<std::string>{"__DN__=" + Slapd::userDn(q.user.value_or(""))};
            }
            // Reported apart from r.status: rc_ tells whether the exchange itself worked, the
            // status what the proxy decided.
            return rc_;
          },
          cache_, maxTrackedSearchBytes_);
    };
    listener_->start();
    for (int i = 0; i < 3000 && !listener_->started(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(listener_->started());
  }
  int port() const { return static_cast<int>(config_.listenerPortLDAP); }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
  }

  std::shared_ptr<LogDispatcher> log_ = std::make_shared<LogDispatcher>();
  test::SharedRecorder* rec_ = nullptr;
  NaxLGW::Config config_;
  std::shared_ptr<LDAPCache> cache_;
  size_t maxTrackedSearchBytes_ = ServerPassthrough::kMaxTrackedSearchBytes;
  std::unique_ptr<LDAPListener> listener_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  SyncClientResponse reply_;
  int32_t rc_ = 0;
};

// The client sends a password that slapd would refuse, so code 0 proves that the returned one was
// used. The proxy saw the client's password, with the DN shortened to the user name.
TEST_F(ServerPassthroughTest, PasswordReturnedByTheProxyIsTheOneUsedAtTheDirectory) {
  reply_.status = 0;
  reply_.userData = SyncClientUserData{};
  reply_.userData->returnedPassword = Slapd::kUserPassword;
  start();
  Client c(port());
  // The client's "password" is what the proxy verified (say, with a one-time code appended).
  c.send(bindRequest(5, Slapd::userDn("alice"), "Passw0rd!123456"));
  auto a = c.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op, 1);
  EXPECT_EQ(a->id, 5u);
  EXPECT_EQ(a->code, 0) << a->text;
  EXPECT_EQ(asked(), std::vector<std::string>{"alice/Passw0rd!123456"});
}

TEST_F(ServerPassthroughTest, ProxyRefusalsAreAnsweredWithoutTheDirectory) {
  // Each case pairs the outcome of the exchange (rc) and the proxy's verdict (status, authStatus)
  // with the exact text the client gets. Status 19 brings in authMessage and authStatus, giving
  // "Invalid password (2)"; status 7 and a failed exchange show just their number.
  struct Case {
    const char* name;
    int32_t rc;
    uint32_t status, authStatus;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"refused", 0, 19, 2, "Ambrel Proxy authentication failure: Invalid password (2)"},
      {"other status", 0, 7, 0, "Ambrel Proxy failure, rc: 7"},
      {"exchange failed", 20, 20, 0, "Ambrel Proxy communication failed, rc: 20"},
  };
  start();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // The listener keeps running across the cases, so the scripted reply is swapped under the
      // lock that the exchange takes.
      std::lock_guard<std::mutex> g(mu_);
      rc_ = k.rc;
      reply_ = SyncClientResponse{};
      reply_.status = k.status;
      reply_.authStatus = k.authStatus;
      reply_.authMessage = "Invalid password";
    }
    Client c(port());
    c.send(bindRequest(2, Slapd::userDn("alice"), Slapd::kUserPassword));
    auto a = c.next();
    ASSERT_TRUE(a);
    // 49 is invalidCredentials, whatever the reason for the refusal.
    EXPECT_EQ(a->code, 49);
    EXPECT_EQ(a->text, k.message);
    // Nothing else comes: the directory never saw a bind it could answer.
    EXPECT_TRUE(c.silentFor(200ms));
  }
}

// A password under another tag than [0] is no simple bind: refused, and never asked of the proxy service.
TEST_F(ServerPassthroughTest, CredentialsUnderAnotherTagAreRefusedWithoutAskingTheProxy) {
  start();
  // 0x04 is a plain OCTET STRING and 0x81 the context tag [1]; a simple password has to come under
  // 0x80.
  for (const uint8_t tag : {uint8_t{0x04}, uint8_t{0x81}}) {
    SCOPED_TRACE(static_cast<int>(tag));
    Bytes bind = bindRequest(2, Slapd::userDn("alice"), Slapd::kUserPassword);
    // The password ends the message, preceded by one tag and one length byte. With eight
    // characters the tag would be ten bytes before the end; the assertion below catches a layout
    // where this does not hold.
    const size_t at = bind.size() - std::string(Slapd::kUserPassword).size() - 2;
    ASSERT_EQ(bind[at], 0x80);
    bind[at] = tag;
    Client c(port());
    c.send(bind);
    auto a = c.next();
    ASSERT_TRUE(a);
    // 2 is protocolError: the message is refused for its form, not for its password.
    EXPECT_EQ(a->code, 2);
  }
  EXPECT_TRUE(asked().empty());
}

TEST_F(ServerPassthroughTest, UnreachableDirectoryWithoutCache) {
  // A port that was just free, so that connecting to it is refused.
  config_.modeLDAPPort = static_cast<uint32_t>(test::freeTcpPort());
  start();
  Client c(port());
  c.send(bindRequest(1, Slapd::userDn("alice"), Slapd::kUserPassword));
  auto a = c.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op, 1);
  EXPECT_EQ(a->code, 49) << "no bind can be verified";
  c.send(ldapcapture::bytes(ldapcapture::kSearchRequest));
  a = c.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op, 5);
  // 32 is noSuchObject, the answer to a search that neither directory nor cache can serve.
  EXPECT_EQ(a->code, 32);
  c.send(ldapcapture::bytes(ldapcapture::kWhoAmIRequest));
  a = c.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op, 24);
  EXPECT_EQ(a->code, 2);
  EXPECT_EQ(a->text, "unsupported extended operation");
  c.send(modifyRequest());
  a = c.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op, 7);
  EXPECT_EQ(a->code, 52) << "unavailable";
  // A filter the gateway cannot read (choice 12) gets its error.
  c.send(ldapcapture::bytes("3020020109631B04000A01000A0100020100020100010100AC060401610401313000"));
  a = c.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op, 5);
  EXPECT_EQ(a->code, 2);
  // The proxy is not consulted while the directory is away, not even for the bind with a DN and
  // password.
  EXPECT_TRUE(asked().empty());
  // Without a cache there is no retry budget: every connection tries.
  { Client again(port()); again.send(bindRequest(1, "cn=x", "y")); ASSERT_TRUE(again.next()); }
  EXPECT_EQ(rec_->count(7, "Delaying connect"), 0u);
  // One failure for each of the two connections: the five requests on the first one did not add a
  // line each.
  EXPECT_EQ(rec_->count(1, "Connection to remote LDAP server failed."), 2u);
}

TEST_F(ServerPassthroughTest, ForwardsOtherOperationsAndAnswersComeFromTheDirectory) {
  // A slapd of its own, because the modification would otherwise change the data that other tests
  // share.
  Slapd own;  // written to
  config_.modeLDAPPort = static_cast<uint32_t>(own.port());
  // Binds of an excluded DN skip the proxy, which is why asked() has to be empty after a
  // successful one.
  config_.excludeDNs = {Slapd::kAdminDn};
  start();
  Client c(port());
  c.send(bindRequest(1, Slapd::kAdminDn, Slapd::kAdminPassword));
  auto a = c.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, 0);
  EXPECT_TRUE(asked().empty());
  // A modification reaches slapd and its answer the client (an admin may write).
  c.send(modifyRequest());
  a = c.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op, 7);
  EXPECT_EQ(a->id, 7u);
  EXPECT_EQ(a->code, 0) << a->text;
}

// A bind sent under the ID of one still under way at the directory cannot
// take over that one's answer: neither the identity of the connection nor
// the password kept for an offline bind come from it.
TEST_F(ServerPassthroughTest, BindUnderTheIdOfABindUnderWayIsRefused) {
  config_.cacheMode = 1;
  config_.excludeDNs = {Slapd::kAdminDn};
  cache_ = std::make_shared<LDAPCache>(config_, log_);
  reply_.status = 0;
  start();
  Client c(port());
  const Bytes alice = bindRequest(5, Slapd::userDn("alice"), Slapd::kUserPassword);
  // Despite its name, both first holds the second bind alone; alice's is inserted in front of it.
  // Sending them in one piece lets the second arrive while the first is still under way.
  Bytes both = bindRequest(5, Slapd::kAdminDn, "guessed");
  both.insert(both.begin(), alice.begin(), alice.end());
  c.send(both);
  std::vector<int64_t> codes;
  for (int i = 0; i < 2; ++i) {
    auto a = c.next();
    if (!a) break;
    EXPECT_EQ(a->op, 1);
    EXPECT_EQ(a->id, 5u);
    codes.push_back(a->code);
  }
  // The refusal comes from the gateway and the success from the directory, so either may arrive
  // first; sorting leaves 0 and 2 in a fixed order.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int64_t>{0, 2}));
  EXPECT_TRUE(c.silentFor(200ms));
  // Asks the cache directly: the guessed password must have left no trace, while alice's bind can
  // be repeated offline.
  EXPECT_EQ(cache_->bind(Slapd::kAdminDn, "guessed"), LDAPResult::noSuchObject);
  EXPECT_EQ(cache_->bind(Slapd::userDn("alice"), Slapd::kUserPassword), LDAPResult::success);
}

// Answers of pipelined searches that come interleaved are collected for the
// cache within one bound for the whole connection, not one per search.
TEST_F(ServerPassthroughTest, EntriesCollectedForTheCacheAreBoundedPerConnection) {
  const std::string description(1000, 'd');
  // The order is what matters: the bind's answer, an entry for search 2, an entry for search 3,
  // then the end of each. Both searches are thus still open when the second entry arrives.
  Bytes answers = LDAPResult::toAsn1Node(LDAPResult{0, "", ""}, 1)->SaveData();
  for (const Bytes& b : {searchEntry(2, "cn=a,ou=one,o=x", description), searchEntry(3, "cn=b,ou=two,o=x", description),
                         LDAPResult::toResponse(LDAPResult{0, "", ""}, 2, LDAPUtil::SEARCH_DONE_RESP)->SaveData(),
                         LDAPResult::toResponse(LDAPResult{0, "", ""}, 3, LDAPUtil::SEARCH_DONE_RESP)->SaveData()})
    answers.insert(answers.end(), b.begin(), b.end());
  ScriptedDirectory directory(3, answers);  // the gateway's bind and both searches
  config_.modeLDAPPort = static_cast<uint32_t>(directory.port());
  config_.cacheMode = 1;
  cache_ = std::make_shared<LDAPCache>(config_, log_);
  // Each entry is a little over 1000 bytes because of its description. The first fits; with the
  // second the sum would be over 2000, so that answer is given up for the cache.
  maxTrackedSearchBytes_ = 1500;  // one answer fits, both together do not
  reply_.status = 0;
  start();
  const std::string alice = Slapd::userDn("alice");
  {
    // The scope closes the client before the test ends, so that the gateway can drop its side and
    // the directory's thread finishes for the join.
    Client c(port());
    Bytes requests = bindRequest(1, alice, Slapd::kUserPassword);
    for (const Bytes& b : {searchRequest(2, "ou=one,o=x"), searchRequest(3, "ou=two,o=x")})
      requests.insert(requests.end(), b.begin(), b.end());
    c.send(requests);
    std::vector<int> ops;
    for (int i = 0; i < 5; ++i) {
      auto a = c.next();
      ASSERT_TRUE(a);
      ops.push_back(a->op);
    }
    // Passing the bound costs caching alone: the client still gets the bind's answer, both entries
    // and both ends, in the directory's order.
    EXPECT_EQ(ops, (std::vector<int>{1, 4, 4, 5, 5}));
  }
  EXPECT_EQ(cache_->bind(alice, Slapd::kUserPassword), LDAPResult::success);
  // One of the two answers was stored, under the DN of the connection's bind.
  EXPECT_EQ(cache_->searchCount(alice), 1u);
}

}  // namespace
}  // namespace asx
