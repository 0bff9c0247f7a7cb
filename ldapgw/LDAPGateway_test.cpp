/*
 * Runs a gateway through startup and shutdown on real loopback sockets and checks what it leaves
 * behind: open ports, the gateway log, the last-error file and the notification queue. Each test
 * gets a new fixture with a folder and two port numbers, from which it builds the configuration
 * text that startup reads. Startup does not throw on a failed start, so the tests look for the
 * failure in those files. The start runs on listener threads, so the wait given to the gateway's
 * constructor and the order of start, stop and join matter.
 */
#include "ldapgw/LDAPGateway.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/config/DataHelperLinux.h"
#include "common/store/NotificationQueue.h"
#include "common/tls/TcpSocket.h"
#include "tests/support/ConfigText.h"
#include "tests/support/InstallFolder.h"

namespace asx {
namespace {

using namespace std::chrono_literals;

struct Recorder : Log {
  std::vector<std::pair<int32_t, std::string>> got;
  // Level 7 is the level at which the shutdown line arrives, so the recorder has to accept it.
  Recorder() { level = 7; }
  void send(int32_t l, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    got.emplace_back(l, m);
  }
};

// Holds a TCP port so that nobody else can listen on it.
class PortHolder {
 public:
  // If the socket cannot be made, bind fails on the invalid descriptor, so the one check below
  // covers that too.
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binding all interfaces makes the listener's bind collide whichever local address it uses.
    // SO_REUSEADDR is not set here, so the listener's own use of that option does not let it share
    // the port.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 1) != 0)
      throw std::runtime_error("cannot hold the port");
  }

 private:
  UniqueFd fd_;
};

// Tells whether the port is listening, not whether a client is served: the kernel completes the
// connection from the backlog before the listener accepts it. No TLS is spoken, so it works for
// the LDAPS port as well.
bool canConnect(int port) {
  try {
    UniqueFd c(TcpSocket::connect("127.0.0.1", port, 2000));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class LDAPGatewayTest : public ::testing::Test {
 protected:
  LDAPGatewayTest() : ldapPort_(test::freeTcpPort()), ldapsPort_(test::freeTcpPort()) {}

  // The configuration file of the service with the gateway's section.
  std::shared_ptr<DataNode> tree(const std::string& section) {
    // The test's lines are appended inside the gateway's section, after the two ports, so a test
    // passes plain "name=value" lines. The log level of 7 lets the listeners' start and stop lines
    // reach the log that the tests search.
    const std::string text = test::configText(
        {{"ASXProfile 121\\Log", "logLevel=7"},
         {"ASXProfile 121\\LDAPGateway", fmt::format("listenerPortLDAP={}\nlistenerPortLDAPS={}\n{}", ldapPort_,
                                                     ldapsPort_, section)}});
    return DataHelperLinux::readText(text, DataNode::kRootPath, nullptr);
  }
  std::string gatewayLog() const { return test::readFile(folder_.file("log/NaxLDAPGateway.log")); }
  std::string lastError() const { return test::readFile(folder_.file("LDAPGWLastError.txt")); }
  NotificationMessages notifications() const {
    LogDispatcher quiet;
    // A fresh queue filled from the file shows what the gateway has stored on disk, not what it
    // holds in memory.
    NotificationQueue q(quiet);
    q.updateFromFile();
    return q.messages();
  }
  // One failure has to show up with the same text in the last-error file and in a single
  // notification; in the log just the prefix is compared. A failed ASSERT leaves this helper
  // alone, and the calling test goes on.
  void expectFailure(const std::string& message) {
    EXPECT_EQ(lastError(), "Startup failed: " + message);
    const NotificationMessages n = notifications();
    ASSERT_EQ(n.msgs.size(), 1u);
    EXPECT_EQ(n.msgs[0].severity, 2);
    EXPECT_EQ(n.msgs[0].Header, "LDAPGateway Startup failed");
    EXPECT_EQ(n.msgs[0].Text, "LDAPGateway startup failed: " + message);
    EXPECT_NE(gatewayLog().find("<1:LDAPGateway.startup:"), std::string::npos) << gatewayLog();
    EXPECT_NE(gatewayLog().find("Startup failed: "), std::string::npos);
    EXPECT_EQ(gatewayLog().find("Startup succeeded"), std::string::npos);
  }

  test::InstallFolder folder_;
  int ldapPort_;
  int ldapsPort_;
};

TEST_F(LDAPGatewayTest, StartsBothListenersAndEmptiesTheLastErrorFile) {
  // Old content is put there first, so that the size of zero below proves that a good start clears
  // it.
  test::writeFile(folder_.file("LDAPGWLastError.txt"), "Startup failed: old");
  LDAPGateway gw(50ms);
  auto t = tree("listenerMode=3");
  gw.startup(*t);
  ASSERT_NE(gw.ldapListener(), nullptr);
  ASSERT_NE(gw.ldapsListener(), nullptr);
  EXPECT_TRUE(gw.ldapListener()->started());
  EXPECT_TRUE(gw.ldapsListener()->started());
  EXPECT_FALSE(gw.ldapListener()->tls());
  EXPECT_TRUE(gw.ldapsListener()->tls());
  EXPECT_TRUE(canConnect(ldapPort_));
  EXPECT_TRUE(canConnect(ldapsPort_));
  // Checked before the size because the file must be emptied, not deleted, and file_size throws
  // for a missing file.
  EXPECT_TRUE(std::filesystem::exists(folder_.file("LDAPGWLastError.txt")));
  EXPECT_EQ(std::filesystem::file_size(folder_.file("LDAPGWLastError.txt")), 0u);
  const std::string log = gatewayLog();
  EXPECT_NE(log.find("Quorin LDAP Gateway Build"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("LDAP listener started on port {}.", ldapPort_)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("LDAPS listener started on port {}.", ldapsPort_)), std::string::npos) << log;
  EXPECT_NE(log.find("Startup succeeded"), std::string::npos);
  EXPECT_TRUE(notifications().msgs.empty());
}

// The mode is read as bits: 1 selects LDAP, 2 selects LDAPS and higher bits are ignored. So 4
// (binary 100) starts nothing, and 5 (binary 101) starts LDAP alone.
TEST_F(LDAPGatewayTest, ListenerModeSelectsTheListeners) {
  struct Case {
    uint32_t mode;
    bool ldap, ldaps;
  } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false},
               {5, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    test::writeFile(folder_.file("LDAPGWLastError.txt"), "stale");
    {
      // The gateway lives in a block of its own so that its ports are closed before the next case;
      // otherwise mode 4 would still find the listeners of mode 3.
      LDAPGateway gw(50ms);
      auto t = tree(fmt::format("listenerMode={}", c.mode));
      gw.startup(*t);
      EXPECT_EQ(gw.ldapListener() != nullptr, c.ldap);
      EXPECT_EQ(gw.ldapsListener() != nullptr, c.ldaps);
      EXPECT_EQ(canConnect(ldapPort_), c.ldap);
      EXPECT_EQ(canConnect(ldapsPort_), c.ldaps);
      EXPECT_EQ(lastError(), "");
    }
  }
  EXPECT_TRUE(notifications().msgs.empty());
}

TEST_F(LDAPGatewayTest, APortInUseFailsTheStartAfterTheRealWait) {
  PortHolder holder(ldapPort_);
  LDAPGateway gw;  // the service's wait of one second
  auto t = tree("listenerMode=1");
  const auto begin = std::chrono::steady_clock::now();
  gw.startup(*t);
  // The bind fails at once on the listener's thread, yet startup still sits out its full wait
  // before it looks at the result.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1000ms);
  expectFailure(fmt::format("Cannot bind port {}: Address already in use", ldapPort_));
  // The listener's thread logs its own line for the exception, besides the one the gateway writes
  // for the failed start.
  EXPECT_NE(gatewayLog().find("Listener Start: "), std::string::npos);
}

// With no wait at all the flags are read before the threads can have run:
// listeners still on their way are waited for, not taken as failed.
TEST_F(LDAPGatewayTest, ListenersStillOnTheirWayAreWaitedFor) {
  LDAPGateway gw(0ms);
  auto t = tree("listenerMode=3");
  gw.startup(*t);
  ASSERT_NE(gw.ldapListener(), nullptr);
  ASSERT_NE(gw.ldapsListener(), nullptr);
  EXPECT_TRUE(gw.ldapListener()->started());
  EXPECT_TRUE(gw.ldapsListener()->started());
  EXPECT_EQ(lastError(), "");
  EXPECT_TRUE(canConnect(ldapPort_));
}

TEST_F(LDAPGatewayTest, ASecondListenerFailureLeavesTheFirstRunning) {
  PortHolder holder(ldapsPort_);
  LDAPGateway gw(50ms);
  auto t = tree("listenerMode=3");
  gw.startup(*t);
  expectFailure(fmt::format("Cannot bind port {}: Address already in use", ldapsPort_));
  // The start as a whole is reported as failed, but the LDAP listener that did come up is kept and
  // goes on taking clients.
  ASSERT_NE(gw.ldapListener(), nullptr);
  EXPECT_TRUE(gw.ldapListener()->started());
  EXPECT_TRUE(canConnect(ldapPort_));
}

TEST_F(LDAPGatewayTest, AConfigurationThatCannotBeReadFailsTheStart) {
  LDAPGateway gw(50ms);
  auto t = tree("systemUserPassword=\"{QLC8}%%%\"");
  gw.startup(*t);
  EXPECT_EQ(gw.ldapListener(), nullptr);
  // Searching backwards from position 0 can match at the very start only, so this is a prefix
  // test; the reason behind the prefix is left open.
  ASSERT_EQ(lastError().rfind("Startup failed: ", 0), 0u);
  EXPECT_EQ(notifications().msgs.size(), 1u);
}

TEST_F(LDAPGatewayTest, BackEndPreparationByModeAndCache) {
  // The cache matters in mode 1 alone among these rows. Cache mode 1 creates it without looking at
  // the file, and mode 2 loads it if the file exists. A load that returns false or throws falls
  // back to creating the cache, and neither makes the start fail.
  struct Case {
    const char* name;
    std::string section;
    bool cacheFile;
    int loadResult;  // 0 false, 1 true, 2 throws
    bool ldif, load, create, initialized, loadFailed;
  } cases[] = {
      {"standalone with a cache setting", "mode=0\ncacheMode=2", true, 1, false, false, false, false, false},
      {"LDIF", "mode=3", false, 0, true, false, false, false, false},
      {"pass-through, no cache", "mode=1\ncacheMode=0", true, 1, false, false, false, false, false},
      {"pass-through, memory cache", "mode=1\ncacheMode=1", true, 1, false, false, true, true, false},
      {"pass-through, no cache file yet", "mode=1\ncacheMode=2", false, 1, false, false, true, true, false},
      {"pass-through, cache loaded", "mode=1\ncacheMode=2", true, 1, false, true, false, true, false},
      {"pass-through, load gave nothing", "mode=1\ncacheMode=2", true, 0, false, true, true, true, false},
      {"pass-through, load failed", "mode=1\ncacheMode=2", true, 2, false, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so the log and cache file of the previous row must go, or its
    // lines would be found again.
    std::filesystem::remove(folder_.file("log/NaxLDAPGateway.log"));
    std::filesystem::remove(folder_.file("db/LGWCache.dat"));
    // An empty file is enough: the load is replaced below, so just the file's existence counts.
    if (c.cacheFile) test::writeFile(folder_.file("db/LGWCache.dat"), "");
    int ldif = 0, load = 0, create = 0;
    LDAPGateway gw(20ms);
    gw.prepareLdif = [&](const NaxLGW::Config& cfg, const LogDispatcher& log) {
      EXPECT_EQ(&log, gw.log());
      EXPECT_EQ(cfg.mode, 3u);
      ++ldif;
    };
    gw.loadCache = [&](const NaxLGW::Config& cfg, const LogDispatcher&) {
      EXPECT_EQ(cfg.cachePath, "db/LGWCache.dat");
      ++load;
      if (c.loadResult == 2) throw Error("cache file damaged");
      return c.loadResult == 1;
    };
    gw.createCache = [&](const NaxLGW::Config&, const LogDispatcher&) { ++create; };
    // Without listeners no port is opened, which leaves the back end's preparation as the thing
    // under test.
    auto t = tree(c.section + "\nlistenerMode=0");
    gw.startup(*t);
    EXPECT_EQ(ldif, c.ldif ? 1 : 0);
    EXPECT_EQ(load, c.load ? 1 : 0);
    EXPECT_EQ(create, c.create ? 1 : 0);
    const std::string log = gatewayLog();
    EXPECT_EQ(log.find("Cache initialized.") != std::string::npos, c.initialized);
    EXPECT_EQ(log.find("Cache load failed: ") != std::string::npos, c.loadFailed);
    if (c.loadFailed) {
      EXPECT_NE(log.find("cache file damaged"), std::string::npos);
    }
    EXPECT_NE(log.find("Startup succeeded"), std::string::npos);
    EXPECT_EQ(lastError(), "");
  }
}

TEST_F(LDAPGatewayTest, TheBackEndFactoryReachesTheListeners) {
  LDAPGateway gw(50ms);
  // Atomic because the factory runs on a thread of the listener while the test polls the counter.
  std::atomic<int> calls{0};
  gw.connectionFactory = [&](UniqueFd, const std::string&, bool, std::shared_ptr<const NaxLGW::Config>,
                             std::shared_ptr<const LogDispatcher>) -> std::shared_ptr<ServerBase> {
    ++calls;
    // With a null connection the listener registers nothing and carries on; the descriptor passed
    // by value closes the client when the factory returns.
    return nullptr;
  };
  auto t = tree("listenerMode=1");
  gw.startup(*t);
  ASSERT_TRUE(canConnect(ldapPort_));
  // The connect can succeed before the listener has accepted the client, so the call is awaited
  // for about three seconds at least before the test gives up.
  for (int i = 0; i < 3000 && calls == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(LDAPGatewayTest, ShutdownStopsTheListenersAndLogsToTheGivenLog) {
  LDAPGateway gw(50ms);
  auto t = tree("listenerMode=3");
  gw.startup(*t);
  ASSERT_NE(gw.ldapListener(), nullptr);
  LogDispatcher service;
  auto r = std::make_unique<Recorder>();
  // The dispatcher takes over the recorder, so a plain pointer is kept to read it; it is used
  // while the dispatcher is still alive.
  Recorder* rec = r.get();
  service.addTarget(std::move(r));
  gw.shutdown(service);
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0], std::make_pair(7, std::string("LDAPGateway exiting.")));
  EXPECT_TRUE(gw.ldapListener()->stopRequested());
  EXPECT_TRUE(gw.ldapsListener()->stopRequested());
  // Shutdown has requested the stop, but the port closes and the termination line is written on
  // the listener's own thread. Without the joins the checks below could run too early.
  gw.ldapListener()->join();
  gw.ldapsListener()->join();
  EXPECT_FALSE(canConnect(ldapPort_));
  EXPECT_NE(gatewayLog().find("Thread LDAPListener terminated on request."), std::string::npos);
  EXPECT_EQ(gatewayLog().find("LDAPGateway exiting."), std::string::npos);
}

TEST_F(LDAPGatewayTest, ShutdownWithoutStartupOnlyLogs) {
  LDAPGateway gw;
  LogDispatcher service;
  auto r = std::make_unique<Recorder>();
  Recorder* rec = r.get();
  service.addTarget(std::move(r));
  // No listener exists yet, so shutdown has to cope with their absence and still write its line.
  gw.shutdown(service);
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0].second, "LDAPGateway exiting.");
}

TEST_F(LDAPGatewayTest, WriteLastErrorReplacesTheFileAsUtf8WithoutBom) {
  LDAPGateway gw;
  const std::string path = folder_.file("LDAPGWLastError.txt");
  // Longer than the text that follows, so a file overwritten without being truncated would show a
  // leftover tail.
  gw.writeLastError("Startup failed: a rather long first text");
  EXPECT_EQ(test::readFile(path), "Startup failed: a rather long first text");
  gw.writeLastError("Prüfung fehlgeschlagen");
  // The literal is split because a hex escape takes every hex digit that follows, and the "f" of
  // the next word would become part of it. Comparing the whole content also rules out a byte order
  // mark in front.
  EXPECT_EQ(test::readFile(path), "Pr\xC3\xBC" "fung fehlgeschlagen");
  gw.writeLastError("");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(LDAPGatewayTest, WriteLastErrorIgnoresAFolderThatCannotBeWritten) {
  LDAPGateway gw;
  // Set after the gateway is constructed, so the test relies on the root being looked up when the
  // file is written.
  test::ScopedEnv root("ASX70_ROOT", folder_.file("missing/folder"));
  EXPECT_NO_THROW(gw.writeLastError("text"));
  // The failed write must not create the missing folders either.
  EXPECT_FALSE(std::filesystem::exists(folder_.file("missing")));
}

}  // namespace
}  // namespace asx
