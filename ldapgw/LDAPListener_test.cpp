#include "ldapgw/LDAPListener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/util/Error.h"
#include "tests/support/TestSupport.h"
#include "tests/support/SharedRecorder.h"

namespace asx {
namespace {

using namespace std::chrono_literals;

using test::SharedRecorder;

// A connection object that stays until asked to stop.
struct ProbeConnection : ServerBase {
  UniqueFd fd;
  std::atomic<bool> sawStop{false};
  explicit ProbeConnection(UniqueFd f) : fd(std::move(f)) {}
  void wThreadProc() override {
    const char hello[] = "hi";
    (void)::send(fd.get(), hello, 2, MSG_NOSIGNAL);
    while (!stopRequested) std::this_thread::sleep_for(1ms);
    sawStop = true;
  }
};

// Waits for the peer to close; true when it did.
bool closedByPeer(int fd) {
  TcpSocket::setTimeouts(fd, 3000, 3000);
  char b[16];
  return ::recv(fd, b, sizeof b, 0) == 0;
}

class LDAPListenerTest : public ::testing::Test {
 protected:
  LDAPListenerTest() {
    auto r = std::make_unique<SharedRecorder>();
    rec_ = r.get();
    auto log = std::make_shared<LogDispatcher>();
    log->addTarget(std::move(r));
    log_ = log;
    config_.listenerPortLDAP = static_cast<uint32_t>(test::freeTcpPort());
    config_.listenerPortLDAPS = static_cast<uint32_t>(test::freeTcpPort());
  }
  std::unique_ptr<LDAPListener> make(bool tls) {
    return std::make_unique<LDAPListener>(log_, std::make_shared<const NaxLGW::Config>(config_), tls);
  }
  static void waitStarted(const LDAPListener& l) {
    for (int i = 0; i < 3000 && !l.started() && !l.startError(); ++i) std::this_thread::sleep_for(1ms);
  }

  SharedRecorder* rec_;
  std::shared_ptr<const LogDispatcher> log_;
  NaxLGW::Config config_;
};

TEST_F(LDAPListenerTest, ListensOnTheChosenPortAndHandsOverEveryConnection) {
  config_.listenerTimeout = 3;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    auto l = make(tls);
    std::mutex m;
    std::vector<std::shared_ptr<ProbeConnection>> made;
    std::vector<std::pair<std::string, bool>> seen;
    int receiveTimeoutMs = -1, sendTimeoutMs = -1;
    int noDelay = -1;
    l->connectionFactory = [&](UniqueFd fd, const std::string& peer, bool isTls,
                               std::shared_ptr<const NaxLGW::Config> cfg, std::shared_ptr<const LogDispatcher> lg) {
      EXPECT_EQ(cfg->listenerTimeout, 3u);
      EXPECT_EQ(lg.get(), log_.get());
      timeval tv{}, sendTv{};
      socklen_t len = sizeof tv;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
      len = sizeof sendTv;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTv, &len);
      int nd = 0;
      socklen_t ndLen = sizeof nd;
      ::getsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &nd, &ndLen);
      auto c = std::make_shared<ProbeConnection>(std::move(fd));
      std::lock_guard<std::mutex> g(m);
      receiveTimeoutMs = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
      sendTimeoutMs = static_cast<int>(sendTv.tv_sec * 1000 + sendTv.tv_usec / 1000);
      noDelay = nd;
      seen.emplace_back(peer, isTls);
      made.push_back(c);
      return c;
    };
    l->start();
    waitStarted(*l);
    ASSERT_TRUE(l->started());
    const int port = tls ? static_cast<int>(config_.listenerPortLDAPS) : static_cast<int>(config_.listenerPortLDAP);
    EXPECT_TRUE(rec_->waitFor(7, fmt::format("LDAP{} listener started on port {}.", tls ? "S" : "", port)));

    UniqueFd c1(TcpSocket::connect("127.0.0.1", port, 2000));
    UniqueFd c2(TcpSocket::connect("127.0.0.1", port, 2000));
    char b[2];
    TcpSocket::setTimeouts(c1.get(), 3000, 3000);
    TcpSocket::setTimeouts(c2.get(), 3000, 3000);
    ASSERT_EQ(::recv(c1.get(), b, 2, MSG_WAITALL), 2);
    ASSERT_EQ(::recv(c2.get(), b, 2, MSG_WAITALL), 2);
    {
      std::lock_guard<std::mutex> g(m);
      ASSERT_EQ(seen.size(), 2u);
      // The peer as "address:port" of the client's own end.
      for (size_t i = 0; i < 2; ++i) {
        sockaddr_in own{};
        socklen_t ownLen = sizeof own;
        ::getsockname((i == 0 ? c1 : c2).get(), reinterpret_cast<sockaddr*>(&own), &ownLen);
        EXPECT_EQ(seen[i].first, fmt::format("127.0.0.1:{}", ntohs(own.sin_port)));
        EXPECT_EQ(seen[i].second, tls);
      }
      // Every accepted connection waits at most listenerTimeout to read or write.
      EXPECT_EQ(receiveTimeoutMs, 3000);
      EXPECT_EQ(sendTimeoutMs, 3000);
      // The answers of a search go out in several writes, none held back for an acknowledgement.
      EXPECT_NE(noDelay, 0);
    }
    l->requestStop();
    l->join();
    EXPECT_TRUE(rec_->waitFor(7, "Thread LDAPListener terminated on request."));
    // Connections still running were asked to stop.
    for (const auto& c : made) {
      for (int i = 0; i < 3000 && !c->sawStop; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(c->sawStop);
    }
  }
}

TEST_F(LDAPListenerTest, AnUnknownModeClosesEveryConnectionAndLogsIt) {
  config_.mode = 7;
  auto l = make(false);
  bool called = false;
  l->connectionFactory = [&](UniqueFd, const std::string&, bool, std::shared_ptr<const NaxLGW::Config>,
                             std::shared_ptr<const LogDispatcher>) -> std::shared_ptr<ServerBase> {
    called = true;
    return nullptr;
  };
  l->start();
  waitStarted(*l);
  for (int i = 0; i < 2; ++i) {
    UniqueFd c(TcpSocket::connect("127.0.0.1", static_cast<int>(config_.listenerPortLDAP), 2000));
    EXPECT_TRUE(closedByPeer(c.get()));
  }
  ASSERT_TRUE(rec_->waitFor(1, "Listener Accept: "));
  l->requestStop();
  l->join();
  EXPECT_EQ(rec_->count("Unknown mode 7."), 2u);
  EXPECT_FALSE(called);
  EXPECT_TRUE(l->started());
}

TEST_F(LDAPListenerTest, APortInUseOrOutOfRangeEndsTheThreadWithTheRecordedError) {
  // Someone else listens on the port already.
  UniqueFd other(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(config_.listenerPortLDAP));
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other.get(), 1), 0);

  struct Case {
    uint32_t port;
    const char* message;
  } cases[] = {
      {config_.listenerPortLDAP, "Address already in use"},
      {0, "Invalid LDAP listener port 0"},
      {70000, "Invalid LDAP listener port 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    config_.listenerPortLDAP = c.port;
    auto l = make(false);
    l->start();
    l->join();
    EXPECT_FALSE(l->started());
    ASSERT_TRUE(l->startError());
    try {
      std::rethrow_exception(l->startError());
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_TRUE(rec_->waitFor(1, std::string("Listener Start: ")));
  }
}

TEST_F(LDAPListenerTest, ListensOnTheConfiguredInterfaceOnly) {
  config_.listenerInterface = "127.0.0.1";
  auto l = make(false);
  l->connectionFactory = [](UniqueFd fd, const std::string&, bool, std::shared_ptr<const NaxLGW::Config>,
                            std::shared_ptr<const LogDispatcher>) { return std::make_shared<ProbeConnection>(std::move(fd)); };
  l->start();
  waitStarted(*l);
  ASSERT_TRUE(l->started());
  EXPECT_EQ(test::listeningAddresses(static_cast<int>(config_.listenerPortLDAP), false),
            std::vector<std::string>{"127.0.0.1"});
  l->requestStop();
  l.reset();

  config_.listenerInterface = "ldap.example.com";
  auto bad = make(false);
  bad->start();
  waitStarted(*bad);
  EXPECT_FALSE(bad->started());
  EXPECT_TRUE(rec_->has(1, "listenerInterface 'ldap.example.com' is not an IPv4 address"));
}

// A connection that greets its client and ends when the client goes.
struct GreetingConnection : ServerBase {
  UniqueFd fd;
  std::function<void()> served;  // called on the serving thread before the greeting
  explicit GreetingConnection(UniqueFd f, std::function<void()> onServe) : fd(std::move(f)), served(std::move(onServe)) {}
  void wThreadProc() override {
    served();
    (void)::send(fd.get(), "hi", 2, MSG_NOSIGNAL);
    char b[16];
    while (!stopRequested) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(fd.get(), b, sizeof b, 0) <= 0) break;
    }
  }
};

bool greeted(int fd) {
  TcpSocket::setTimeouts(fd, 5000, 5000);
  char b[2];
  return ::recv(fd, b, sizeof b, MSG_WAITALL) == 2;
}

template <class Condition>
bool eventually(Condition c) {
  for (int i = 0; i < 5000; ++i) {
    if (c()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return c();
}

// The thread of a connection that ended accepts the next client itself; a
// client that comes while every thread is busy is taken by the listener;
// only a few threads wait on the socket; the stop ends their waits at once
// and closes the port.
TEST_F(LDAPListenerTest, ThreadsOfEndedConnectionsAcceptTheNextClients) {
  auto l = make(false);
  std::mutex m;
  std::vector<std::thread::id> madeOn, servedOn;  // per client, in order of arrival
  l->connectionFactory = [&](UniqueFd fd, const std::string&, bool, std::shared_ptr<const NaxLGW::Config>,
                             std::shared_ptr<const LogDispatcher>) {
    std::lock_guard<std::mutex> g(m);
    const size_t i = madeOn.size();
    madeOn.push_back(std::this_thread::get_id());
    servedOn.emplace_back();
    return std::make_shared<GreetingConnection>(std::move(fd), [&, i] {
      std::lock_guard<std::mutex> g2(m);
      servedOn[i] = std::this_thread::get_id();
    });
  };
  l->start();
  waitStarted(*l);
  ASSERT_TRUE(l->started());
  const int port = static_cast<int>(config_.listenerPortLDAP);
  auto connect = [&] { return UniqueFd(TcpSocket::connect("127.0.0.1", port, 2000)); };

  // One client after the other: once a thread waits on the socket, the next
  // client is made on the thread that served the one before (the listener
  // may still take one now and then while it leaves the socket).
  size_t acceptedByThread = 0;
  for (size_t i = 0; i < 20; ++i) {
    {
      UniqueFd c = connect();
      ASSERT_TRUE(greeted(c.get())) << i;
    }
    ASSERT_TRUE(eventually([&] { return l->followers() == 1 && l->activeConnections() == 0; })) << i;
    std::lock_guard<std::mutex> g(m);
    if (i > 0 && madeOn[i] == servedOn[i - 1]) ++acceptedByThread;
  }
  EXPECT_GT(acceptedByThread, 0u) << "the threads never took a client themselves";

  // A client holds the only thread: the next one is still served.
  UniqueFd busy = connect();
  ASSERT_TRUE(greeted(busy.get()));
  ASSERT_TRUE(eventually([&] { return l->followers() == 0; }));
  UniqueFd second = connect();
  EXPECT_TRUE(greeted(second.get())) << "the listener takes the socket back";

  // Many clients end at once: only a few of their threads stay on the socket.
  std::vector<UniqueFd> many;
  for (int i = 0; i < 6; ++i) {
    many.push_back(connect());
    ASSERT_TRUE(greeted(many.back().get())) << i;
  }
  many.clear();
  busy = UniqueFd();
  second = UniqueFd();
  ASSERT_TRUE(eventually([&] { return l->activeConnections() == 0 && l->followers() > 0; }));
  EXPECT_LE(l->followers(), LDAPListener::kMaxFollowers);

  // The stop ends the waits at once and closes the port.
  const auto begin = std::chrono::steady_clock::now();
  l->requestStop();
  l->join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
  EXPECT_EQ(l->connectionThreads(), 0u);
  EXPECT_THROW(TcpSocket::connect("127.0.0.1", port, 500), std::exception) << "the port is closed";
}

// A connection taken by a waiting thread that does not end at the stop
// leaves its thread running, but not the port open.
TEST_F(LDAPListenerTest, AConnectionThatOutlivesTheStopLeavesThePortClosed) {
  auto l = make(false);
  std::mutex m;
  std::set<std::thread::id> servingThreads;
  // Shared with the stubborn connection's thread, which may end after the test.
  struct Flags {
    std::atomic<bool> made{false}, release{false}, ended{false};
  };
  const auto flags = std::make_shared<Flags>();
  std::atomic<bool>& stubbornMade = flags->made;
  struct Stubborn : ServerBase {
    UniqueFd fd;
    std::shared_ptr<Flags> flags;
    Stubborn(UniqueFd f, std::shared_ptr<Flags> fl) : fd(std::move(f)), flags(std::move(fl)) {}
    void wThreadProc() override {
      (void)::send(fd.get(), "hi", 2, MSG_NOSIGNAL);
      while (!flags->release) std::this_thread::sleep_for(1ms);  // ignores the stop
      flags->ended = true;
    }
  };
  l->connectionFactory = [&](UniqueFd fd, const std::string&, bool, std::shared_ptr<const NaxLGW::Config>,
                             std::shared_ptr<const LogDispatcher>) -> std::shared_ptr<ServerBase> {
    std::lock_guard<std::mutex> g(m);
    // Made on a thread that served a client before: a waiting thread accepted it.
    if (!stubbornMade && servingThreads.count(std::this_thread::get_id())) {
      stubbornMade = true;
      return std::make_shared<Stubborn>(std::move(fd), flags);
    }
    return std::make_shared<GreetingConnection>(std::move(fd), [&] {
      std::lock_guard<std::mutex> g2(m);
      servingThreads.insert(std::this_thread::get_id());
    });
  };
  l->start();
  waitStarted(*l);
  ASSERT_TRUE(l->started());
  const int port = static_cast<int>(config_.listenerPortLDAP);
  UniqueFd held;
  for (int i = 0; i < 20 && !stubbornMade; ++i) {
    ASSERT_TRUE(eventually([&] { return l->activeConnections() == 0; }));
    if (i > 0) {
      ASSERT_TRUE(eventually([&] { return l->followers() > 0; }));
    }
    UniqueFd c(TcpSocket::connect("127.0.0.1", port, 2000));
    ASSERT_TRUE(greeted(c.get())) << i;
    if (stubbornMade) held = std::move(c);
  }
  ASSERT_TRUE(stubbornMade) << "no waiting thread took a client";
  l->requestStop();
  l->join();
  EXPECT_THROW(TcpSocket::connect("127.0.0.1", port, 500), std::exception) << "the port is closed";
  flags->release = true;
  EXPECT_TRUE(eventually([&] { return flags->ended.load(); }));
}

}  // namespace
}  // namespace asx
