/*
 * Exercises the listener over real UDP sockets on the loopback address and judges it from outside:
 * by the answers a client gets, the log lines a recorder collects, the counters of the shared
 * request threads and the kernel's count of context switches. A test sets config_ before it builds
 * the listener, which gets a copy, and installs makeWorker before the listener's thread starts,
 * since that thread and the request threads use it without a lock of the test's. Where workers
 * block on a flag of a test, the test sets it and waits for running() to reach 0 before it
 * returns, because they refer to its local variables. Polling loops with an upper bound stand in
 * for signals, so a failure ends in a failed check and not in a hang.
 */
#include "radiusgw/RadiusListener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "common/util/Error.h"
#include "radiusgw/RadiusPacket.h"
#include "radiusgw/RadiusTestSupport.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using radiustest::SharedRecorder;
using radiustest::UdpClient;

// Answers every datagram with "re:" and its content through the listener's socket.
std::function<void()> echoWorker(RadiusRequest r) {
  // The closure owns the request and with it a share of the socket, so the descriptor stays open
  // until the closure is destroyed, whatever became of the listener.
  return [r = std::move(r)] {
    // Built from the iterators and sent with its size, so zero octets in the datagram come back
    // too.
    const std::string reply = "re:" + std::string(r.datagram.begin(), r.datagram.end());
    ::sendto(r.socket->get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&r.client),
             sizeof r.client);
  };
}

// One thread pool and one log serve all listeners of a test. Listeners are locals of the test body
// and thus end before the fixture's destructor stops the pool.
class RadiusListenerTest : public ::testing::Test {
 protected:
  RadiusListenerTest() : port_(static_cast<uint32_t>(test::freeUdpPort())) {
    auto r = std::make_unique<SharedRecorder>();
    // The plain pointer is taken before the log gets the ownership; it stays valid as long as the
    // log does.
    rec_ = r.get();
    // Targets are added through this non-const pointer, as log_ gives access to a const dispatcher
    // only.
    auto log = std::make_shared<LogDispatcher>();
    log->addTarget(std::move(r));
    log_ = log;
  }
  // Request threads waiting on a socket hold the listener's state, and with
  // it the pool, past the test: end and join them here, not at exit.
  ~RadiusListenerTest() override { workers_->stop(KeptThreads::Clock::now() + 5s); }
  // Port 0 stands for the fixture's port_, so a listener on port 0 itself cannot be made here. The
  // retry delay of 20 ms replaces the default of 500 ms to keep failed binds short.
  std::unique_ptr<RadiusListener> make(bool auth = true, uint32_t port = 0) {
    return std::make_unique<RadiusListener>(log_, std::make_shared<const NaxRadiusGateway::Config>(config_), auth,
                                            port ? port : port_, workers_, 20ms);
  }
  // Waits about 3 seconds at least before it gives up, and returns early on a start error as well.
  // It reports nothing, so a caller that depends on the listener checks started() itself.
  static void waitStarted(const RadiusListener& l) {
    for (int i = 0; i < 3000 && !l.started() && !l.startError(); ++i) std::this_thread::sleep_for(1ms);
  }

  uint32_t port_;
  SharedRecorder* rec_;
  std::shared_ptr<const LogDispatcher> log_;
  NaxRadiusGateway::Config config_;
  std::shared_ptr<KeptThreads> workers_ = RadiusListener::makeRequestThreads();
};

TEST_F(RadiusListenerTest, EveryDatagramGetsAWorkerThatAnswersThroughTheListenersSocket) {
  for (bool auth : {true, false}) {
    SCOPED_TRACE(auth);
    // A request thread of the first round may still hold the old socket, which stays open as long
    // as anyone does; the second round therefore gets a port of its own.
    port_ = static_cast<uint32_t>(test::freeUdpPort());
    auto l = make(auth);
    std::mutex m;
    std::vector<RadiusRequest> seen;
    // Runs on whichever thread received the datagram, hence the mutex. The request is copied into
    // the list first, since the worker then takes the original by move.
    l->makeWorker = [&](RadiusRequest r) {
      {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(r);
      }
      return echoWorker(std::move(r));
    };
    const auto before = std::chrono::system_clock::now();
    l->start();
    waitStarted(*l);
    ASSERT_TRUE(l->started());
    EXPECT_TRUE(rec_->waitFor(
        7, fmt::format("UDP listener for {} started on port {} (0).", auth ? "Auth" : "Acct", port_)));
    UdpClient client;
    // The explicit length keeps the zero octet: without it the string would end after two octets.
    // Four go out, and with the three of "re:" seven come back.
    client.sendTo(static_cast<int>(port_), std::string("\x01\x02\0x", 4));
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, std::string("re:\x01\x02\0x", 7));
    {
      std::lock_guard<std::mutex> g(m);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].auth, auth);
      EXPECT_EQ(seen[0].datagram.size(), 4u);
      EXPECT_EQ(ntohs(seen[0].client.sin_port), client.localPort());
      EXPECT_EQ(seen[0].client.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
      EXPECT_GE(seen[0].arrival, before);
      EXPECT_EQ(seen[0].log.get(), log_.get());
      EXPECT_NE(seen[0].config, nullptr);
    }
    EXPECT_TRUE(rec_->waitFor(5, "activeThreads: 1"));
    l->requestStop();
    l->join();
    EXPECT_TRUE(rec_->waitFor(7, "Thread RadiusListener terminated on request."));
  }
}

TEST_F(RadiusListenerTest, UnsignedRequestsAreDroppedBeforeAnyWorkerWhenTheSettingAsks) {
  using namespace NaxRadius;
  config_.requireMessageAuthenticator = 1;
  config_.sharedSecret = "listener-secret";
  auto l = make(true);
  std::atomic<int> made{0};
  l->makeWorker = [&](RadiusRequest r) {
    ++made;
    return echoWorker(std::move(r));
  };
  l->start();
  waitStarted(*l);
  ASSERT_TRUE(l->started());
  // The Message-Authenticator is set last because its HMAC covers the whole packet, the Request
  // Authenticator and User-Name included. With the wrong secret the attribute is present but does
  // not match, which is another case than a missing one.
  auto request = [&](bool signedWithTheSecret, uint8_t id) {
    RadiusPacket p(RadiusCode::ACCESS_REQUEST, id);
    p.SetAuthenticator(config_.sharedSecret, std::nullopt);
    p.SetAttribute(RadiusAttribute(RadiusAttributeType::USER_NAME, std::string_view("alice")));
    p.SetMessageAuthenticator(signedWithTheSecret ? config_.sharedSecret : "guessed", std::nullopt);
    return std::string(p.encoded().begin(), p.encoded().end());
  };
  UdpClient client;
  // The identifiers 0 to 49 differ, so none of these counts as a repetition of another. They are
  // queued ahead of the signed request, so its answer shows that the listener got past them.
  for (uint8_t i = 0; i < 50; ++i) client.sendTo(static_cast<int>(port_), request(false, i));
  client.sendTo(static_cast<int>(port_), request(true, 99));
  ASSERT_TRUE(client.receive()) << "the signed one gets its worker";
  EXPECT_EQ(made, 1);
  EXPECT_EQ(rec_->count(3, "does not match: discarded"), 1u) << "one line for the flood, its count follows later";
  // Shorter than the 20 octets of a RADIUS header, so it is not judged as an unsigned
  // Access-Request but handed on, and made rises from 1 to 2.
  client.sendTo(static_cast<int>(port_), "\x01\x01\x00\x05x");  // no packet: the worker says so
  EXPECT_TRUE(client.receive());
  EXPECT_EQ(made, 2);
}

TEST_F(RadiusListenerTest, TenDatagramsStartTenWorkers) {
  auto l = make();
  std::atomic<int> ran{0};
  // Keeps every worker busy until all ten have begun; ran could otherwise reach 10 with one thread
  // that served them in turn.
  std::atomic<bool> release{false};
  l->makeWorker = [&](RadiusRequest) -> std::function<void()> {
    return [&] {
      ++ran;
      while (!release) std::this_thread::sleep_for(1ms);
    };
  };
  l->start();
  waitStarted(*l);
  UdpClient client;
  for (int i = 0; i < 10; ++i) client.sendTo(static_cast<int>(port_), "x");
  for (int i = 0; i < 3000 && ran < 10; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran, 10);
  EXPECT_TRUE(rec_->waitFor(5, "activeThreads: 10"));
  EXPECT_EQ(workers_->running(), 10u);
  release = true;
  // running() counts threads at work, not those that wait on the socket: it falls to 0 here
  // although a request thread may stay for kIdleKeep, longer than this loop is meant to take.
  for (int i = 0; i < 3000 && workers_->running() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(workers_->running(), 0u);
}

TEST_F(RadiusListenerTest, WithoutAWorkerADatagramIsDropped) {
  auto l = make();
  l->start();
  waitStarted(*l);
  UdpClient client;
  client.sendTo(static_cast<int>(port_), "abc");
  EXPECT_TRUE(rec_->waitFor(7, fmt::format("Datagram of 3 bytes from 127.0.0.1:{} dropped: no worker.",
                                           client.localPort())));
  EXPECT_EQ(workers_->running(), 0u);
}

TEST_F(RadiusListenerTest, AModeWithoutWorkersLogsEveryDatagramAndKeepsListening) {
  config_.mode = 7;
  auto l = make();
  bool called = false;
  l->makeWorker = [&](RadiusRequest r) {
    called = true;
    return echoWorker(std::move(r));
  };
  l->start();
  waitStarted(*l);
  UdpClient client;
  client.sendTo(static_cast<int>(port_), "a");
  // The second datagram goes out only after the error for the first was logged, so its own error
  // shows that the listener went on receiving after a failure.
  ASSERT_TRUE(rec_->waitFor(1, "Listener Receive: "));
  client.sendTo(static_cast<int>(port_), "b");
  for (int i = 0; i < 3000 && rec_->count("Listener Receive: ") < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rec_->count("Listener Receive: "), 2u);
  EXPECT_EQ(rec_->count("No worker for mode 7"), 2u);
  EXPECT_FALSE(called);
  EXPECT_FALSE(l->startError());
}

TEST_F(RadiusListenerTest, APortInUseFailsAtOnceWithoutRetry) {
  // Holds the port until the test ends, so a retry could not succeed either.
  UdpClient holder(static_cast<int>(port_));
  auto l = make();
  l->start();
  l->join();  // the thread ends after the first attempt
  EXPECT_FALSE(l->started());
  ASSERT_TRUE(l->startError());
  EXPECT_EQ(rec_->count("Listener Start failed: AddressAlreadyInUse: "), 1u);
  try {
    std::rethrow_exception(l->startError());
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("Cannot bind UDP port {}: Address already in use", port_));
  }
}

TEST_F(RadiusListenerTest, BindsTheConfiguredInterfaceOnly) {
  config_.listenerInterface = "127.0.0.1";
  {
    auto l = make();
    l->start();
    for (int i = 0; i < 300 && !l->started(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(l->started());
    EXPECT_EQ(test::listeningAddresses(static_cast<int>(port_), true), std::vector<std::string>{"127.0.0.1"});
  }
  // A host name is not resolved: the setting takes an IPv4 address, and other text ends the start
  // with an error that quotes it.
  config_.listenerInterface = "radius.example.com";
  auto bad = make();
  bad->start();
  bad->join();  // no retry: the text will not change
  ASSERT_TRUE(bad->startError());
  EXPECT_EQ(rec_->count("listenerInterface 'radius.example.com' is not an IPv4 address"), 1u);
}

TEST_F(RadiusListenerTest, APortOutOfRangeFailsAtOnce) {
  // The two values next to the valid range of 1 to 65535. The listener is built directly because
  // make() would replace 0 by port_.
  for (uint32_t port : {0u, 65536u}) {
    SCOPED_TRACE(port);
    RadiusListener l(log_, std::make_shared<const NaxRadiusGateway::Config>(config_), true, port, workers_, 20ms);
    l.start();
    l.join();
    ASSERT_TRUE(l.startError());
    EXPECT_TRUE(rec_->waitFor(1, fmt::format("Listener Start: ")));
    EXPECT_GE(rec_->count(fmt::format("Invalid RADIUS listener port {}", port)), 1u);
  }
}

TEST_F(RadiusListenerTest, TheSocketOutlivesTheListenerWhileAWorkerHoldsIt) {
  auto l = make();
  std::atomic<bool> release{false};
  std::atomic<bool> sent{false};
  l->makeWorker = [&](RadiusRequest r) -> std::function<void()> {
    // The worker's share of the socket is what the late answer depends on: the listener's thread
    // has been joined by the time release is set.
    return [&, r = std::move(r)] {
      while (!release) std::this_thread::sleep_for(1ms);
      const std::string reply = "late";
      sent = ::sendto(r.socket->get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&r.client),
                      sizeof r.client) == 4;
    };
  };
  l->start();
  waitStarted(*l);
  UdpClient client;
  client.sendTo(static_cast<int>(port_), "q");
  ASSERT_TRUE(rec_->waitFor(5, "activeThreads: 1"));
  l->requestStop();
  l->join();
  release = true;
  EXPECT_EQ(client.receive(), "late");
  // The client can have the answer before sendto has returned in the worker and its result is
  // stored, so sent is read only after the worker ended.
  for (int i = 0; i < 3000 && workers_->running() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sent);
}

// The times a thread of this process gave up its core (sleeps included).
long voluntarySwitches(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/status", tid));
  std::string line;
  // Comparing at position 0 keeps the line "nonvoluntary_ctxt_switches:" out. The label has 24
  // characters, and stol skips the white space that follows it.
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  // No such thread, for instance because it has ended, or no such line. The caller has to rule
  // this out, since two failed readings would compare as equal.
  return -1;
}

// Runs a listener's body on a thread whose kernel id the test knows.
struct ListenerThread {
  explicit ListenerThread(RadiusListener& l) : listener(l) {
    thread = std::thread([this] {
      tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      listener.run();
      ended.set_value();
    });
    // Blocks until the new thread has reported its id, so id is valid once the constructor
    // returns.
    id = tid.get_future().get();
  }
  ~ListenerThread() {
    listener.requestStop();
    if (endedFuture.wait_for(3s) != std::future_status::ready) {
      // Never woken: a datagram ends the receive, so that the test fails instead of hanging.
      UdpClient().sendTo(static_cast<int>(listener.port()), "wake");
    }
    // Needed on every path, as destroying a joinable std::thread terminates the process.
    thread.join();
  }
  // True when the thread ended within the time.
  bool endsWithin(std::chrono::milliseconds d) { return endedFuture.wait_for(d) == std::future_status::ready; }

  // Only a reference: the listener must outlive this object, so tests declare it first.
  RadiusListener& listener;
  std::promise<pid_t> tid;
  std::promise<void> ended;
  // Initialised from ended, which therefore has to be declared before it.
  std::future<void> endedFuture = ended.get_future();
  pid_t id = 0;
  std::thread thread;
};

TEST_F(RadiusListenerTest, AnIdleListenerSleepsUntilTheStopAndEndsAtOnce) {
  auto l = make();
  l->makeWorker = echoWorker;
  ListenerThread t(*l);
  waitStarted(*l);
  ASSERT_TRUE(l->started());
  UdpClient client;
  client.sendTo(static_cast<int>(port_), "x");
  ASSERT_EQ(client.receive(), "re:x");
  // One expiry pass after the last datagram and its worker, then no wake-up of its own.
  std::this_thread::sleep_for(RadiusListener::kExpiryInterval * 2 + 300ms);
  const long before = voluntarySwitches(t.id);
  ASSERT_GE(before, 0);
  // At 1.2 seconds the window is longer than one expiry interval, so a listener still ticking
  // would be caught. With the 2.3 seconds before it, it also ends before kIdleKeep has passed, so
  // request threads leaving the socket do not wake the listener within it.
  std::this_thread::sleep_for(RadiusListener::kExpiryInterval + 200ms);
  EXPECT_EQ(voluntarySwitches(t.id), before) << "an idle listener woke by itself";
  l->requestStop();
  EXPECT_TRUE(t.endsWithin(2s)) << "the stop did not end the receive";
  EXPECT_TRUE(rec_->waitFor(7, "Thread RadiusListener terminated on request."));
}

TEST_F(RadiusListenerTest, AListenerWokenByDatagramsAnswersThemAfterAnIdleSleep) {
  auto l = make();
  l->makeWorker = echoWorker;
  l->start();
  waitStarted(*l);
  std::this_thread::sleep_for(RadiusListener::kExpiryInterval * 2 + 300ms);  // asleep without a time limit
  UdpClient client;
  // No datagram came before, so there is no request thread yet and the listener's own sleeping
  // receive has to take "a". The later ones may go to a request thread.
  for (const char* text : {"a", "b", "c"}) {
    client.sendTo(static_cast<int>(port_), text);
    EXPECT_EQ(client.receive(), std::string("re:") + text);
  }
}

TEST_F(RadiusListenerTest, AStopWhileDatagramsPourInAndWorkersRunEndsTheListenerAtOnce) {
  // Four blocked workers use up the limit, so the flood that follows is received only to be
  // dropped.
  config_.maxWorkers = 4;
  auto l = make();
  std::atomic<bool> release{false};
  l->makeWorker = [&](RadiusRequest) -> std::function<void()> {
    return [&] {
      while (!release) std::this_thread::sleep_for(1ms);
    };
  };
  ListenerThread t(*l);
  waitStarted(*l);
  std::atomic<bool> pour{true};
  std::thread sender([&] {
    UdpClient client;
    while (pour) client.sendTo(static_cast<int>(port_), "flood");
  });
  ASSERT_TRUE(rec_->waitFor(5, "activeThreads: 4"));
  ASSERT_TRUE(rec_->waitFor(3, "4 request threads are running: "));
  // The socket is never empty for long here, so the stop has to take effect between two datagrams
  // and not just when a receive ends without one.
  l->requestStop();
  EXPECT_TRUE(t.endsWithin(2s)) << "the stop did not end the busy listener";
  // Flood and blocked workers are let go only after the wait above, as the listener has to end in
  // spite of both.
  pour = false;
  sender.join();
  release = true;
  EXPECT_TRUE(rec_->waitFor(7, "Thread RadiusListener terminated on request."));
  for (int i = 0; i < 3000 && workers_->running() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(workers_->running(), 0u);
}

TEST_F(RadiusListenerTest, AStopBeforeTheBindEndsTheListenerWithoutReceiving) {
  auto l = make();
  // The stop lasts through start(): the thread still gets as far as started(), then ends without
  // waiting for a datagram.
  l->requestStop();
  l->start();
  l->join();
  EXPECT_TRUE(l->started());
  EXPECT_TRUE(rec_->waitFor(7, "Thread RadiusListener terminated on request."));
}

// A request thread whose worker ended receives the next datagram itself:
// one after the other, datagrams are answered on a few request threads (the
// first and spares that wait while it works), and neither the listener's
// thread nor a new one is woken for each. Each datagram goes once two
// threads wait on the socket (the one that takes it and a spare), as they do
// between datagrams: on a loaded machine a thread can still be on its way
// back from its answer when the client sends the next one, and the listener
// then rightly wakes to receive.
TEST_F(RadiusListenerTest, ARequestThreadReceivesTheNextDatagramsItselfWithoutWakingTheListener) {
  auto l = make();
  std::mutex m;
  std::set<pid_t> answeredOn;
  l->makeWorker = [&](RadiusRequest r) -> std::function<void()> {
    return [&m, &answeredOn, r = std::move(r)] {
      {
        std::lock_guard<std::mutex> g(m);
        answeredOn.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
      }
      echoWorker(r)();
    };
  };
  ListenerThread t(*l);
  waitStarted(*l);
  ASSERT_TRUE(l->started());
  UdpClient client;
  client.sendTo(static_cast<int>(port_), "first");
  ASSERT_EQ(client.receive(), "re:first");
  for (int i = 0; i < 100 && rec_->count("activeThreads: 1") == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // the thread is back on the socket
  const long before = voluntarySwitches(t.id);
  // Woken for each datagram, the listener would give up its core about 50 times or more in this
  // loop. The limit of 25 below lies well under that and leaves room for expiry passes.
  for (int i = 0; i < 50; ++i) {
    const std::string text = "d" + std::to_string(i);
    for (int w = 0; w < 2000 && l->threadsWaiting() < 2; ++w) std::this_thread::sleep_for(1ms);
    client.sendTo(static_cast<int>(port_), text);
    ASSERT_EQ(client.receive(), "re:" + text);
  }
  // The listener passes an expiry now and then while requests come, and
  // wakes when every request thread is busy (on a slow machine now and then).
  EXPECT_LT(voluntarySwitches(t.id) - before, 25) << "the listener was woken for the datagrams";
  std::lock_guard<std::mutex> g(m);
  EXPECT_LE(answeredOn.size(), 8u) << "no new thread per datagram";
  EXPECT_LE(workers_->threadCount(), 8u);
}

// A conversation added by a worker after the listener's last datagram is
// still dropped at its age, without another datagram to wake the listener.
TEST_F(RadiusListenerTest, AnAbandonedConversationIsDroppedWhileTheListenerIsIdle) {
  // Built directly, as make() has no parameter for the limits of the state cache.
  auto l = std::make_unique<RadiusListener>(log_, std::make_shared<const NaxRadiusGateway::Config>(config_), true,
                                            port_, workers_, 20ms,
                                            NaxRadiusGateway::StateCache::Limits{16, std::chrono::milliseconds(1500)});
  auto entry = std::make_shared<NaxRadiusGateway::StateCacheEntry>();
  // Lets the test see that the entry is really destroyed, not merely gone from the cache's count,
  // without keeping it alive.
  std::weak_ptr<NaxRadiusGateway::StateCacheEntry> watch = entry;
  l->makeWorker = [&](RadiusRequest r) -> std::function<void()> {
    return [r = std::move(r), &entry] {
      std::this_thread::sleep_for(1200ms);  // past the listener's next expiry pass
      // Moves the test's own pointer, captured by reference, into the cache; an owner left behind
      // in the test would keep watch from expiring.
      r.stateCache->add(std::move(entry));
    };
  };
  l->start();
  waitStarted(*l);
  UdpClient client;
  client.sendTo(static_cast<int>(port_), "eap");
  for (int i = 0; i < 8000 && l->stateCache()->size() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(l->stateCache()->size(), 1u);
  // With an age of 1.5 seconds and a pass each second, the entry should go about 2.5 seconds after
  // it was added at the latest, well within this loop.
  for (int i = 0; i < 8000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired()) << "the idle listener kept the abandoned conversation";
  EXPECT_EQ(l->stateCache()->size(), 0u);
}

}  // namespace
}  // namespace asx
