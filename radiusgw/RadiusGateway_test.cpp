/*
 * Runs the gateway in-process against real UDP ports and a temporary install folder, and checks
 * what can be seen from outside: datagrams answered, the last-error file, the stored notifications
 * and the gateway's log. The fixture builds the configuration tree and reads those places back.
 * Most of the tests replace the standard workers through makeWorker, which has to be set before
 * startup() because each listener takes its copy there.
 */
#include "radiusgw/RadiusGateway.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/config/DataHelperLinux.h"
#include "common/store/NotificationQueue.h"
#include "radiusgw/RadiusTestSupport.h"
#include "tests/support/ConfigText.h"
#include "tests/support/InstallFolder.h"

namespace asx {
namespace {

using namespace std::chrono_literals;
using radiustest::SharedRecorder;
using radiustest::UdpClient;

// listenerPollSteps keeps its default of 60, so a listener that reports nothing is given up after
// about 60 x 5 ms = 300 ms instead of 30 s.
RadiusGateway::Timing fast() {
  RadiusGateway::Timing t;
  t.listenerPollStep = 5ms;
  t.bindRetryDelay = 5ms;
  t.stopWait = 50ms;
  return t;
}

// Keeps every text written to the last-error file, in order.
class RecordingGateway : public RadiusGateway {
 public:
  using RadiusGateway::RadiusGateway;
  void writeLastError(const std::string& text) override {
    // Recorded before the base class writes, because each text replaces the one before it in the
    // file: of a failed listener start the file shows only the last.
    written.push_back(text);
    RadiusGateway::writeLastError(text);
  }
  std::vector<std::string> written;
};

// The prefix tells which listener took the datagram. The returned function owns the request and
// with it a share of the socket, so it can answer after the factory has returned.
std::function<void()> echoWorker(RadiusRequest r) {
  return [r = std::move(r)] {
    const std::string reply =
        std::string(r.auth ? "auth:" : "acct:") + std::string(r.datagram.begin(), r.datagram.end());
    ::sendto(r.socket->get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&r.client),
             sizeof r.client);
  };
}

class RadiusGatewayTest : public ::testing::Test {
 protected:
  RadiusGatewayTest() : port_(test::freeUdpPort()), portAcct_(test::freeUdpPort()) {}

  // The section text goes last, after the ports and the secret, so it may end without a newline.
  // An empty secret leaves the whole sharedSecret line out.
  std::shared_ptr<DataNode> tree(const std::string& section = "", bool withPorts = true,
                                 const std::string& secret = "sharedSecret=\"s3cret\"\n") {
    const std::string ports = (withPorts ? fmt::format("port={}\nportAcct={}\n", port_, portAcct_) : "") + secret;
    const std::string text = test::configText(
        {{"ASXProfile 141\\Log", "logLevel=7"}, {"ASXProfile 141\\RADIUSGateway", ports + section}});
    return DataHelperLinux::readText(text, DataNode::kRootPath, nullptr);
  }
  std::string gatewayLog() const { return test::readFile(folder_.file("log/NaxRadiusGateway.log")); }
  std::string lastError() const { return test::readFile(folder_.file("RadiusGWLastError.txt")); }
  // Reads through a fresh queue, so the result does not depend on any queue object the gateway
  // used.
  NotificationMessages notifications() const {
    LogDispatcher quiet;
    NotificationQueue q(quiet);
    q.updateFromFile();
    return q.messages();
  }
  // Checks the places where a failed start reports: last-error file, notification and log. The
  // ASSERT on the count guards msgs[0]; when it fails it leaves only this helper, and the calling
  // test goes on.
  void expectFailure(const std::string& message) {
    EXPECT_EQ(lastError(), "Startup failed: " + message);
    const NotificationMessages n = notifications();
    ASSERT_EQ(n.msgs.size(), 1u);
    EXPECT_EQ(n.msgs[0].severity, 2);
    EXPECT_EQ(n.msgs[0].Header, "RADIUSGateway Startup failed");
    EXPECT_EQ(n.msgs[0].Text, "RADIUSGateway startup failed: " + message);
    const std::string log = gatewayLog();
    EXPECT_NE(log.find("<1:RadiusGateway.startup:"), std::string::npos) << log;
    EXPECT_NE(log.find("Startup failed: "), std::string::npos);
    EXPECT_NE(log.find(message), std::string::npos);
    EXPECT_EQ(log.find("Startup succeeded"), std::string::npos);
  }
  // No answer compares unequal to the expected text, so silence gives false just as a wrong reply
  // does.
  static bool answers(int port, const std::string& expected) {
    UdpClient c;
    c.sendTo(port, "ping");
    return c.receive() == expected;
  }

  // The gateway is a local of each test body, so it is gone before the folder it writes to.
  test::InstallFolder folder_;
  int port_;
  int portAcct_;
};

TEST_F(RadiusGatewayTest, StartsBothListenersAndEmptiesTheLastErrorFile) {
  // Old text put there first, so that an empty file afterwards proves that the start cleared it.
  test::writeFile(folder_.file("RadiusGWLastError.txt"), "Startup failed: old");
  RadiusGateway gw(fast());
  gw.makeWorker = echoWorker;
  auto t = tree();
  gw.startup(*t);
  ASSERT_NE(gw.authListener(), nullptr);
  ASSERT_NE(gw.acctListener(), nullptr);
  EXPECT_TRUE(answers(port_, "auth:ping"));
  EXPECT_TRUE(answers(portAcct_, "acct:ping"));
  // Checked apart from the size: the file must be emptied, not removed.
  EXPECT_TRUE(std::filesystem::exists(folder_.file("RadiusGWLastError.txt")));
  EXPECT_EQ(std::filesystem::file_size(folder_.file("RadiusGWLastError.txt")), 0u);
  const std::string log = gatewayLog();
  EXPECT_NE(log.find("Quorin RADIUS Gateway Build"), std::string::npos);
  // The number in brackets counts the failed binds before the one that succeeded; 0 means the
  // first attempt worked.
  EXPECT_NE(log.find(fmt::format("UDP listener for Auth started on port {} (0).", port_)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("UDP listener for Acct started on port {} (0).", portAcct_)), std::string::npos);
  EXPECT_NE(log.find("Startup succeeded"), std::string::npos);
  EXPECT_TRUE(notifications().msgs.empty());
}

TEST_F(RadiusGatewayTest, AccountingPortZeroStartsOnlyTheAuthenticationListener) {
  RadiusGateway gw(fast());
  gw.makeWorker = echoWorker;
  // Without the fixture's port lines, portAcct=0 is the only portAcct entry in the section.
  auto t = tree(fmt::format("portAcct=0\n"), false);
  // The section's own port line comes from here instead of the fixture.
  t->getChild("ASXProfile 141\\RADIUSGateway").addEntry("port", static_cast<int32_t>(port_));
  gw.startup(*t);
  ASSERT_NE(gw.authListener(), nullptr);
  EXPECT_EQ(gw.acctListener(), nullptr);
  EXPECT_TRUE(answers(port_, "auth:ping"));
  EXPECT_EQ(lastError(), "");
  EXPECT_NE(gatewayLog().find("Startup succeeded"), std::string::npos);
}

TEST_F(RadiusGatewayTest, AnAuthenticationPortInUseFailsAtTheFirstRealPollStep) {
  // Keeps the port bound for the whole test, so the listener's bind fails with EADDRINUSE.
  UdpClient holder(port_);
  RecordingGateway gw;  // the service's timing
  auto t = tree();
  const auto begin = std::chrono::steady_clock::now();
  gw.startup(*t);
  const auto took = std::chrono::steady_clock::now() - begin;
  // The bind fails at once, but startListener sleeps one 500 ms step before it looks at
  // startError(). All 60 steps would take 30 s, so staying under 5 s shows that the polling
  // stopped early.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5000ms) << "an address in use is not retried";
  expectFailure("RADIUS Listener startup failed");
  // startListener writes the detailed reason first; the error that run() then throws gives the
  // second text, which is the one left in the file.
  ASSERT_EQ(gw.written.size(), 2u);
  EXPECT_EQ(gw.written[0],
            fmt::format("RADIUS Listener Auth startup failed: Cannot bind UDP port {}: Address already in use", port_));
  EXPECT_EQ(gw.written[1], "Startup failed: RADIUS Listener startup failed");
  EXPECT_EQ(gw.authListener(), nullptr);
  EXPECT_EQ(gw.acctListener(), nullptr);
  EXPECT_NE(gatewayLog().find("Listener Start failed: AddressAlreadyInUse: "), std::string::npos);
}

TEST_F(RadiusGatewayTest, AnAccountingPortInUseFailsTheStartButAuthenticationKeepsAnswering) {
  UdpClient holder(portAcct_);
  RecordingGateway gw(fast());
  gw.makeWorker = echoWorker;
  auto t = tree();
  gw.startup(*t);
  expectFailure("RADIUS Acct Listener startup failed");
  ASSERT_EQ(gw.written.size(), 2u);
  EXPECT_EQ(gw.written[0].rfind("RADIUS Listener Acct startup failed: Cannot bind UDP port", 0), 0u) << gw.written[0];
  // The authentication listener was stored before the accounting one was tried, and the failure
  // does not undo it.
  ASSERT_NE(gw.authListener(), nullptr);
  EXPECT_TRUE(answers(port_, "auth:ping"));
}

TEST_F(RadiusGatewayTest, AConfigurationThatCannotBeReadFailsTheStart) {
  RadiusGateway gw(fast());
  // The .invalid top-level domain is reserved and never resolves, so the test needs no particular
  // DNS set-up.
  auto t = tree("mode=1\nmodePTHost=\"no-such-host.invalid\"");
  gw.startup(*t);
  EXPECT_EQ(gw.authListener(), nullptr);
  // The resolver's message rather than "Config read failed" shows that the read itself threw
  // instead of returning no configuration. Only the beginning is compared.
  EXPECT_EQ(lastError().rfind("Startup failed: Cannot resolve 'no-such-host.invalid'", 0), 0u) << lastError();
  EXPECT_EQ(notifications().msgs.size(), 1u);
}

TEST_F(RadiusGatewayTest, ShutdownStopsTheListenersWaitsAndCountsTheRequestThreads) {
  RadiusGateway gw(fast());
  std::atomic<bool> release{false};
  gw.makeWorker = [&](RadiusRequest) -> std::function<void()> {
    // Blocks until the test sets release, so the request is certain to be still running when the
    // stop wait of 50 ms is over.
    return [&release] {
      while (!release) std::this_thread::sleep_for(1ms);
    };
  };
  auto t = tree();
  gw.startup(*t);
  ASSERT_NE(gw.authListener(), nullptr);
  UdpClient c;
  c.sendTo(port_, "slow");
  // The datagram is taken on another thread. Without this wait, of 3000 steps of at least 1 ms,
  // shutdown() could count 0 running requests.
  for (int i = 0; i < 3000 && gw.workerThreads().running() == 0; ++i) std::this_thread::sleep_for(1ms);

  LogDispatcher service;
  auto r = std::make_unique<SharedRecorder>();
  // The dispatcher takes over the recorder; the raw pointer stays usable as long as service lives.
  SharedRecorder* rec = r.get();
  service.addTarget(std::move(r));
  gw.shutdown(service);
  EXPECT_TRUE(gw.authListener()->stopRequested());
  EXPECT_TRUE(gw.acctListener()->stopRequested());
  // Each listener thread logs its "terminated on request" line just before it ends, so both are
  // joined before the log is read.
  gw.authListener()->join();
  gw.acctListener()->join();
  EXPECT_TRUE(rec->got.empty()) << "the gateway logs to its own log";
  const std::string log = gatewayLog();
  const size_t exiting = log.find("Service exiting...");
  // Each search starts at the previous hit, so finding all three also proves their order. A miss
  // passes npos on and makes the later searches miss too.
  const size_t active = log.find("activeThreads: 1", exiting);
  const size_t done = log.find("RADIUSGateway exiting.", active);
  EXPECT_NE(exiting, std::string::npos) << log;
  EXPECT_NE(active, std::string::npos) << log;
  EXPECT_NE(done, std::string::npos) << log;
  EXPECT_NE(log.find("Thread RadiusListener terminated on request."), std::string::npos);
  release = true;
  // release was declared after gw and is destroyed before it, so the worker has to be done reading
  // it before the test returns.
  for (int i = 0; i < 3000 && gw.workerThreads().running() != 0; ++i) std::this_thread::sleep_for(1ms);
}

// Answered requests leave threads waiting on the sockets for the next
// datagrams; none of them is still running once the gateway is gone.
TEST_F(RadiusGatewayTest, NoRequestThreadOutlivesTheGateway) {
  // Threads that already exist are part of the baseline, so only those added by this gateway
  // matter.
  const size_t before = KeptThreads::threadsInProcess();
  {
    // The last answer can arrive before its thread is back at the socket:
    // that thread is waited for as long as the stop waits (and no longer
    // than it takes to end).
    RadiusGateway::Timing timing = fast();
    // The 50 ms of fast() would be shorter than the 300 ms a worker stays after its answer, and
    // the destructor's wait could run out first.
    timing.stopWait = 5s;
    RadiusGateway gw(timing);
    // Each request's thread stays a while after its answer, as one does that
    // the scheduler sets aside right after the send.
    gw.makeWorker = [](RadiusRequest r) -> std::function<void()> {
      return [answer = echoWorker(std::move(r))] {
        answer();
        std::this_thread::sleep_for(300ms);
      };
    };
    auto t = tree();
    gw.startup(*t);
    ASSERT_NE(gw.authListener(), nullptr);
    // Odd rounds go to the authentication port and even ones to accounting, ten each, so both
    // listeners have request threads to end.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(answers(i % 2 ? port_ : portAcct_, i % 2 ? "auth:ping" : "acct:ping"));
    // Without this the final check would also pass if no thread had ever been started.
    EXPECT_GT(KeptThreads::threadsInProcess(), before);
  }
  // At most, not equal: a thread counted in the baseline may have ended meanwhile.
  EXPECT_LE(KeptThreads::threadsInProcess(), before);
}

TEST_F(RadiusGatewayTest, ShutdownBeforeAnyStartLogsToTheServiceLog) {
  RadiusGateway gw;  // no start: the stop does not wait for request threads
  LogDispatcher service;
  auto r = std::make_unique<SharedRecorder>();
  SharedRecorder* rec = r.get();
  service.addTarget(std::move(r));
  const auto begin = std::chrono::steady_clock::now();
  gw.shutdown(service);
  // The default stop wait is 2000 ms, so less than 1000 ms shows that it was skipped.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
  // log_ is null until startup(), so shutdown() falls back to the dispatcher it is given. The
  // exact count shows that nothing else is logged.
  ASSERT_EQ(rec->got.size(), 3u);
  EXPECT_EQ(rec->got[0], std::make_pair(7, std::string("Service exiting...")));
  EXPECT_EQ(rec->got[1], std::make_pair(5, std::string("activeThreads: 0")));
  EXPECT_EQ(rec->got[2], std::make_pair(7, std::string("RADIUSGateway exiting.")));
}

TEST_F(RadiusGatewayTest, WriteLastErrorReplacesTheFileAsUtf8WithoutBom) {
  RadiusGateway gw;
  const std::string path = folder_.file("RadiusGWLastError.txt");
  gw.writeLastError("RADIUS Listener Auth startup failed: a long text");
  EXPECT_EQ(test::readFile(path), "RADIUS Listener Auth startup failed: a long text");
  // Shorter than the text before it, so leftovers of the old content would show.
  gw.writeLastError("Größe");
  // The literal is split before the final e because a hex escape takes every hex digit that
  // follows: "\x9Fe" would be read as one escape.
  EXPECT_EQ(test::readFile(path), "Gr\xC3\xB6\xC3\x9F" "e");
  gw.writeLastError("");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // Points the root at a folder that does not exist, so the write has nowhere to go and must fail
  // quietly.
  test::ScopedEnv root("ASX70_ROOT", folder_.file("missing/folder"));
  EXPECT_NO_THROW(gw.writeLastError("text"));
}

}  // namespace
}  // namespace asx

namespace asx {
namespace {

TEST_F(RadiusGatewayTest, AnEmptySharedSecretRefusesTheStart) {
  RadiusGateway gw(fast());
  gw.makeWorker = echoWorker;
  // The ports are still configured, so the missing secret is what stops the start; run() checks it
  // before it creates a listener.
  auto t = tree("", true, "");
  gw.startup(*t);
  EXPECT_EQ(gw.authListener(), nullptr);
  expectFailure("sharedSecret is empty");
  UdpClient c;
  c.sendTo(port_, "ping");
  EXPECT_EQ(c.receive(), std::nullopt) << "no listener may answer without a secret";
}

}  // namespace
}  // namespace asx
