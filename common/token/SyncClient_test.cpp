#include "common/token/SyncClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/token/DynToken.h"
#include "common/token/DynTokenTables.h"
#include "common/tls/TcpSocket.h"
#include "common/tls/TlsStream.h"
#include "tests/support/FakeTokenListener.h"
#include "tests/support/FakeTokenService.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestServer.h"

namespace asx {
namespace {

using test::TestPki;
using ::testing::HasSubstr;
using MT = SyncMessageToken;
using UT = SyncUserToken;
using PT = ProxyResponseToken;
using DT = DomainResponseToken;
using ET = EventToken;

using Lines = test::SharedRecorder;

// A reply as the service sends it.
DynToken reply(uint32_t status = 0, bool withDomains = true, bool withSurname = true) {
  DynToken user(UT::tokenID);
  user.setString(UT::eUser, std::string("ALICE"));
  user.setString(UT::ePassword, std::string(""));
  user.setStringArray(UT::eGroups, std::vector<std::string>{"admins", "staff"});
  user.setString(UT::eGivenName, std::string("Alice"));
  if (withSurname) user.setString(UT::eSurname, std::string("Aliceson"));
  user.setStringArray(UT::eSyncAttributes, std::vector<std::string>{"mail=alice@example.com", "x==y"});
  DynToken verdict(PT::tokenID);
  verdict.setUInt(PT::eStatus, status);
  verdict.setUInt(PT::eAuthStatus, status == 0 ? 0 : 2);
  verdict.setString(PT::eAuthMessage, std::string(status == 0 ? "" : "Invalid credentials"));
  verdict.setUInt(PT::eAuthPolicyValue, 7);
  DynToken out(MT::tokenID);
  out.setDynToken(MT::eSyncUserToken, user);
  out.setDynToken(MT::eProxyResponseToken, verdict);
  if (withDomains) {
    DynToken d(DT::tokenID);
    d.setString(DT::eDomainName, std::string("corp"));
    d.setString(DT::eDomainServer, std::string("agent1"));
    d.setUInt(DT::eSyncStatus, 0x00020005);
    out.setDynTokenArray(MT::eDomainResponsesToken, std::vector<DynToken>{d});
  }
  return out;
}


using FakeService = test::FakeTokenService;

SyncClientRequestConfig configFor(int port) {
  const TestPki& pki = TestPki::shared();
  SyncClientRequestConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.pkcs12File = pki.clientP12();
  c.pkcs12Password = pki.password();
  c.caFile = pki.file("none.cer");
  return c;
}

SyncClientUserData alice() {
  SyncClientUserData u;
  u.user = "alice";
  u.password = "Passw0rd!";
  u.syncAttributes = std::vector<std::string>{"OTP_NOTIFICATION=1"};
  u.userAttributeRequest = std::vector<std::string>{"__DN__", "__GROUPDN__"};
  return u;
}

struct Exchange {
  LogDispatcher log;
  Lines* lines;
  SyncClientResponse response;
  int32_t rc = -1;
  Exchange() {
    auto l = std::make_unique<Lines>();
    lines = l.get();
    log.addTarget(std::move(l));
  }
  void go(const SyncClientRequestConfig& c, const SyncClientUserData& u, const std::optional<IpEndpoint>& ep = {},
          const std::string& id = "", const SyncClientEventCallback& cb = {}) {
    rc = SyncClient::sendSyncPacket(log, c, u, response, false, ep, id, cb);
  }
};

TEST(SyncClient, FullReplyIsRead) {
  FakeService svc([](TlsStream& s, FakeService& f) {
    f.read(s);
    reply().send(s);
  });
  Exchange r;
  r.go(configFor(svc.port), alice(), IpEndpoint{"10.1.2.3", 5555}, "my-id");
  svc.done.wait();
  ASSERT_EQ(r.rc, 0) << svc.error;
  EXPECT_EQ(r.response.status, 0u);
  ASSERT_TRUE(r.response.userData);
  EXPECT_EQ(r.response.userData->returnedUser, "ALICE");
  EXPECT_THAT(r.response.userData->groups, ::testing::ElementsAre("admins", "staff"));
  EXPECT_EQ(r.response.userData->surname, "Aliceson");
  EXPECT_EQ(r.response.authPolicyValue, 7u);
  ASSERT_EQ(r.response.domains.size(), 1u);
  EXPECT_EQ(r.response.domains[0].domainServer, "agent1");
  EXPECT_EQ(r.response.domains[0].responseFlags, 2u);
  EXPECT_EQ(r.response.domains[0].actionFlags, 5u);
  EXPECT_TRUE(r.lines->has(7, "Sending SyncPacket to 127.0.0.1:" + std::to_string(svc.port) + ", syncUUID: my-id"));
  EXPECT_TRUE(r.lines->has(7, "Sync done"));

  ASSERT_EQ(svc.received.size(), 1u);
  const DynToken& req = svc.received[0];
  EXPECT_EQ(req.getID(), MT::tokenID);
  EXPECT_EQ(req.getUInt(MT::eClientType), 1u);
  EXPECT_EQ(req.getString(MT::eVersion, true), "1.2.3.4");
  EXPECT_EQ(req.getUInt(MT::eTTL), 30000u);
  EXPECT_EQ(req.getString(MT::eSyncMessageID, true), "my-id");
  EXPECT_EQ(req.getString(MT::eBuildDate, true), "");
  const DynToken u = req.getDynToken(MT::eSyncUserToken);
  EXPECT_EQ(u.getUInt(UT::SyncType), 257u);
  EXPECT_EQ(u.getString(UT::eUser, true), "alice");
  EXPECT_EQ(u.getString(UT::ePassword, true), "Passw0rd!");
  EXPECT_EQ(u.getString(UT::eWorkstation, true), "10.1.2.3");
  EXPECT_THAT(u.getStringArray(UT::eSyncAttributes, true), ::testing::ElementsAre("OTP_NOTIFICATION=1"));
  EXPECT_THAT(u.getStringArray(UT::eUserAttributeRequest, true), ::testing::ElementsAre("__DN__", "__GROUPDN__"));
  EXPECT_FALSE(u.has(UT::eOTPEnrollmentData));
}

TEST(SyncClient, DefaultsOfTheRequest) {
  FakeService svc([](TlsStream& s, FakeService& f) {
    f.read(s);
    reply(19).send(s);
  });
  Exchange r;
  SyncClientUserData u;
  u.user = "bob";
  r.go(configFor(svc.port), u);
  svc.done.wait();
  ASSERT_EQ(r.rc, 0) << svc.error;
  EXPECT_EQ(r.response.status, 19u) << "a refused logon is still a reply";
  EXPECT_EQ(r.response.authMessage, "Invalid credentials");
  const DynToken req = svc.received.at(0);
  EXPECT_THAT(req.getString(MT::eSyncMessageID, true),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  const DynToken ut = req.getDynToken(MT::eSyncUserToken);
  EXPECT_EQ(ut.getString(UT::eWorkstation, true), "WebEnroll");
  EXPECT_FALSE(ut.has(UT::ePassword));
  EXPECT_FALSE(ut.has(UT::eSyncAttributes));
  EXPECT_FALSE(ut.has(UT::eUserAttributeRequest));
}

TEST(SyncClient, BadEndpointKeepsWebEnroll) {
  FakeService svc([](TlsStream& s, FakeService& f) {
    f.read(s);
    reply().send(s);
  });
  Exchange r;
  r.go(configFor(svc.port), alice(), IpEndpoint{"not-an-ip", 1});
  svc.done.wait();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(svc.received.at(0).getDynToken(MT::eSyncUserToken).getString(UT::eWorkstation, true), "WebEnroll");
  EXPECT_TRUE(r.lines->has(1, "not an IP end point"));
}

TEST(SyncClient, IncompleteRepliesFail) {
  struct Case {
    const char* name;
    DynToken token;
  } cases[] = {
      {"no domain list", reply(0, false, true)},
      {"no surname", reply(0, true, false)},
      {"only a verdict", [] {
         DynToken t(MT::tokenID);
         t.setDynToken(MT::eProxyResponseToken, reply().getDynToken(MT::eProxyResponseToken));
         return t;
       }()},
  };
  for (auto& c : cases) {
    FakeService svc([&c](TlsStream& s, FakeService& f) {
      f.read(s);
      c.token.send(s);
    });
    Exchange r;
    r.go(configFor(svc.port), alice());
    svc.done.wait();
    EXPECT_EQ(r.rc, 1) << c.name;
    EXPECT_EQ(r.response.status, 20u) << c.name;
    EXPECT_FALSE(r.response.userData) << c.name << ": nothing of a partial reply remains";
    EXPECT_TRUE(r.lines->has(1, "Sync failed: ")) << c.name;
  }
}

TEST(SyncClient, EventRound) {
  // Answered, with the empty text: the answer goes back in place of the event.
  {
    FakeService svc([](TlsStream& s, FakeService& f) {
      f.read(s);
      test::FakeTokenListener::event(3, "Enter code").send(s);
      f.read(s);
      reply().send(s);
    });
    Exchange r;
    std::vector<std::pair<uint32_t, std::string>> seen;
    r.go(configFor(svc.port), alice(), {}, "", [&](uint32_t id, const std::string& data) {
      seen.emplace_back(id, data);
      return std::optional<std::string>("");
    });
    svc.done.wait();
    EXPECT_EQ(r.rc, 0) << svc.error;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(3u, std::string("Enter code")));
    ASSERT_EQ(svc.received.size(), 2u);
    const DynToken answer = svc.received[1].getDynToken(MT::eEventToken);
    EXPECT_EQ(answer.getID(), ET::tokenID);
    EXPECT_EQ(answer.getString(ET::eReturnData, true), "");
    EXPECT_FALSE(answer.has(ET::eEventID));
  }
  // No answer: nothing is sent, the next token is the reply.
  {
    FakeService svc([](TlsStream& s, FakeService& f) {
      f.read(s);
      test::FakeTokenListener::event(3, "Enter code").send(s);
      reply().send(s);
    });
    Exchange r;
    r.go(configFor(svc.port), alice(), {}, "", [](uint32_t, const std::string&) { return std::nullopt; });
    svc.done.wait();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(svc.received.size(), 1u);
  }
  // A second event is not handled: it is taken as the reply, which then lacks its parts.
  {
    FakeService svc([](TlsStream& s, FakeService& f) {
      f.read(s);
      test::FakeTokenListener::event(3, "first").send(s);
      f.read(s);
      test::FakeTokenListener::event(4, "second").send(s);
    });
    Exchange r;
    int calls = 0;
    r.go(configFor(svc.port), alice(), {}, "", [&](uint32_t, const std::string&) {
      ++calls;
      return std::optional<std::string>("123456");
    });
    svc.done.wait();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.response.status, 20u);
  }
}

TEST(SyncClient, ConnectionFailures) {
  const TestPki& pki = TestPki::shared();
  {
    Exchange r;
    const int port = test::freeTcpPort();
    r.go(configFor(port), alice());
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.response.status, 20u);
    EXPECT_TRUE(r.lines->has(1, "Sync failed: "));
  }
  {
    Exchange r;
    auto c = configFor(1);
    c.pkcs12Password = "wrong";
    r.go(c, alice());
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.response.status, 20u);
  }
  {
    // A listener that accepts but never makes the handshake: the I/O time-out ends the call.
    FakeService svc([](TlsStream&, FakeService&) {}, false);
    Exchange r;
    auto c = configFor(svc.port);
    c.ioTimeoutMs = 300;
    const auto t0 = std::chrono::steady_clock::now();
    r.go(c, alice());
    EXPECT_EQ(r.rc, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  }
  {
    // A server certificate outside our CA list is refused.
    FakeService svc([](TlsStream& s, FakeService& f) {
      f.read(s);
      reply().send(s);
    });
    Exchange r;
    auto c = configFor(svc.port);
    c.pkcs12File = pki.foreignClientP12();  // trusts only the foreign CA
    r.go(c, alice());
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(svc.received.empty());
  }
}

TEST(SyncClient, AHandshakeThatOnlyTricklesEndsWithinTheTimeOut) {
  // A server (or a hop before it) that sends the start of a large handshake
  // record and then a byte now and then, each well within the I/O time-out.
  int port = 0;
  const int fd = test::listenLoopback(1, port);
  std::atomic<bool> done{false};
  std::thread server([&] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    const uint8_t header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
    (void)::send(c, header, sizeof header, MSG_NOSIGNAL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    const uint8_t byte = 0x02;
    while (!done && std::chrono::steady_clock::now() < until) {
      if (::send(c, &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(c);
  });
  Exchange r;
  auto c = configFor(port);
  c.ioTimeoutMs = 500;
  const auto t0 = std::chrono::steady_clock::now();
  r.go(c, alice());
  const auto took = std::chrono::steady_clock::now() - t0;
  done = true;
  server.join();
  ::close(fd);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.response.status, 20u);
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(SyncClient, ReplacedCertificateFileTakesEffect) {
  const TestPki& pki = TestPki::shared();
  test::TempDir t;
  const std::string p12 = t.file("client.p12");
  test::writeFile(p12, test::readFile(pki.clientP12()));
  auto config = [&](int port) {
    SyncClientRequestConfig c = configFor(port);
    c.pkcs12File = p12;
    return c;
  };
  {
    FakeService svc([](TlsStream& s, FakeService& f) {
      f.read(s);
      reply().send(s);
    });
    Exchange r;
    r.go(config(svc.port), alice());
    svc.done.wait();
    EXPECT_EQ(r.rc, 0) << svc.error;
  }
  // Another certificate in the same file: the next call presents it (and is refused by this service).
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  test::writeFile(p12 + ".new", test::readFile(pki.foreignClientP12()));
  std::filesystem::rename(p12 + ".new", p12);
  FakeService svc([](TlsStream& s, FakeService& f) {
    f.read(s);
    reply().send(s);
  });
  Exchange r;
  r.go(config(svc.port), alice());
  svc.done.wait();
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(svc.received.empty());
}

// A service that answers connections one after another with one context that
// resumes sessions, and tells for each whether its handshake resumed one.
struct ResumingService {
  int fd = -1;
  int port = 0;
  std::shared_ptr<TlsContext> ctx;
  ResumingService() {
    ctx = test::testServerContext(CertificateTrust::Usage::TlsClient, true);
    fd = test::listenLoopback(4, port);
  }
  ~ResumingService() { ::close(fd); }
  // Serves one call; none when the exchange failed.
  std::future<std::optional<bool>> serveOne() {
    return std::async(std::launch::async, [this]() -> std::optional<bool> {
      const int c = ::accept(fd, nullptr, nullptr);
      try {
        TcpSocket::setTimeouts(c, 5000, 5000);
        auto stream = TlsStream::accept(c, ctx);
        DynToken::recv(*stream);
        reply().send(*stream);
        return stream->resumed();
      } catch (const std::exception&) {
        return std::nullopt;
      }
    });
  }
};

TEST(SyncClient, ResumesTheSessionOfTheListenerUnlessTold) {
  ResumingService svc;
  struct Call {
    const char* name;
    bool offer;
    int port;
    bool resumed;
  } calls[] = {
      {"first call", true, svc.port, false},
      {"second call", true, svc.port, true},
      {"a call that offers nothing", false, svc.port, false},
      {"third call", true, svc.port, true},
  };
  for (const Call& c : calls) {
    auto served = svc.serveOne();
    SyncClientRequestConfig config = configFor(c.port);
    config.resumeSessions = c.offer;
    Exchange r;
    r.go(config, alice());
    EXPECT_EQ(r.rc, 0) << c.name;
    const std::optional<bool> resumed = served.get();
    ASSERT_TRUE(resumed) << c.name;
    EXPECT_EQ(*resumed, c.resumed) << c.name;
  }
  // Sessions are kept per listener: another port of the same host starts afresh.
  ResumingService other;
  auto served = other.serveOne();
  Exchange r;
  r.go(configFor(other.port), alice());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(served.get(), std::optional<bool>(false));
}

TEST(SyncClient, Variables) {
  const std::optional<std::vector<std::string>> list = std::vector<std::string>{"a=1", "b=2", "a=3", "=x", "novalue", "x==y"};
  EXPECT_EQ(SyncClient::getSingleValueVariable(list, "a"), "1");
  EXPECT_EQ(SyncClient::getMultiValueVariable(list, "a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(SyncClient::getSingleValueVariable(list, "A"), std::nullopt);
  EXPECT_EQ(SyncClient::getMultiValueVariable(list, "A"), std::vector<std::string>{});
  EXPECT_EQ(SyncClient::getSingleValueVariable(list, "x"), "=y");
  EXPECT_EQ(SyncClient::getSingleValueVariable(list, ""), std::nullopt);
  EXPECT_EQ(SyncClient::getSingleValueVariable(list, "novalue"), std::nullopt);
  EXPECT_EQ(SyncClient::getSingleValueVariable(std::nullopt, "a"), std::nullopt);
  EXPECT_EQ(SyncClient::getMultiValueVariable(std::nullopt, "a"), std::nullopt);
}

// Message IDs: version-4 GUIDs, never the same twice, whichever thread
// asks, and not the parent's in a forked child.
TEST(SyncClientGuid, RandomVersionFourAndNeverRepeated) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& m : made)
    threads.emplace_back([&m] {
      for (int i = 0; i < 2000; ++i) m.push_back(SyncClient::newGuid());  // many pools' worth
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& m : made)
    for (const auto& g : m) {
      ASSERT_TRUE(std::regex_match(g, form)) << g;
      all.insert(g);
    }
  EXPECT_EQ(all.size(), 8000u);

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  SyncClient::newGuid();  // the pool holds bytes now
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string g = SyncClient::newGuid();
    _exit(::write(pipe[1], g.data(), g.size()) == static_cast<ssize_t>(g.size()) ? 0 : 1);
  }
  const std::string parents = SyncClient::newGuid();
  char buf[36];
  ASSERT_EQ(::read(pipe[0], buf, sizeof buf), 36);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipe[0]);
  ::close(pipe[1]);
  EXPECT_NE(std::string(buf, 36), parents);
}

}  // namespace
}  // namespace asx
