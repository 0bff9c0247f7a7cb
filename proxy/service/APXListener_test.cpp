/*
 * Runs real listeners inside the test process and judges them by what a loopback client sees, by
 * the lines the recorder behind the log caught, and by thread, descriptor and processor figures
 * from the kernel. Two harnesses carry most cases: Running pairs the listener with workers that
 * make the TLS handshake and echo four bytes, Holding with plain TCP workers that stay in the
 * reading or the served state as long as a case needs. Listener and workers keep references to the
 * log and to harness members, so a Fixture must be declared before its harness. Client, listener
 * and workers run on different threads, so cases poll with a bound.
 */
#include "proxy/service/APXListener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "common/util/Error.h"
#include "common/tls/Pkcs12Bundle.h"
#include "common/tls/TcpSocket.h"
#include "proxy/service/ClientConnection.h"
#include "tests/support/TestPki.h"
#include "tests/support/TestSupport.h"
#include "tests/support/SharedRecorder.h"

namespace asx {
namespace {

using test::TestPki;
using ::testing::HasSubstr;

using Lines = test::SharedRecorder;

// The log with a recorder as its target. The raw pointer is taken before the recorder is moved
// into the log; the move hands over ownership but leaves the object where it is, so lines can be
// used as long as the log keeps its target.
struct Fixture {
  LogDispatcher log;
  Lines* lines;
  Fixture() {
    auto l = std::make_unique<Lines>();
    lines = l.get();
    log.addTarget(std::move(l));
  }
};

// Worker that handshakes and echoes one 4-byte message.
struct EchoWorker : ListenerWorker {
  // Both references point outside the worker, to the settings in Running and to the log in
  // Fixture, and are used on the worker's thread. The listener's destructor waits for running
  // workers, which is why those objects have to be destroyed after the listener.
  const APXListenerSettings& settings;
  const LogDispatcher& log;
  int fd;
  EchoWorker(const APXListenerSettings& s, const LogDispatcher& l, int f) : settings(s), log(l), fd(f) {}
  void run() override {
    // performHandshake takes fd over, also when it returns null, so the worker must not close it
    // itself. After a success the stream holds the connection, and its end of scope is the end of
    // the connection.
    auto stream = APXListener::performHandshake(settings, log, fd);
    if (!stream) return;
    uint8_t buf[4];
    try {
      // A client that leaves before its four bytes are through makes the read or write throw. That
      // is an ordinary end here, so the exception stops at the worker.
      stream->readExactly(std::span<uint8_t>(buf, 4));
      stream->write(std::span<const uint8_t>(buf, 4));
    } catch (const std::exception&) {
    }
  }
};

// The CA file named here is one that is not there, which leaves the server's PKCS#12 file as the
// one source of CA certificates. The first test therefore expects "Total CA certs: 1"; cases about
// the CA file set tlsCAFile themselves.
APXListenerSettings settingsFor(const TestPki& pki, int port) {
  APXListenerSettings s;
  s.listenerPort = port;
  s.tlsPkcs12Name = pki.serverP12();
  s.tlsPkcs12Password = pki.password();
  s.tlsCAFile = pki.file("no-such-ca.cer");
  return s;
}

// The order of the members matters: the factory uses settings, m and made from the listener's
// thread, and the workers refer to settings. Declared last, the listener is destroyed first, while
// everything it and its workers touch still exists.
struct Running {
  APXListenerSettings settings;
  std::mutex m;
  std::vector<std::shared_ptr<EchoWorker>> made;  // guarded by m
  APXListener listener;
  // The listener gets a copy of the member settings, not of the parameter s, which has been moved
  // from by then. The workers refer to the member, so they and the listener work with equal
  // values.
  Running(Fixture& f, APXListenerSettings s)
      : settings(std::move(s)), listener(f.log, settings, [this, &f](int fd, const std::string&) {
          auto w = std::make_shared<EchoWorker>(settings, f.log, fd);
          std::lock_guard<std::mutex> g(m);
          made.push_back(w);
          return w;
        }) {
    listener.start();
    // Waits up to 10 s (5000 rounds of 2 ms) for either outcome, so that a start that fails ends
    // the wait as soon as its error is known. The constructor does not check the outcome; each
    // case asserts what it expects.
    for (int i = 0; i < 5000 && !listener.started() && !listener.startError(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // True once n workers were made and all of them have ended.
  bool waitEnded(size_t n) {
    // The lock is held for the check alone and released for the sleep, because the factory needs
    // it to add a worker. The count must match exactly: with n = 7 an eighth worker would make
    // this give up after 10 s and return false.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> g(m);
        if (made.size() == n && std::none_of(made.begin(), made.end(), [](const auto& w) { return w->running.load(); }))
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

// Connects with a client PKCS#12 file and echoes "ping"; true when it came back.
bool ping(int port, const std::string& p12, const std::string& password, const std::string& caPem) {
  // Loading stands outside the try block, so a PKCS#12 file that cannot be read throws out of the
  // test instead of passing for a client that was refused.
  auto b = Pkcs12Bundle::load(p12, password);
  TlsSettings cs;
  cs.certificate = b.certificate();
  cs.privateKey = b.privateKey();
  cs.caList.push_back(CertificateTrust::readCertificateFile(caPem));
  try {
    const int fd = TcpSocket::connect("127.0.0.1", port, 5000);
    TcpSocket::setTimeouts(fd, 5000, 5000);
    auto s = TlsStream::connect(fd, TlsContext::client(std::move(cs)));
    // Acceptance is judged by the echo, not by the client's own handshake. Under TLS 1.3 a client
    // can finish its side before the server has checked the client certificate, and learns of the
    // refusal when it reads.
    s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4));
    uint8_t buf[4];
    s->readExactly(std::span<uint8_t>(buf, 4));
    return std::string(reinterpret_cast<char*>(buf), 4) == "ping";
  } catch (const Error&) {
    return false;
  }
}

TEST(APXListener, AcceptsHandshakesAndCountsConnections) {
  const TestPki& pki = TestPki::shared();
  // Numbers start at 0 for the process, so the count read before the first connection is the
  // number that connection will get. With first = 3, the first ping is number 3 and the fifth of
  // the loop below is number 8, which is first + 5.
  Fixture f;
  // The count is the process's: other cases of this program may have counted before.
  const int32_t first = APXListener::connectionCount();
  Running r(f, settingsFor(pki, test::freeTcpPort()));
  ASSERT_TRUE(r.listener.started());
  EXPECT_TRUE(f.lines->has("TCP Listener started on port " + std::to_string(r.settings.listenerPort) + "."));
  EXPECT_TRUE(ping(r.settings.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
  EXPECT_TRUE(f.lines->has(", (Connection Nr: " + std::to_string(first) + ")"));
  EXPECT_TRUE(f.lines->has("Accepted client: 127.0.0.1:"));
  EXPECT_TRUE(f.lines->has("Found CA cert in p12: "));
  EXPECT_TRUE(f.lines->has("Total CA certs: 1"));
  EXPECT_TRUE(f.lines->has("TLS handshake done."));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ping(r.settings.listenerPort, pki.clientLegacyP12(), pki.password(), pki.caPem()));
  EXPECT_TRUE(f.lines->has(", (Connection Nr: " + std::to_string(first + 5) + ")"));
  EXPECT_FALSE(ping(r.settings.listenerPort, pki.foreignClientP12(), pki.password(), pki.caPem()));
  // A refused client may return from ping before the listener's thread has logged the failure, so
  // these lines are waited for. The lines checked with has() above stem from steps that came
  // before an echo the client already holds.
  EXPECT_TRUE(f.lines->waitFor("Certificate chain is not valid"));
  EXPECT_TRUE(f.lines->waitFor("TLS handshake failed: "));

  // One ping, five in the loop and the foreign client make seven workers. Waiting for their end
  // first means that the join below measures the wake-up of the listener alone and that no worker
  // can still count as active.
  EXPECT_TRUE(r.waitEnded(7));
  r.listener.requestStop();
  const auto t0 = std::chrono::steady_clock::now();
  r.listener.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(f.lines->has("Thread Listener terminated on request."));
  EXPECT_EQ(r.listener.activeWorkers(), 0u) << "finished workers leave the list";
}

TEST(APXListener, ListensOnTheConfiguredInterfaceOnly) {
  const TestPki& pki = TestPki::shared();
  Fixture f;
  APXListenerSettings s = settingsFor(pki, test::freeTcpPort());
  s.listenerInterface = "127.0.0.1";
  Running r(f, s);
  ASSERT_TRUE(r.listener.started());
  EXPECT_EQ(test::listeningAddresses(s.listenerPort, false), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
  r.listener.requestStop();
  r.listener.join();

  // A second listener with its own recorder, so that lines of the first cannot satisfy the check.
  // The address is not valid, so run() ends by itself and join() returns without a stop request.
  Fixture g;
  s.listenerInterface = "no-such-interface";
  Running bad(g, s);
  bad.listener.join();
  EXPECT_FALSE(bad.listener.started());
  EXPECT_TRUE(g.lines->has("listenerInterface 'no-such-interface' is not an IPv4 address"));
}

TEST(APXListener, PortInUseFailsTheStart) {
  const TestPki& pki = TestPki::shared();
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the kernel choose a free one. getsockname
  // then reads the chosen port back, and the socket stays open so that the listener finds the port
  // taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(busy, 1);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  Fixture f;
  Running r(f, settingsFor(pki, ntohs(a.sin_port)));
  // No stop is requested: the thread has to end on its own after the failed bind. That is also why
  // the line about a termination on request must be absent below.
  r.listener.join();
  EXPECT_FALSE(r.listener.started());
  ASSERT_TRUE(r.listener.startError());
  EXPECT_TRUE(f.lines->has("Listener Start: "));
  EXPECT_FALSE(f.lines->has("Thread Listener terminated on request."));
  ::close(busy);
}

// A worker whose "request" is the byte 'r': it waits for it as long as the
// client wants (other bytes are progress, or until it is cut off), then holds
// the connection until released and answers "ok".
struct HoldWorker : ListenerWorker {
  // Unlike EchoWorker this one keeps a ClientConnection, since the listener's questions below (how
  // idle is it, can it be cut off) are answered by the connection. release belongs to the test or
  // the harness and is shared by all its workers.
  ClientConnection conn;
  std::atomic<bool>& release;
  explicit HoldWorker(int fd, std::atomic<bool>& r) : conn(fd), release(r) {}
  void run() override {
    for (;;) {
      char buf[16];
      pollfd p{conn.fd(), POLLIN, 0};
      // A cut-off by the listener makes the socket readable with its end, so poll returns at once
      // and recv gives 0. Left alone, a client that sends nothing for 10 s ends the request too.
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      // Bytes without an 'r' count as progress and the wait starts again. A test sends "p" to make
      // a client look busy while it stays in the state in which it may be cut off.
      if (std::string(buf, static_cast<size_t>(n)).find('r') == std::string::npos) continue;
      // Moves the connection from being read to being served. From here on the listener may not
      // cut it off, so a test that has sent "r" to every client has a listener that can only
      // refuse newcomers.
      conn.requestRead();
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ::send(conn.fd(), "ok", 2, MSG_NOSIGNAL);
      break;
    }
    conn.close();
  }
  bool cutOff() override { return conn.cutOff(); }
  std::optional<uint32_t> idleWhileReading() const override { return conn.idleWhileReading(); }
};

// The flag and the counter are declared before the listener because the factory and the workers
// use them; they outlive it in destruction. Without a starter the listener runs workers on its own
// kept threads.
struct Holding {
  std::atomic<bool> release{false};
  std::atomic<int> made{0};
  APXListener listener;
  Holding(Fixture& f, APXListenerSettings s, APXListener::ThreadStarter starter = nullptr)
      : listener(f.log, std::move(s), [this](int fd, const std::string&) {
          // Counted on the listener's thread before the worker exists and before its thread is
          // started. So made tells how many connections were accepted, not how many workers run,
          // and a refused client leaves it unchanged.
          ++made;
          return std::make_shared<HoldWorker>(fd, release);
        }) {
    if (starter) listener.setThreadStarter(std::move(starter));
    listener.start();
    for (int i = 0; i < 5000 && !listener.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Holding() {
    // The flag goes first: workers that hold a served connection wait for it without a time limit,
    // and the listener's destructor, which runs after this body, would wait up to 10 s for them.
    release = true;
    listener.requestStop();
    listener.join();
  }
  bool waitMade(int n) {
    // Leaves the loop when made reaches n, but then asks for equality, so a connection too many
    // also fails the case. Cases call it after each connect to fix the order of acceptance before
    // the next client comes.
    for (int i = 0; i < 5000 && made < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return made == n;
  }
};

// What the client of a held connection gets: "" at the end of the stream,
// "ok" for an answer, "open" when nothing happened within ms.
std::string clientSees(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A wait that runs out is the sign that the connection still stands. An end of stream and a
  // failed recv, such as a reset, both come out as the empty string, since either means the
  // listener let go of the client.
  if (::poll(&p, 1, ms) <= 0) return "open";
  char buf[8];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(APXListener, LimitCutsTheLongestWaitingClientOffOrRefusesTheNew) {
  Fixture f;
  APXListenerSettings s;
  s.listenerPort = test::freeTcpPort();
  s.maxClientConnections = 2;
  Holding h(f, s);
  ASSERT_TRUE(h.listener.started());
  EXPECT_EQ(h.listener.connectionLimit(), 2u);
  UniqueFd a(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  ASSERT_TRUE(h.waitMade(1));
  UniqueFd b(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  ASSERT_TRUE(h.waitMade(2));
  // Both still wait for their request: the newcomer takes the place of the oldest.
  UniqueFd c(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  EXPECT_EQ(clientSees(a.get(), 2000), "") << "a was cut off";
  ASSERT_TRUE(h.waitMade(3));
  EXPECT_EQ(clientSees(b.get(), 50), "open");
  // Both now being served: a fourth client is closed at once, without a worker.
  ASSERT_EQ(::send(b.get(), "r", 1, 0), 1);
  ASSERT_EQ(::send(c.get(), "r", 1, 0), 1);
  // The "r" has to reach both workers before the fourth client connects. Were one of them still
  // being read at that moment, the listener would cut it off and accept d instead of refusing it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  UniqueFd d(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  EXPECT_EQ(clientSees(d.get(), 2000), "");
  EXPECT_EQ(h.made, 3);
  h.release = true;
  EXPECT_EQ(clientSees(b.get(), 2000), "ok") << "the clients in progress go on";
  EXPECT_EQ(clientSees(c.get(), 2000), "ok");
  // The first report is written at once, when a is cut off, so it names one cut and no refusal.
  // The refusal of d comes within the next 10 s and stays pending, which leaves a single line when
  // the case ends.
  EXPECT_EQ(f.lines->count("Connection limit of 2 clients reached: 1 clients still being read were cut off, 0 new "
                           "clients were refused"),
            1u);
  EXPECT_EQ(f.lines->count("Connection limit of 2"), 1u) << "the refusal waits for the next report";
}

// Connections queued while the listener is busy are taken in one wake; a
// worker that ended meanwhile makes room at the limit within that wake, so
// that no client still being read is cut off for it.
TEST(APXListener, WorkerEndedMeanwhileMakesRoomForTheQueuedClients) {
  Fixture f;
  APXListenerSettings s;
  s.listenerPort = test::freeTcpPort();
  s.maxClientConnections = 2;
  std::mutex m;
  std::vector<std::thread> threads;  // guarded by m
  std::promise<void> firstEnded, gate;
  // The listener's thread waits on this future inside the thread starter. That keeps it away from
  // accept while the test lets the first worker end and queues two more clients in the kernel.
  std::shared_future<void> opened = gate.get_future().share();
  bool first = true;  // listener thread only
  {
    Holding h(f, s, [&](std::function<void()> body) {
      // The listener keeps this lock for as long as it waits at the gate. Nobody else needs it
      // then: the test takes it after the inner block, when the listener's thread has been joined.
      std::lock_guard<std::mutex> g(m);
      if (!first) {
        threads.emplace_back(std::move(body));
        return;
      }
      first = false;
      // The promise is fulfilled after body() has returned, so the first worker is completely
      // done, and not just disconnected, when the test goes on to queue b and c.
      threads.emplace_back([body = std::move(body), &firstEnded] {
        body();
        firstEnded.set_value();
      });
      opened.wait();  // the listener stays here while the others queue
    });
    // Opened however the test ends: the listener's end waits for its thread.
    struct OpenAtEnd {
      std::promise<void>& gate;
      bool opened = false;
      // A promise takes one value and throws at a second one, hence the flag: the test opens the
      // gate in its normal course and the destructor comes after it. The guard is declared after
      // h, so it opens the gate before h joins the listener.
      void open() {
        if (!opened) gate.set_value();
        opened = true;
      }
      ~OpenAtEnd() { open(); }
    } gateGuard{gate};
    ASSERT_TRUE(h.listener.started());
    UniqueFd a(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
    ASSERT_TRUE(h.waitMade(1));
    a = UniqueFd();  // its worker ends at once
    ASSERT_EQ(firstEnded.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    UniqueFd b(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
    UniqueFd c(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
    gateGuard.open();
    // Traced with the limit of 2: the list holds the ended first worker when b is taken, and then
    // the ended one and b when c is taken. Were ended workers removed just once per wake-up or not
    // at all, c would find two entries and b would be cut off.
    ASSERT_TRUE(h.waitMade(3));
    EXPECT_EQ(clientSees(b.get(), 200), "open") << "b is still being read";
    ASSERT_EQ(::send(b.get(), "r", 1, 0), 1);
    ASSERT_EQ(::send(c.get(), "r", 1, 0), 1);
    h.release = true;
    EXPECT_EQ(clientSees(b.get(), 5000), "ok");
    EXPECT_EQ(clientSees(c.get(), 5000), "ok");
    EXPECT_EQ(f.lines->count("Connection limit of 2"), 0u);
  }
  std::lock_guard<std::mutex> g(m);
  for (auto& t : threads) t.join();
}

// Of the clients still being read, the one that has sent nothing for the
// longest time goes, not the oldest one that is making progress.
TEST(APXListener, LimitCutsTheMostIdleClientOff) {
  Fixture f;
  APXListenerSettings s;
  s.listenerPort = test::freeTcpPort();
  s.maxClientConnections = 2;
  Holding h(f, s);
  UniqueFd a(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  ASSERT_TRUE(h.waitMade(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  UniqueFd b(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  ASSERT_TRUE(h.waitMade(2));
  // Times from the first connect: b arrives at about 100 ms, a sends its byte at about 400 ms and
  // c comes at about 420 ms. By then a has been idle for about 20 ms and b for about 320 ms, so b
  // goes although a is the older one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::send(a.get(), "p", 1, 0), 1);  // the older one is busy with its handshake
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  UniqueFd c(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  EXPECT_EQ(clientSees(b.get(), 2000), "") << "b had sent nothing for 300 ms";
  EXPECT_EQ(clientSees(a.get(), 100), "open");
  ASSERT_TRUE(h.waitMade(3));
  ASSERT_EQ(::send(a.get(), "r", 1, 0), 1);
  h.release = true;
  EXPECT_EQ(clientSees(a.get(), 2000), "ok");
}

TEST(APXListener, WorkerWhoseThreadCannotStartIsDropped) {
  Fixture f;
  APXListenerSettings s;
  s.listenerPort = test::freeTcpPort();
  // Stands in for a system that has no thread to give. The factory has already made the worker at
  // this point, so the listener has to drop it again; the connection closes with the worker, which
  // is what the client sees.
  Holding h(f, s, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  UniqueFd a(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  EXPECT_EQ(clientSees(a.get(), 2000), "") << "its connection is closed";
  EXPECT_TRUE(f.lines->waitFor("Listener Accept: "));
  h.listener.requestStop();
  h.listener.join();
  EXPECT_EQ(h.listener.activeWorkers(), 0u) << "not listed as running";
}

// The threads of this process whose name is name, by id.
std::vector<int> threadsNamed(const std::string& name) {
  std::vector<int> ids;
  // Each entry is one thread, and its comm file holds the name. A thread that ends during the walk
  // leaves a file that cannot be read, and it is skipped. Linux keeps 15 characters of a name,
  // enough for both names asked for here.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    if (std::getline(comm, n) && n == name) ids.push_back(std::stoi(e.path().filename().string()));
  }
  return ids;
}

// How often the thread gave up the processor of its own accord: each wake-up of a wait counts one.
long voluntarySwitches(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  // rfind with position 0 matches at the start of the line alone, so the line
  // "nonvoluntary_ctxt_switches:" is passed over. The prefix has 24 characters, and stol skips the
  // white space before the number. -1 means the line was not found.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

TEST(APXListener, IdleListenerSleepsUntilAClientComes) {
  Fixture f;
  APXListenerSettings s;
  s.listenerPort = test::freeTcpPort();
  Holding h(f, s);
  ASSERT_TRUE(h.listener.started());
  const std::vector<int> tids = threadsNamed("apx-listener");
  ASSERT_EQ(tids.size(), 1u);
  // The figure counts from the start of the thread, so the difference over the 300 ms matters.
  // started() can be true shortly before the thread goes to sleep, and that step counts as one
  // switch too, so the bound leaves a little room.
  const long before = voluntarySwitches(tids[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A wait with a time-out of a few milliseconds would wake about a hundred times here.
  EXPECT_LE(voluntarySwitches(tids[0]) - before, 3) << "nothing but a client or a stop wakes an idle listener";
  UniqueFd a(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  EXPECT_TRUE(h.waitMade(1)) << "a client still does";
}

// A worker that keeps its thread until released, then counts its end.
struct ParkedWorker : ListenerWorker {
  // The worker owns the connection but overrides neither cutOff() nor idleWhileReading(). By the
  // defaults it is not being read and cannot be cut off, so it fills a place in the listener until
  // release is set.
  UniqueFd fd;
  std::atomic<bool>& release;
  std::atomic<int>& ended;
  ParkedWorker(int f, std::atomic<bool>& r, std::atomic<int>& e) : fd(f), release(r), ended(e) {}
  void run() override {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++ended;
  }
};

TEST(APXListener, StopWakesTheListenerAndTheEndWaitsForRunningWorkers) {
  std::thread([] {}).join();  // a sanitizer's helper thread, started with the first thread, is there from now on
  const std::vector<int> threadsBefore = test::processThreadIds();
  std::atomic<bool> release{false};
  std::atomic<int> made{0}, ended{0};
  {
    Fixture f;
    APXListenerSettings s;
    s.listenerPort = test::freeTcpPort();
    auto listener = std::make_unique<APXListener>(f.log, s, [&](int fd, const std::string&) {
      ++made;
      return std::make_shared<ParkedWorker>(fd, release, ended);
    });
    listener->start();
    for (int i = 0; i < 5000 && !listener->started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(listener->started());
    UniqueFd a(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
    for (int i = 0; i < 5000 && made < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(made, 1);
    // The stop and the join run on another thread so that the test can put a limit of 10 s on them
    // and report a listener that does not wake. The parked worker still runs meanwhile: join()
    // covers the listener's thread, not the workers.
    auto stopped = std::async(std::launch::async, [&] {
      listener->requestStop();
      listener->join();
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the stop request ends the listener's wait";
    EXPECT_TRUE(f.lines->has("Thread Listener terminated on request."));
    // Joined; the kernel may list the thread a moment longer.
    for (int i = 0; i < 1000 && !threadsNamed("apx-listener").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(threadsNamed("apx-listener").empty());
    // Started before the reset, because the reset blocks this thread until the worker is done. The
    // 100 ms give the destructor time to begin its wait; if it did not wait, ended would still be
    // 0 on its return.
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      release = true;
    });
    listener.reset();
    EXPECT_EQ(ended, 1) << "the listener's end waited for the request still running";
    releaser.join();
  }
  // The worker's thread is detached: it may take a moment to go.
  EXPECT_TRUE(test::threadsGoneSince(threadsBefore, std::chrono::seconds(2))) << "no thread is left";
}

// A worker that notes the kernel id of the thread it ran on, then ends.
struct ThreadNotingWorker : ListenerWorker {
  UniqueFd fd;
  std::mutex& lock;
  std::vector<pid_t>& ran;
  ThreadNotingWorker(int f, std::mutex& l, std::vector<pid_t>& r) : fd(f), lock(l), ran(r) {}
  void run() override {
    std::lock_guard<std::mutex> g(lock);
    // The kernel's id tells threads apart better than the pthread id, which can come back as soon
    // as a thread is gone. Kernel ids are handed out in rising order, so a new thread would show a
    // different number here.
    ran.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
  }
};

TEST(APXListener, AWorkersThreadServesTheNextConnectionAndTheEndLeavesNoIdleThread) {
  std::thread([] {}).join();  // a sanitizer's helper thread, started with the first thread, is there from now on
  const std::vector<int> threadsBefore = test::processThreadIds();
  std::mutex lock;
  std::vector<pid_t> ran;
  auto count = [&] {
    std::lock_guard<std::mutex> g(lock);
    return ran.size();
  };
  {
    Fixture f;
    APXListenerSettings s;
    s.listenerPort = test::freeTcpPort();
    APXListener listener(f.log, s, [&](int fd, const std::string&) {
      return std::make_shared<ThreadNotingWorker>(fd, lock, ran);
    });
    listener.start();
    for (int i = 0; i < 5000 && !listener.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(listener.started());
    // One connection at a time, the next after the previous worker is done and its thread had 50
    // ms to go back to waiting. If the next one came sooner, the listener would rightly start a
    // second thread and the ids would differ.
    for (size_t n = 1; n <= 3; ++n) {
      UniqueFd c(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
      for (int i = 0; i < 5000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_EQ(count(), n);
      // The body has ended once its thread waits again: give it that moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The guard is declared after the listener and so is released before the listener's destructor
    // runs. The three workers have ended by now, so holding it keeps nobody waiting.
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(ran[1], ran[0]) << "one connection after another runs on the kept thread";
    EXPECT_EQ(ran[2], ran[0]);
    EXPECT_FALSE(threadsNamed("apx-worker").empty()) << "the idle thread waits for the next connection";
  }
  EXPECT_TRUE(test::threadsGoneSince(threadsBefore, std::chrono::seconds(2))) << "the end leaves no idle thread";
}

// A worker whose body throws is counted out all the same: it keeps neither
// its connection nor the listener's end, which waits for running workers.
struct ThrowingWorker : ListenerWorker {
  UniqueFd fd;
  explicit ThrowingWorker(int f) : fd(f) {}
  void run() override { throw Error("worker failed"); }
};

TEST(APXListener, AWorkerThatThrowsIsCountedOut) {
  // Weak references, so that this list does not itself keep a worker and its connection alive.
  // Once a reference has expired, every owner has let go of the worker, which is what gone() waits
  // for.
  std::vector<std::weak_ptr<ThrowingWorker>> made;
  std::mutex lock;
  auto gone = [&] {
    std::lock_guard<std::mutex> g(lock);
    return made.size() == 2 && std::all_of(made.begin(), made.end(), [](const auto& w) { return w.expired(); });
  };
  auto end = std::chrono::steady_clock::now();
  {
    Fixture f;
    APXListenerSettings s;
    s.listenerPort = test::freeTcpPort();
    APXListener listener(f.log, s, [&](int fd, const std::string&) {
      // The factory returns the last strong reference it has; the list gets a weak one. From then
      // on the life of the worker depends on the listener and the worker's thread alone.
      auto w = std::make_shared<ThrowingWorker>(fd);
      std::lock_guard<std::mutex> g(lock);
      made.push_back(w);
      return w;
    });
    listener.start();
    for (int i = 0; i < 5000 && !listener.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(listener.started());
    for (int n = 0; n < 2; ++n) {
      UniqueFd c(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
      TcpSocket::setTimeouts(c.get(), 5000, 5000);
      // recv gives 0 for an orderly end of the connection but -1 when the 5 s time-out set above
      // runs out, so a worker that was never released fails the comparison.
      char byte;
      // The worker and its connection go once it is counted out.
      EXPECT_EQ(::recv(c.get(), &byte, 1, 0), 0) << "connection " << n;
    }
    for (int i = 0; i < 5000 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(gone());
    // Taken as the last step of the block, so the time checked below is that of the destructors. A
    // listener that still counted a thrown worker as running would wait its full 10 s, well over
    // the 5 s allowed.
    end = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - end, std::chrono::seconds(5)) << "the end waited for a worker that was gone";
}

// A refusal within 10 s of the last report is reported when the interval is
// over, also when no client comes after it.
TEST(APXListener, PendingLimitReportIsWrittenWhenDue) {
  Fixture f;
  APXListenerSettings s;
  s.listenerPort = test::freeTcpPort();
  s.maxClientConnections = 1;
  std::atomic<bool> release{false};
  std::atomic<int> made{0}, ended{0};
  APXListener listener(f.log, s, [&](int fd, const std::string&) {
    ++made;
    return std::make_shared<ParkedWorker>(fd, release, ended);  // cannot be cut off
  });
  listener.start();
  for (int i = 0; i < 5000 && !listener.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Both reports must carry this very text. The first refusal is reported at once as 1; the second
  // is reported as 1 again only if the counts start from zero after each report, as otherwise it
  // would read 2.
  const std::string kRefused =
      "Connection limit of 1 clients reached: 0 clients still being read were cut off, 1 new clients were refused";
  UniqueFd a(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  for (int i = 0; i < 5000 && made < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(made, 1);
  for (int i = 0; i < 2; ++i) {
    // Refused at once: the first report comes with it, the second when the interval is over.
    UniqueFd late(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
    EXPECT_EQ(clientSees(late.get(), 2000), "") << i;
  }
  EXPECT_TRUE(f.lines->waitForCount(kRefused, 1));
  EXPECT_EQ(f.lines->count(kRefused), 1u);
  // The wait of 20 s is longer than the 10 s between reports. No client connects during it, so the
  // line can come only if the listener limits its sleep to the moment the pending report is due.
  EXPECT_TRUE(f.lines->waitForCount(kRefused, 2, std::chrono::seconds(20))) << "no client came since";
  EXPECT_EQ(made, 1);
  // Lets the parked worker end before the listener, declared after the flag and so destroyed
  // first, starts waiting for it. Otherwise the end of the case would take the destructor's full
  // 10 s.
  release = true;
}

// Lowers the process's descriptor limit and uses every number below it; undone on destruction.
struct NoFreeDescriptors {
  rlimit old{};
  std::vector<int> fillers;
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    // The limit is one more than the highest number allowed, so highest + 1 keeps every open
    // descriptor valid and forbids new ones above. Only the soft limit changes, which the process
    // may raise again. The lower limit also keeps the number of fillers small.
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ::setrlimit(RLIMIT_NOFILE, &low);
    // dup takes the lowest free number, so this closes the gaps below the limit one by one and
    // stops at the first failure. From then on anything in the process that needs a descriptor
    // fails until one is closed.
    for (int d; (d = ::dup(0)) >= 0;) fillers.push_back(d);
  }
  ~NoFreeDescriptors() {
    for (int d : fillers) ::close(d);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // User and system time of all threads of the process together. A listener that retried a failing
  // accept without a pause would show mostly in the system part.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(APXListener, AcceptWithoutDescriptorsBacksOffAndLogsOncePerBurst) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own checks need free descriptors (a pipe per memory probe)";
#endif
  Fixture f;
  APXListenerSettings s;
  s.listenerPort = test::freeTcpPort();
  Holding h(f, s);
  const char* kFailure = "accept: Too many open files";
  UniqueFd a(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  ASSERT_TRUE(h.waitMade(1));
  // The client sockets are made before the descriptors run out, because connect needs no further
  // one. The kernel completes the connection in the listen queue, so the connect succeeds and the
  // lack shows at the listener's accept alone.
  UniqueFd b(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(s.listenerPort));
  {
    // Out of descriptors with a client still waiting: it gives its place to the newcomer.
    NoFreeDescriptors none;
    ASSERT_EQ(::connect(b.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // a has not sent its "r", so the listener can cut it off. The descriptor that a's worker
    // closes is the one that lets the waiting b be accepted while all other numbers stay taken.
    EXPECT_EQ(clientSees(a.get(), 2000), "");
    EXPECT_TRUE(h.waitMade(2));
  }
  ASSERT_EQ(::send(b.get(), "r", 1, 0), 1);  // now served: nobody left to cut off
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    NoFreeDescriptors none;
    // With b served there is nobody to cut off, so accept fails for as long as the block lasts. A
    // loop without a pause would burn close to 0.8 s of processor time in these 800 ms; the bound
    // of 0.2 s tells the two apart.
    const double cpu0 = cpuSeconds();
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_LT(cpuSeconds() - cpu0, 0.2) << "the listener waits between the failing accepts";
    EXPECT_EQ(h.made, 2);
  }
  EXPECT_TRUE(h.waitMade(3)) << "accepted once descriptors are free again";
  // One line for each of the two blocks, although accept was tried several times in the second.
  // The successful accepts in between end the first burst, so the second failure is logged anew.
  EXPECT_EQ(f.lines->count(kFailure), 2u) << "one line per burst";
  EXPECT_TRUE(f.lines->waitFor("Listener Accept: clients are accepted again after "));
}

TEST(APXListener, HandshakeOfADrippingClientEndsAtItsDeadline) {
  const TestPki& pki = TestPki::shared();
  Fixture f;
  auto s = settingsFor(pki, test::freeTcpPort());
  s.rcvTimeout = 1;  // also the idle time-out of each read: every byte below comes sooner
  Running r(f, s);
  UniqueFd fd(TcpSocket::connect("127.0.0.1", s.listenerPort, 2000));
  const auto t0 = std::chrono::steady_clock::now();
  const uint8_t header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
  ASSERT_EQ(::send(fd.get(), header, sizeof header, MSG_NOSIGNAL), 5);
  std::string seen = "open";
  for (int i = 0; i < 30 && seen == "open"; ++i) {
    // A byte about every 200 ms satisfies the 1 s limit of a single read each time, so just the
    // deadline of the whole handshake can end this. The 30 rounds last about 6 s. MSG_NOSIGNAL
    // keeps a send to a closed connection from killing the process with SIGPIPE.
    const uint8_t byte = 1;
    ::send(fd.get(), &byte, 1, MSG_NOSIGNAL);
    seen = clientSees(fd.get(), 200);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_NE(seen, "open");
  // The deadline is 1000 ms. The lower bound leaves 100 ms of slack and the upper one allows for a
  // slow machine while staying far below the 6 s that the loop could last.
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 2500);
  EXPECT_TRUE(f.lines->waitFor("TLS handshake failed: TLS handshake timed out"));
}

TEST(APXListener, BoundsOfTheSettings) {
  // 0 stands for the default of 4 s, and 3601 is the first value to be clamped. The largest value
  // shows that the clamp comes before the conversion: 4294967295 s times 1000 would not fit into
  // an int, whereas 3600000 does.
  struct {
    uint32_t seconds;
    int ms;
  } timeouts[] = {{0, 4000}, {1, 1000}, {4, 4000}, {3600, 3600000}, {3601, 3600000}, {0xFFFFFFFF, 3600000}};
  for (const auto& c : timeouts) {
    APXListenerSettings s;
    s.rcvTimeout = c.seconds;
    EXPECT_EQ(s.rcvTimeoutMs(), c.ms) << c.seconds;
  }
  // Half of what is left after the open files and the reserve of 64 is the bound, and the smaller
  // of it and the configured value counts. (256 - 20 - 64) / 2 gives 86. With 70 - 10 - 64 nothing
  // is left, and unsigned arithmetic would wrap, yet one client is still allowed.
  struct {
    uint32_t configured;
    uint64_t fileLimit, open;
    uint32_t limit;
  } limits[] = {
      {1000, 0, 10, 1000},     // no descriptor limit
      {1000, 20000, 10, 1000},
      {1000, 1024, 10, 475},   // (1024 - 10 - 64) / 2
      {1000, 256, 20, 86},
      {0, 20000, 10, 1000},    // 0 is the default
      {5, 70, 10, 1},          // always room for one
  };
  for (const auto& c : limits) {
    EXPECT_EQ(APXListener::effectiveConnectionLimit(c.configured, c.fileLimit, c.open), c.limit)
        << c.configured << " " << c.fileLimit;
  }
}

// The queue of connects that wait for their accept is the system's largest,
// as the kernel itself reports it for the listening socket.
TEST(APXListener, BacklogIsTheSystemsLargest) {
  int system = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> system;
  ASSERT_GT(system, 0);
  EXPECT_EQ(APXListener::listenBacklog(), system);
  Fixture f;
  APXListenerSettings s;
  s.listenerPort = test::freeTcpPort();
  Holding h(f, s);
  ASSERT_TRUE(h.listener.started());
  // Asks the kernel through ss rather than the listener, without a header line and with numeric
  // ports, limited to this port. The output is then one line whose first three columns are the
  // state, Recv-Q and Send-Q.
  const test::RunResult r = test::run({"ss", "-Hltn", "sport = :" + std::to_string(s.listenerPort)});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::istringstream in(r.out);
  std::string state, recvQ, sendQ;
  in >> state >> recvQ >> sendQ;
  EXPECT_EQ(state, "LISTEN") << r.out;
  EXPECT_EQ(sendQ, std::to_string(system)) << "ss shows a listener's backlog as Send-Q: " << r.out;
}

TEST(APXListener, CaListComesFromPkcs12AndCaFile) {
  const TestPki& pki = TestPki::shared();
  test::TempDir t;
  // only the service's certificate and key, no CA
  auto mk = [&](const std::string& out, const std::string& extra) {
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-in", pki.serverPem(), "-inkey", pki.serverKey(),
                                     "-passout", "pass:pw", "-out", out};
    if (!extra.empty()) {
      argv.push_back("-certfile");
      argv.push_back(extra);
    }
    ASSERT_EQ(test::run(argv).exitCode, 0);
  };
  mk(t.file("bare.p12"), "");
  // Two CAs in one file: with -certfile both go into two.p12 beside the service's own certificate.
  // So that file alone can vouch for clients of either CA.
  test::writeFile(t.file("two-cas.pem"), test::readFile(pki.caPem()) + test::readFile(pki.foreignCaPem()));
  mk(t.file("two.p12"), t.file("two-cas.pem"));

  {
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    // With a PKCS#12 file that holds no CA and the absent CA file from settingsFor, nothing is
    // left to check a client against. The listener still starts, and the lack shows at each
    // handshake.
    s.tlsPkcs12Name = t.file("bare.p12");
    s.tlsPkcs12Password = "pw";
    Running r(f, s);
    EXPECT_FALSE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
    EXPECT_TRUE(f.lines->has("Total CA certs: 0"));
    EXPECT_TRUE(f.lines->waitFor("No CA certificates available"));
  }
  {
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    s.tlsPkcs12Name = t.file("two.p12");
    s.tlsPkcs12Password = "pw";
    s.tlsCAFile = pki.caPem();
    Running r(f, s);
    EXPECT_TRUE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
    EXPECT_TRUE(ping(s.listenerPort, pki.foreignClientP12(), pki.password(), pki.caPem()));
    // Two CAs from two.p12 and one from the CA file make 3, although that one is already in
    // two.p12: the number counts entries, not different certificates. Two pings give two such
    // lines.
    EXPECT_EQ(f.lines->count("Total CA certs: 3"), 2u) << "built afresh for every handshake";
  }
  {
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    // The password of the PKCS#12 file is tried when a client connects, so a wrong one does not
    // keep the listener from accepting connections; it makes their handshakes fail.
    s.tlsPkcs12Password = "wrong";
    Running r(f, s);
    EXPECT_FALSE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
    EXPECT_TRUE(f.lines->waitFor("TLS handshake failed: "));
  }
}

TEST(APXListener, ReplacedCertificateFileTakesEffectAtTheNextHandshake) {
  const TestPki& pki = TestPki::shared();
  test::TempDir t;
  auto mk = [&](const std::string& out, const std::string& extra) {
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-in", pki.serverPem(), "-inkey", pki.serverKey(),
                                     "-passout", "pass:pw", "-out", out};
    if (!extra.empty()) argv.insert(argv.end(), {"-certfile", extra});
    ASSERT_EQ(test::run(argv).exitCode, 0);
  };
  mk(t.file("with-ca.p12"), pki.caPem());
  mk(t.file("bare.p12"), "");
  // The listener is given a copy under a third name, so its path stays the same while the content
  // is swapped below, and both source files remain as they were made.
  std::filesystem::copy_file(t.file("with-ca.p12"), t.file("live.p12"));
  Fixture f;
  auto s = settingsFor(pki, test::freeTcpPort());
  s.tlsPkcs12Name = t.file("live.p12");
  s.tlsPkcs12Password = "pw";
  s.tlsCAFile = "";
  Running r(f, s);
  EXPECT_TRUE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
  EXPECT_TRUE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem())) << "the kept context serves again";
  // Without a CA the same path no longer trusts the client.
  std::filesystem::copy_file(t.file("bare.p12"), t.file("live.p12"), std::filesystem::copy_options::overwrite_existing);
  // The same client on the same running listener: nothing was restarted, so the refusal shows that
  // the changed file was noticed. A context kept from the earlier handshakes without a look at the
  // file would have let the client in.
  EXPECT_FALSE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem()));
  EXPECT_TRUE(f.lines->waitFor("No CA certificates available"));
}

TEST(APXListener, FqdnCheckComparesReverseLookupWithCommonName) {
  const TestPki& pki = TestPki::shared();
  Fixture f;
  auto s = settingsFor(pki, test::freeTcpPort());
  s.trustOptionsClient = CERT_FQDN;
  Running r(f, s);
  // 127.0.0.1 resolves to "localhost"; the server certificate's CN is localhost.
  EXPECT_TRUE(ping(s.listenerPort, pki.serverP12(), pki.password(), pki.caPem()));
  // This client is accepted in other cases that leave the option unset, and its certificate comes
  // from the same CA. So the refusal here is the work of the name comparison, client1 against
  // localhost.
  EXPECT_FALSE(ping(s.listenerPort, pki.clientP12(), pki.password(), pki.caPem())) << "CN client1";
}

TEST(APXListener, GetCommonName) {
  // The key is found in upper or lower case and anywhere in the subject, but a space before the
  // equals sign keeps it from being recognised. Spaces around the value are dropped. An empty
  // value is a result of its own, "", and differs from no common name at all.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"CN=client1, O=Test", "client1"},
      {"O=Test, cn=HOST.example.com", "HOST.example.com"},
      {"O=Test,  Cn =x", std::nullopt},
      {"O=Test, OU=none", std::nullopt},
      {"CN=", ""},
      {"", std::nullopt},
      {"C=DE, CN= spaced ", "spaced"},
  };
  for (const auto& [subject, cn] : cases) EXPECT_EQ(APXListener::GetCommonName(subject), cn) << subject;
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

// A TCP connection to 127.0.0.1:port from the given local loopback address.
int connectFrom(const std::string& localAddress, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    // echoFrom calls this inside its try block, so a failed connect also comes out as false there.
    // Cases that expect a refusal therefore look for the listener's failure line as well.
    throw Error("cannot connect from " + localAddress);
  }
  TcpSocket::setTimeouts(fd, 5000, 5000);
  return fd;
}

// Handshake and echo of "ping" from localAddress; without p12 the client
// offers no certificate. True when the echo came back.
bool echoFrom(const std::string& localAddress, int port, const std::string& p12, const std::string& password,
              const std::string& caPem) {
  TlsSettings cs;
  Pkcs12Bundle b;
  // An empty name leaves certificate and key unset, and the client then answers the listener's
  // request for a certificate with none. The CA for checking the listener is set either way, so
  // the refusal comes from the listener.
  if (!p12.empty()) {
    b = Pkcs12Bundle::load(p12, password);
    cs.certificate = b.certificate();
    cs.privateKey = b.privateKey();
  }
  cs.caList.push_back(CertificateTrust::readCertificateFile(caPem));
  try {
    auto s = TlsStream::connect(connectFrom(localAddress, port), TlsContext::client(std::move(cs)));
    s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4));
    uint8_t buf[4];
    s->readExactly(std::span<uint8_t>(buf, 4));
    return std::string(reinterpret_cast<char*>(buf), 4) == "ping";
  } catch (const Error&) {
    return false;
  }
}

TEST(APXListener, RefusesClientsWithoutCertificateOrOutsideItsValidity) {
  const TestPki& pki = TestPki::shared();
  Fixture f;
  Running r(f, settingsFor(pki, test::freeTcpPort()));
  const int port = r.settings.listenerPort;
  // Shows that the set-up lets a good client in, so the refusals below are due to the
  // certificates. Its one "TLS handshake done." is also the base for the count at the end, which
  // must not have grown.
  ASSERT_TRUE(echoFrom("127.0.0.1", port, pki.clientP12(), pki.password(), pki.caPem())) << "the control client";
  ASSERT_TRUE(f.lines->waitForCount("TLS handshake done.", 1));
  struct Case {
    const char* name;
    std::string p12;
    const char* reason;  // in the handshake's failure line
  } cases[] = {
      {"no certificate", "", "peer did not return a certificate"},
      {"expired certificate of our CA", pki.expiredClientP12(), "Certificate chain is not valid: certificate has expired"},
      {"certificate of our CA not valid yet", pki.futureClientP12(),
       "Certificate chain is not valid: certificate is not yet valid"},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    EXPECT_FALSE(echoFrom("127.0.0.1", port, c.p12, pki.password(), pki.caPem())) << c.name;
    // The counter rises before the comparison, so the cases wait for 1, 2 and 3 failure lines in
    // turn. Each thus waits for its own line before its reason is counted, which must have
    // appeared exactly once.
    EXPECT_TRUE(f.lines->waitForCount("TLS handshake failed: ", ++refused)) << c.name;
    EXPECT_EQ(f.lines->count(c.reason), 1u) << c.name;
  }
  EXPECT_EQ(f.lines->count("TLS handshake done."), 1u) << "only the control client got through";
  EXPECT_EQ(f.lines->count("TLS handshake failed: TLS handshake failed"), 0u) << "the words stand once";
}

// A client that keeps its TLS session between connections, as SyncClient does.
struct ResumingClient {
  // The context outlives the single connections and keeps the session between them, under the name
  // "listener" that ping() passes. A new context for each connection would have nothing to offer
  // and every handshake would be a full one.
  std::shared_ptr<TlsContext> ctx;
  ResumingClient(const std::string& p12, const std::string& password, const std::string& caPem) {
    auto b = Pkcs12Bundle::load(p12, password);
    TlsSettings cs;
    cs.certificate = b.certificate();
    cs.privateKey = b.privateKey();
    cs.caList.push_back(CertificateTrust::readCertificateFile(caPem));
    cs.resumeSessions = true;
    ctx = TlsContext::client(std::move(cs));
  }
  // Echoes "ping" over a new connection; resumed tells whether the listener resumed the session.
  bool ping(int port, bool& resumed) {
    // Cleared first, so that a refused connection does not leave the answer of an earlier call in
    // the caller's variable.
    resumed = false;
    try {
      const int fd = TcpSocket::connect("127.0.0.1", port, 5000);
      TcpSocket::setTimeouts(fd, 5000, 5000);
      auto s = TlsStream::connect(fd, ctx, TlsStream::kNoDeadline, "listener");
      s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4));
      uint8_t buf[4];
      // The read does more than check the echo. Under TLS 1.3 the server sends session tickets
      // after the handshake and the client takes them in while it reads, so without it the next
      // connection might have no session to offer.
      s->readExactly(std::span<uint8_t>(buf, 4));
      resumed = s->resumed();
      return std::string(reinterpret_cast<char*>(buf), 4) == "ping";
    } catch (const Error&) {
      return false;
    }
  }
};

// Writes text to path as a new file (another inode), as an administrator's copy does.
void replaceFile(const std::string& path, const std::string& text) {
  // The text goes to a neighbouring name first and the rename then swaps it in as one step. A
  // handshake that reads the path at that moment finds the old file or the new one complete, not a
  // half-written one.
  test::writeFile(path + ".new", text);
  std::filesystem::rename(path + ".new", path);
}

TEST(APXListener, SessionsResumeOnlyUnderTheSameCertificateFiles) {
  const TestPki& pki = TestPki::shared();
  // Each case changes one file between two connections of the same client. The foreign client is
  // trusted through the CA file alone, so removing or replacing that file must shut it out; where
  // the trust remains, the client must still get in, but by a full handshake.
  struct Case {
    const char* name;
    std::string clientP12;
    std::function<void(const std::string& listenerP12, const std::string& caFile)> change;
    bool acceptedAfter;
  } cases[] = {
      {"trust revoked: the CA file removed", pki.foreignClientP12(),
       [](const std::string&, const std::string& ca) { std::filesystem::remove(ca); }, false},
      {"CA file replaced by another CA", pki.foreignClientP12(),
       [&pki](const std::string&, const std::string& ca) { replaceFile(ca, test::readFile(pki.caPem())); }, false},
      {"CA file written anew with the same CA", pki.foreignClientP12(),
       [&pki](const std::string&, const std::string& ca) { replaceFile(ca, test::readFile(pki.foreignCaPem())); },
       true},
      {"listener certificate replaced", pki.clientP12(),
       [&pki](const std::string& p12, const std::string&) { replaceFile(p12, test::readFile(pki.clientP12())); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    const std::string listenerP12 = t.file("listener.p12"), caFile = t.file("ca.cer");
    // Copies in a directory of the case's own, because change() overwrites or removes them and the
    // shared test certificates must stay intact for the other cases.
    test::writeFile(listenerP12, test::readFile(pki.serverP12()));
    test::writeFile(caFile, test::readFile(pki.foreignCaPem()));
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    s.tlsPkcs12Name = listenerP12;
    s.tlsCAFile = caFile;
    Running r(f, s);
    ResumingClient client(c.clientP12, pki.password(), pki.caPem());
    bool resumed = true;
    ASSERT_TRUE(client.ping(s.listenerPort, resumed));
    EXPECT_FALSE(resumed) << "the first handshake is a full one";
    ASSERT_TRUE(client.ping(s.listenerPort, resumed));
    EXPECT_TRUE(resumed) << "the second resumes";
    // One CA from the PKCS#12 file and one from the CA file make 2, and the line stands once for
    // each of the two handshakes so far, the full one and the resumed one.
    EXPECT_EQ(f.lines->count("Total CA certs: 2"), 2u) << "a resumed handshake logs as a full one";
    c.change(listenerP12, caFile);
    // Without this the check for a handshake that was not resumed would prove nothing: a client
    // that has no session to offer gets a full handshake in any case.
    ASSERT_TRUE(client.ctx->session("listener")) << "the client offers its session";
    EXPECT_EQ(client.ping(s.listenerPort, resumed), c.acceptedAfter);
    EXPECT_FALSE(resumed) << "no session of other certificate files resumes";
    if (!c.acceptedAfter) {
      EXPECT_TRUE(f.lines->waitForCount("TLS handshake failed: ", 1));
    }
  }
}

TEST(APXListener, ResumedSessionOfACertificateThatExpiredSinceIsRefused) {
  const TestPki& pki = TestPki::shared();
  test::TempDir t;
  const auto validFor = std::chrono::seconds(3);
  // Noted before the certificate is made, so the real expiry can lie a little later. Certificate
  // times have whole seconds too; the extra 1500 ms of the sleep below cover both. The two
  // connections before it have to fit into the 3 s.
  const auto expiry = std::chrono::steady_clock::now() + validFor;
  const std::string p12 = pki.makeShortLivedClientP12(t.path(), "brief", validFor);
  Fixture f;
  Running r(f, settingsFor(pki, test::freeTcpPort()));
  const int port = r.settings.listenerPort;
  ResumingClient client(p12, pki.password(), pki.caPem());
  bool resumed = true;
  ASSERT_TRUE(client.ping(port, resumed));
  EXPECT_FALSE(resumed);
  ASSERT_TRUE(client.ping(port, resumed));
  ASSERT_TRUE(resumed) << "resumed while the certificate is valid";
  std::this_thread::sleep_until(expiry + std::chrono::milliseconds(1500));
  ASSERT_TRUE(client.ctx->session("listener")) << "the session is young: the client offers it";
  // The session was resumed a moment ago and its files are unchanged, so what has altered is the
  // time. The reason counted below shows that the certificate kept in the session is checked
  // against the clock at every resumption.
  EXPECT_FALSE(client.ping(port, resumed));
  EXPECT_TRUE(f.lines->waitForCount("TLS handshake failed: ", 1));
  EXPECT_EQ(f.lines->count("Certificate chain is not valid: certificate has expired"), 1u)
      << "refused as a full handshake refuses it";
}

TEST(APXListener, FqdnCheckRefusesAPeerWithoutReverseName) {
  // 127.0.0.7 is a loopback address that the resolver cannot name.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.7", &a.sin_addr);
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the lookup fail when there is no name. Without the flag getnameinfo would
  // succeed with the address as text, and the case would be skipped on every machine.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
    GTEST_SKIP() << "127.0.0.7 has the name " << host << " here";
  const TestPki& pki = TestPki::shared();
  // The server certificate (CN localhost) serves as the client: 127.0.0.1 is named localhost.
  {
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    s.trustOptionsClient = CERT_FQDN;
    Running r(f, s);
    EXPECT_TRUE(echoFrom("127.0.0.1", s.listenerPort, pki.serverP12(), pki.password(), pki.caPem()));
    // Certificate and settings are those of the line above and only the source address differs, so
    // the missing name decides. The one "TLS handshake done." below belongs to the first client.
    EXPECT_FALSE(echoFrom("127.0.0.7", s.listenerPort, pki.serverP12(), pki.password(), pki.caPem()))
        << "no name, no match";
    EXPECT_TRUE(f.lines->waitForCount("TLS handshake failed: ", 1));
    EXPECT_EQ(f.lines->count("TLS handshake done."), 1u);
  }
  {
    // Without the check the same peer address is let in.
    Fixture f;
    auto s = settingsFor(pki, test::freeTcpPort());
    Running r(f, s);
    EXPECT_TRUE(echoFrom("127.0.0.7", s.listenerPort, pki.serverP12(), pki.password(), pki.caPem()));
  }
}

}  // namespace
}  // namespace asx
