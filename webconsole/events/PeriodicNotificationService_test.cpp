/*
 * Tests the notification service with a real hub, session table and log files in a temporary
 * folder, while a manual clock decides how long sessions have been idle. Each Page plays one
 * browser on the event stream and collects the text sent to it on its own thread. Tests wait for
 * expected text with a time limit; that nothing more arrives is tested by a short sleep and a look
 * at the whole text. Every test calls make() first, since the fixture's set-up creates the
 * sessions and logs but not the service.
 */
#include "webconsole/events/PeriodicNotificationService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/ManualClock.h"
#include "tests/support/SharedRecorder.h"
#include "tests/support/TestSupport.h"
#include "webconsole/host/SseHub.h"

namespace asx::webconsole {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using test::ManualClock;

// One browser page on the event stream: the hub's stream served on a thread
// of its own, as the web host would, into a text the test reads.
class Page {
 public:
  // A refused stream comes back as null; then no thread is started and opened() is false. The
  // thread starts last, when all the members it uses exist.
  Page(SseHub& hub, const std::string& session) {
    res_ = std::make_unique<httplib::Response>();
    opened_ = hub.open(*res_, session) != nullptr;
    if (!opened_) return;
    thread_ = std::thread([this] {
      httplib::DataSink sink;
      bool done = false;
      sink.write = [this](const char* d, size_t n) {
        std::lock_guard<std::mutex> g(m_);
        got_.append(d, n);
        cv_.notify_all();
        return true;
      };
      sink.done = [&] { done = true; };
      // close() only flips this flag: to the stream it looks like a browser that has gone away,
      // and the serving thread ends some time later.
      sink.is_writable = [this] { return !closed_.load(); };
      // The provider is called again and again, as the web server would, until it reports done or
      // returns false. Only the first counts as a clean end.
      while (!done && res_->content_provider_(0, 0, sink)) {
      }
      {
        std::lock_guard<std::mutex> g(m_);
        ended_ = true;
        endedCleanly_ = done;
      }
      cv_.notify_all();
      // Runs after ended_ is told, so waitEnded() can return before the hub has seen the stream
      // close. Tests that need the close itself join the thread or poll.
      res_.reset();  // the library releases the stream
    });
  }
  // The thread uses this object's members, so it has to be finished before they are destroyed. A
  // refused page has no thread to join.
  ~Page() {
    close();
    if (thread_.joinable()) thread_.join();
  }
  bool opened() const { return opened_; }
  void close() { closed_ = true; }
  // Waits for an event that holds part.
  bool waitFor(const std::string& part, std::chrono::milliseconds within = 10s) {
    std::unique_lock<std::mutex> g(m_);
    // Searches all the text received so far, so an event that came before the call counts too.
    // False means the time ran out.
    return cv_.wait_for(g, within, [&] { return got_.find(part) != std::string::npos; });
  }
  bool waitEnded(std::chrono::milliseconds within = 10s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, within, [&] { return ended_; });
  }
  bool endedCleanly() {
    std::lock_guard<std::mutex> g(m_);
    return endedCleanly_;
  }
  std::string text() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }

 private:
  std::unique_ptr<httplib::Response> res_;
  bool opened_ = false;
  std::atomic<bool> closed_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::string got_;
  bool ended_ = false;
  bool endedCleanly_ = false;
  std::thread thread_;
};

void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

struct ServiceFixture : ::testing::Test {
  LogDispatcher log;
  test::SharedRecorder* rec = nullptr;
  test::TempDir dir;
  ManualClock clock;
  SseHub hub{16, 4};
  std::unique_ptr<MgmtSessionTable> sessions;
  // Declared after the log, the hub and the sessions it refers to, so it is destroyed before them
  // and its destructor can still clear its listeners.
  std::unique_ptr<PeriodicNotificationService> service;
  std::string a, b;

  void SetUp() override {
    auto r = std::make_unique<test::SharedRecorder>();
    // The raw pointer is kept because the log owns the recorder from the next line on; it is valid
    // as long as log is.
    rec = r.get();
    log.addTarget(std::move(r));
    std::filesystem::create_directories(dir.file("log"));
    test::writeFile(dir.file("log/Talvex.log"), "old line\n");
    test::writeFile(dir.file("log/NaxAPX.log"), "");
    sessions = std::make_unique<MgmtSessionTable>(log, clock.clock(), 10);
    a = *sessions->add("alice")->sessionID;
    // Makes a three seconds older than b, so one step of the clock can expire a alone: 8 s more
    // leave a idle for 11 s and b for 8 s, with a validity of 10 s.
    clock.advance(3s);
    b = *sessions->add("bob")->sessionID;
  }
  void TearDown() override {
    if (service) service->StopAsync();
  }
  // The default period of an hour keeps the background run from sweeping during a test; tests that
  // need a sweep call it themselves or pass a short period.
  void make(std::chrono::milliseconds sweep = 1h) {
    PeriodicNotificationService::Settings s;
    // The folder "db" is not made here: the service's run has to create it.
    s.notificationFile = dir.file("db/Notifications.db");
    s.sweepPeriod = sweep;
    const std::string root = dir.path();
    s.logFileName = [root](const std::string& name) {
      if (name == "Web Mgmt") return root + "/log/Talvex.log";
      if (name == "Ambrel Proxy") return root + "/log/NaxAPX.log";
      if (name == "LDAP Gateway") return root + "/log/NaxLDAPGateway.log";  // never written
      return std::string();
    };
    service = std::make_unique<PeriodicNotificationService>(log, hub, *sessions, std::move(s));
  }
  webapi::GenericResponse startWatch(const std::string& id, const std::string& product) {
    webapi::StartLogWatchRequest r;
    r.sessionID = id;
    r.product = product;
    return service->startLogWatch(r);
  }
  webapi::GenericResponse stopWatch(const std::string& id, const std::string& product) {
    webapi::StopLogWatchRequest r;
    r.sessionID = id;
    r.product = product;
    return service->stopLogWatch(r);
  }
};

TEST_F(ServiceFixture, ALogUpdateReachesOnlyTheWatchingSessionsStreams) {
  make();
  Page pageA(hub, a), pageA2(hub, a), pageB(hub, b);
  ASSERT_TRUE(pageA.opened() && pageA2.opened() && pageB.opened());
  EXPECT_EQ(startWatch(a, "Web Mgmt").result, "SUCCESS");
  // The same request again succeeds but adds neither a watch nor a second log line.
  EXPECT_EQ(startWatch(a, "Web Mgmt").result, "SUCCESS");
  EXPECT_EQ(service->logWatches(), 1u);
  EXPECT_EQ(rec->count("Started watching log for Web Mgmt, user 'alice'"), 1u);
  // "old line" was in the file before the watch began. The exact comparison further down therefore
  // also shows that only appended lines are sent, three of them in one event.
  append(dir.file("log/Talvex.log"), "one\ntwo\nthree\n");
  const std::string event = "data: {\"type\":\"LOG_UPDATE\",\"product\":\"Web Mgmt\",\"sessionID\":\"" + a +
                            "\",\"newLines\":[\"one\",\"two\",\"three\"]}\n\n";
  ASSERT_TRUE(pageA.waitFor(event)) << pageA.text();
  ASSERT_TRUE(pageA2.waitFor(event)) << pageA2.text();
  // Longer than the settle time of 100 ms, so a repeated event or one sent to the wrong session
  // would have shown up by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pageA.text(), event) << "one event, once";
  EXPECT_EQ(pageB.text(), "") << "another session's stream gets nothing of A";
  // Session IDs must not reach the log, which names the user instead.
  EXPECT_THAT(rec->all(), Not(HasSubstr(a)));
  EXPECT_THAT(rec->all(), Not(HasSubstr(b)));
}

TEST_F(ServiceFixture, WatchRoutesCheckTheSessionAndTakeOnlyLogsWithAFile) {
  make();
  // An unknown ID and an empty one get different answers, but both are refused before a watch is
  // made, so the count stays 0.
  EXPECT_EQ(startWatch("bogus", "Web Mgmt").errorMessage, "Invalid sessionID!");
  EXPECT_EQ(startWatch("", "Web Mgmt").result, "SESSIONID");
  EXPECT_EQ(service->logWatches(), 0u);
  // No file, or no such log: success, logged, and no watch.
  EXPECT_EQ(startWatch(a, "LDAP Gateway").result, "SUCCESS");
  EXPECT_EQ(startWatch(a, "Nope").result, "SUCCESS");
  EXPECT_EQ(service->logWatches(), 0u);
  EXPECT_TRUE(rec->has(3, "Log file for LDAP Gateway not found: " + dir.file("log/NaxLDAPGateway.log")));
  EXPECT_TRUE(rec->has(3, "Log file for Nope not found: "));
  // Stopping a watch that does not exist does nothing.
  EXPECT_EQ(stopWatch(a, "Web Mgmt").result, "SUCCESS");
  EXPECT_FALSE(rec->has("Stopped watching"));
  EXPECT_EQ(startWatch(a, "Web Mgmt").result, "SUCCESS");
  EXPECT_EQ(startWatch(a, "Ambrel Proxy").result, "SUCCESS");
  EXPECT_EQ(startWatch(b, "Web Mgmt").result, "SUCCESS");
  // Watches count per session and log: two of a and one of b, although both sessions watch the
  // same file. Stopping a's leaves b's in place.
  EXPECT_EQ(service->logWatches(), 3u);
  EXPECT_EQ(stopWatch(a, "Web Mgmt").result, "SUCCESS");
  EXPECT_EQ(service->logWatches(), 2u);
  EXPECT_TRUE(rec->has(7, "Stopped watching log for Web Mgmt, user 'alice'"));
}

TEST_F(ServiceFixture, ExpiryGoesToTheSessionsOwnStreamsWhichThenEnd) {
  make();
  Page pageA(hub, a), pageB(hub, b);
  ASSERT_EQ(startWatch(a, "Web Mgmt").result, "SUCCESS");
  // a has been idle 10 s (the validity) since the watch began and stays; a
  // moment more and it goes, while b, just used, stays.
  clock.advance(10s);
  service->sweep();
  EXPECT_TRUE(sessions->contains(a));
  webapi::GenericResponse ignored;
  // check counts as a use of b. Without it b, also idle for 10 s by now, would expire with a at
  // the extra millisecond.
  ASSERT_TRUE(sessions->check(b, ignored));
  clock.advance(1ms);
  service->sweep();
  EXPECT_FALSE(sessions->contains(a));
  EXPECT_TRUE(sessions->contains(b));
  ASSERT_TRUE(pageA.waitFor("data: SESSION_EXPIRED " + a + "\n\n"));
  EXPECT_TRUE(pageA.waitEnded()) << "an expired session's stream ends";
  EXPECT_TRUE(pageA.endedCleanly()) << "after its last event";
  EXPECT_EQ(service->logWatches(), 0u) << "the watch ends with the session";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pageB.text(), "");
  EXPECT_TRUE(rec->has(7, ">>>>Session of user 'alice' expired."));
  EXPECT_TRUE(rec->has(7, "Sending expire to "));
  EXPECT_THAT(rec->all(), Not(HasSubstr(a)));
  webapi::GenericResponse error;
  EXPECT_FALSE(sessions->check(a, error));
  EXPECT_EQ(error.errorMessage, "Invalid sessionID!");
}

// Here the thread does the sweeping, every 100 ms of real time, while the manual clock alone
// decides who is idle too long.
TEST_F(ServiceFixture, TheRunSweepsByItself) {
  make(100ms);
  service->start();
  Page pageB(hub, b);
  clock.advance(8s);  // b idle 8 s, a 11 s
  ASSERT_TRUE(rec->waitFor(">>>>Session of user 'alice' expired."));
  EXPECT_FALSE(sessions->contains(a));
  // b now stands at 11 s and goes in one of the next passes.
  clock.advance(3s);
  ASSERT_TRUE(pageB.waitFor("data: SESSION_EXPIRED " + b + "\n\n"));
  EXPECT_THAT(pageB.text(), Not(HasSubstr(a)));
}

TEST_F(ServiceFixture, LogoffEndsStreamsAndWatchesWithoutAnExpiry) {
  make();
  Page pageA(hub, a);
  ASSERT_EQ(startWatch(a, "Web Mgmt").result, "SUCCESS");
  // remove is the logoff: the listener is told that the session did not expire, so the stream ends
  // with no text at all.
  ASSERT_TRUE(sessions->remove(a));
  EXPECT_TRUE(pageA.waitEnded());
  EXPECT_EQ(service->logWatches(), 0u);
  EXPECT_EQ(pageA.text(), "");
}

TEST_F(ServiceFixture, WatchesEndWithTheSessionsLastStream) {
  make();
  auto first = std::make_unique<Page>(hub, a);
  auto second = std::make_unique<Page>(hub, a);
  ASSERT_EQ(startWatch(a, "Web Mgmt").result, "SUCCESS");
  ASSERT_EQ(startWatch(b, "Web Mgmt").result, "SUCCESS");
  // reset() joins the page's thread, which has released its stream by then, so the count below is
  // taken after the close was handled.
  first.reset();
  EXPECT_EQ(service->logWatches(), 2u) << "a still has a stream";
  const auto until = std::chrono::steady_clock::now() + 10s;
  // close() does not wait for the thread, so the watch's end is polled for, with a limit of ten
  // seconds.
  second->close();
  while (service->logWatches() != 1u && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service->logWatches(), 1u) << "b's watch stays";
  // The page's thread may still be finishing, so one open stream is accepted here. reset() below
  // joins it, and after that the count has to be 0.
  EXPECT_LE(hub.openStreams(), 1u);
  second.reset();
  EXPECT_EQ(hub.openStreams(), 0u);
}

TEST_F(ServiceFixture, ANotificationChangeReachesEveryStream) {
  make();
  service->start();
  Page pageA(hub, a), pageB(hub, b);
  // The run makes the notification folder and watches the file in it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The folder's appearance shows that the run has begun its set-up. The watch is added just after
  // that, hence the short extra sleep before the file is written.
  while (!std::filesystem::exists(dir.file("db")) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  // Written under another name and renamed, so the watched file appears complete in one step. The
  // temporary name must not cause an event of its own.
  test::writeFile(dir.file("db/Notifications.db.tmp"), "{\"msgs\":[]}");
  std::filesystem::rename(dir.file("db/Notifications.db.tmp"), dir.file("db/Notifications.db"));
  const std::regex event("data: Notification Changed at \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\n\n");
  ASSERT_TRUE(pageA.waitFor("data: Notification Changed at ")) << pageA.text();
  ASSERT_TRUE(pageB.waitFor("data: Notification Changed at ")) << pageB.text();
  std::this_thread::sleep_for(400ms);
  // regex_match has to cover the whole text, so a second event would fail it.
  EXPECT_TRUE(std::regex_match(pageA.text(), event)) << "one event: " << pageA.text();
  EXPECT_TRUE(std::regex_match(pageB.text(), event)) << pageB.text();
}

TEST_F(ServiceFixture, AWatchOrStreamOfASessionThatWentMeanwhileIsEndedByTheSweep) {
  make();
  // The hub opens a stream for an owner the session table does not know; it is the sweep that
  // compares the two and ends it.
  Page late(hub, "00000000-0000-4000-8000-000000000000");  // its session went before it opened
  ASSERT_TRUE(late.opened());
  ASSERT_TRUE(sessions->remove(b));
  // Called directly, past the route's session check. The watch enters the map, the look at the
  // table finds the session gone, and the watch is taken out again.
  service->StartWatchingLog("Web Mgmt", b);  // after the removal: not kept
  EXPECT_EQ(service->logWatches(), 0u);
  service->sweep();
  EXPECT_TRUE(late.waitEnded());
}

TEST_F(ServiceFixture, WatchesAndStreamsAreBounded) {
  make();
  std::vector<std::string> ids;
  // A session of its own for each watch, because a repeated pair would not count towards the
  // bound.
  for (size_t i = 0; i < PeriodicNotificationService::kMaxLogWatches; ++i) {
    ids.push_back(*sessions->add("u" + std::to_string(i))->sessionID);
    ASSERT_TRUE(service->StartWatchingLog("Web Mgmt", ids.back()));
  }
  EXPECT_EQ(startWatch(a, "Web Mgmt").errorMessage, "Too many log watches!");
  EXPECT_EQ(service->logWatches(), PeriodicNotificationService::kMaxLogWatches);
  // Four streams of one session, sixteen in all.
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(std::make_unique<Page>(hub, a));
  // The fifth stream of a is refused by the bound per session. b's first is only the fifth in all,
  // so it opens.
  EXPECT_FALSE(Page(hub, a).opened());
  EXPECT_TRUE(Page(hub, b).opened());
}

TEST_F(ServiceFixture, StopEndsEveryStreamAndWatch) {
  make();
  service->start();
  Page pageA(hub, a);
  ASSERT_EQ(startWatch(a, "Web Mgmt").result, "SUCCESS");
  // TearDown and the destructor call StopAsync again, so repeated calls have to find nothing left
  // to do.
  service->StopAsync();
  EXPECT_TRUE(pageA.waitEnded());
  EXPECT_EQ(service->logWatches(), 0u);
  // A stopped hub accepts no new stream, even for a session that still exists.
  EXPECT_FALSE(Page(hub, b).opened());
}

}  // namespace
}  // namespace asx::webconsole
