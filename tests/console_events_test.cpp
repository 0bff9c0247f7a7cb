// The console's event stream from outside: a running Talvex, two signed-in
// sessions each with a "curl -N" stream, a watched log the test writes to,
// the notification file the test replaces, and a session left idle.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/ConfigText.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Seconds a session may stay idle; long enough for the steps before expiry.
constexpr int kValidity = 6;

// Each test has its own Talvex, whose log is part of the test's means: subscriptions, watch starts
// and unsubscriptions are recognised by their log lines. Every stream is a curl process writing to
// a file named after it, and the helpers poll these files instead of reading from the connection.
class ConsoleEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"conf", "db", "log"}) std::filesystem::create_directories(dir_.file(d));
    // The log has a line before the watch begins, so an event that also carried old text would
    // fail the exact comparison in the test.
    test::writeFile(dir_.file("log/NaxAPX.log"), "written before the watch\n");
    const std::string p = "ASXProfile 501";
    test::writeFile(dir_.file("conf/asxprofiles.conf"),
                    test::configText({{p + "\\WebMgmt", "listenerBindAddress=\"127.0.0.1\"\nlistenerPortHTTP=" +
                                                            std::to_string(webPort_) +
                                                            "\nlistenerPortHTTPS=0x0\nenableDefaultUser=0x1\n"
                                                            "defaultUser=\"admin\"\ndefaultPassword=\"S3cret-pw\"\n"
                                                            "sessionValidityMgmt=" +
                                                            std::to_string(kValidity) + "\n"},
                                      // Level 7, and bit 1: the host's own log too.
                                      {p + "\\WebMgmt\\Log", "logLevel=0x7\nlogMask=0x1\n"}}));
    talvex_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{test::binaryDir() + "/talvex/Talvex"},
                                                   std::vector<std::string>{"ASX70_ROOT=" + dir_.path()},
                                                   dir_.file("talvex.out"));
    // An answer of whatever status ends the wait. The pauses alone add up to 30 s before the start
    // counts as failed.
    for (int i = 0; i < 600; ++i) {
      if (test::run({"curl", "-s", "--max-time", "2", url("/version")}).exitCode == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << talvex_->output() << test::readFile(dir_.file("log/Talvex.log"));
  }
  void TearDown() override {
    // The streams are dropped first, so Talvex is not told to stop while the fixture still holds
    // its clients.
    streams_.clear();
    if (talvex_) talvex_->signal(SIGTERM);
    if (talvex_) talvex_->wait(10s);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(webPort_) + path; }
  std::string post(const std::string& path, const std::string& body) {
    const auto r = test::run({"curl", "-s", "--max-time", "30", url(path), "-H", "Content-Type: application/json",
                              "--data-binary", body});
    EXPECT_EQ(r.exitCode, 0) << path << ": " << r.out;
    return r.out;
  }
  // Returns the ID, because the test keeps two sessions apart. A fatal assertion is not possible
  // in a function with a result, so a failure gives an empty string and the caller checks for it.
  std::string signIn() {
    const std::string a =
        post("/mgmt/signIn", "{\"user\":\"admin\",\"password\":\"S3cret-pw\",\"authType\":\"Internal authentication\"}");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(a, m, std::regex("\"sessionID\":\"([0-9a-f-]{36})\""))) << a;
    return m.size() > 1 ? m[1].str() : "";
  }
  static std::string body(const std::string& session, const std::string& more = "") {
    return "{\"sessionID\":\"" + session + "\"" + (more.empty() ? "" : "," + more) + "}";
  }
  // The status of a plain GET of /sse with the query.
  std::string sseStatus(const std::string& query) {
    // The body is discarded and the status code is all that curl prints. The time limit is there
    // for an accepted stream, which would otherwise stay open.
    const auto r = test::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                              url("/sse" + query)});
    return r.out;
  }
  // A "curl -N" stream of session, its body in a file of its own.
  test::ChildProcess& openStream(const std::string& session, const std::string& name) {
    // The log lines add up over the life of the process and do not drop when a stream ends, so a
    // new subscription shows as a count above this one. Returning after that makes sure that an
    // event triggered next is not sent before the stream is registered.
    const size_t before = subscribed();
    // The name is both the map key and the file name. A reopened stream needs a new one, such as
    // b2, to keep the earlier text and process.
    streams_[name] = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"curl", "-N", "-s", url("/sse?sessionID=" + session)}, std::vector<std::string>{},
        dir_.file(name + ".sse"));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (subscribed() <= before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_GT(subscribed(), before) << test::readFile(dir_.file("log/Talvex.log"));
    return *streams_[name];
  }
  size_t subscribed() { return count(test::readFile(dir_.file("log/Talvex.log")), "Client successfully subscribed"); }
  // The search goes on one character after each hit, so overlapping hits count separately: "aa" is
  // found twice in "aaa".
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::string streamText(const std::string& name) { return test::readFile(dir_.file(name + ".sse")); }
  // The text is looked at before the clock, so something that has already arrived is accepted even
  // when the time is up.
  bool waitStream(const std::string& name, const std::string& part, std::chrono::milliseconds within = 30s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (streamText(name).find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  test::TempDir dir_;
  int webPort_ = test::freeTcpPort();
  std::unique_ptr<test::ChildProcess> talvex_;
  std::map<std::string, std::unique_ptr<test::ChildProcess>> streams_;
};

TEST_F(ConsoleEvents, StreamsOfTwoSessions) {
  // Both sign-ins use the same user, so the streams can be told apart by session alone.
  const std::string a = signIn(), b = signIn();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // A missing, empty or invalid session is refused and not subscribed.
  EXPECT_EQ(sseStatus(""), "400");
  EXPECT_EQ(sseStatus("?sessionID="), "400");
  EXPECT_EQ(sseStatus("?sessionID=00000000-0000-4000-8000-000000000000"), "400");
  // A valid ID with its last character cut off, which must not match as a prefix.
  EXPECT_EQ(sseStatus("?sessionID=" + a.substr(0, 35)), "400");
  EXPECT_EQ(subscribed(), 0u);

  openStream(a, "a");
  // The reference stays valid while the entry "b" is not replaced; the later stream goes under
  // "b2".
  test::ChildProcess& streamB = openStream(b, "b");

  // Three lines appended to the log that a watches: one event, on a's stream only.
  EXPECT_EQ(post("/mgmt/startLogWatch", body(a, "\"product\":\"Ambrel Proxy\"")),
            "{\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
  // Lines appended before the watcher runs might count as old text, so the test waits for its
  // start.
  ASSERT_TRUE(test::waitForText(dir_.file("log/Talvex.log"), "LogWatcher started for log/NaxAPX.log"));
  // The temporary stream is closed at the end of the statement, which flushes the three short
  // lines together.
  std::ofstream(dir_.file("log/NaxAPX.log"), std::ios::app) << "first\nsecond\nthird\n";
  // The blank line at the end is what closes an event in the event stream format.
  const std::string update = "data: {\"type\":\"LOG_UPDATE\",\"product\":\"Ambrel Proxy\",\"sessionID\":\"" + a +
                             "\",\"newLines\":[\"first\",\"second\",\"third\"]}\n\n";
  ASSERT_TRUE(waitStream("a", update)) << streamText("a");

  // The notification file written: every stream hears of it.
  test::writeFile(dir_.file("db/Notifications.db"), "{\"msgs\":[],\"lastRead\":\"0001-01-01T00:00:00\"}");
  const std::string changed = "data: Notification Changed at ";
  ASSERT_TRUE(waitStream("a", changed)) << streamText("a");
  ASSERT_TRUE(waitStream("b", changed)) << streamText("b");
  const std::regex notification("data: Notification Changed at \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\n\n");
  // regex_match has to cover the whole text, so b has received this one notification and nothing
  // else, in particular no log lines.
  EXPECT_TRUE(std::regex_match(streamText("b"), notification)) << streamText("b");
  EXPECT_EQ(count(streamText("a"), "LOG_UPDATE"), 1u) << streamText("a");

  // b's stream closed: gone within about a second, and b's watch with it.
  EXPECT_EQ(post("/mgmt/startLogWatch", body(b, "\"product\":\"Ambrel Proxy\"")),
            "{\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
  // SIGKILL leaves curl no chance to end the transfer itself, so Talvex has to notice the closed
  // connection on its own.
  streamB.signal(SIGKILL);
  streamB.wait(10s);
  ASSERT_TRUE(test::waitForText(dir_.file("log/Talvex.log"), "Client unsubscribed from the SSE endpoint.", 5s));
  // b is subscribed again before the next line is written. Had its earlier watch survived,
  // "fourth" would show up in b2, which is checked further down.
  openStream(b, "b2");
  std::ofstream(dir_.file("log/NaxAPX.log"), std::ios::app) << "fourth\n";
  ASSERT_TRUE(waitStream("a", "\"newLines\":[\"fourth\"]"));

  // a left idle, b kept in use: a's stream alone hears a's expiry, and ends.
  EXPECT_EQ(post("/mgmt/stopLogWatch", body(a, "\"product\":\"Web Mgmt\"")),
            "{\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
  // The request just before was a's last, so the idle time is measured from its answer.
  const auto idleFrom = std::chrono::steady_clock::now();
  const std::string expired = "data: SESSION_EXPIRED " + a + "\n\n";
  // Gives up after 6 + 5 + 20 = 31 s, well past the limit checked below, so a late expiry is still
  // reported with its text.
  while (streamText("a").find(expired) == std::string::npos &&
         std::chrono::steady_clock::now() < idleFrom + std::chrono::seconds(kValidity + 5 + 20)) {
    // A request about every 500 ms keeps b far below the 6 s of allowed idle time.
    EXPECT_EQ(post("/mgmt/stopLogWatch", body(b, "\"product\":\"Web Mgmt\"")),
              "{\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");
    std::this_thread::sleep_for(500ms);
  }
  const auto took = std::chrono::steady_clock::now() - idleFrom;
  ASSERT_THAT(streamText("a"), HasSubstr(expired));
  EXPECT_LT(took, std::chrono::seconds(kValidity + 5 + 5)) << "the validity, one sweep and a margin";
  // One second less than the validity, because the clock started after the answer and so slightly
  // later than a's last use.
  EXPECT_GT(took, std::chrono::seconds(kValidity - 1));
  const auto exitA = streams_["a"]->wait(10s);
  // wait gives an empty result on a timeout, so this has to hold before the exit code is read.
  ASSERT_TRUE(exitA) << "the expired session's stream ends";
  EXPECT_EQ(exitA->code, 0) << "at the regular end of its body";
  EXPECT_EQ(post("/mgmt/getLog", body(a, "\"product\":\"Ambrel Proxy\",\"nrOfLines\":5")),
            "{\"result\":\"SESSIONID\",\"errorMessage\":\"Invalid sessionID!\"}");
  // Leaves time for late events to arrive, since the checks below look for text that must be
  // absent.
  std::this_thread::sleep_for(500ms);
  for (const char* s : {"b", "b2"}) {
    EXPECT_THAT(streamText(s), Not(HasSubstr(a))) << s << ": no stream gets another session's ID";
    EXPECT_THAT(streamText(s), Not(HasSubstr("LOG_UPDATE"))) << s << ": b's watch ended with its last stream";
  }

  // The log view, through the route.
  const std::string tail = post("/mgmt/getLog", body(b, "\"product\":\"Ambrel Proxy\",\"nrOfLines\":2"));
  EXPECT_THAT(tail, HasSubstr("\"logFileName\":\"log/NaxAPX.log\""));
  // The file now holds five lines, the one from SetUp and first to fourth, and the last two are
  // returned in file order.
  EXPECT_THAT(tail, HasSubstr("\"logLines\":[\"third\",\"fourth\"],\"result\":\"SUCCESS\""));
  // Product names are matched with their case. An unknown one still gives SUCCESS, but without a
  // file name or lines.
  EXPECT_EQ(post("/mgmt/getLog", body(b, "\"product\":\"ambrel proxy\",\"nrOfLines\":2")),
            "{\"result\":\"SUCCESS\",\"errorMessage\":\"\"}");

  // Neither the console's log nor the host's holds a session ID.
  const std::string log = test::readFile(dir_.file("log/Talvex.log"));
  EXPECT_THAT(log, HasSubstr(">>>>Session of user 'admin' expired."));
  std::string hostLogs;
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("log"))) {
    // rfind with position 0 tests for a prefix, so just the files whose names begin with "sl" are
    // collected.
    if (e.path().filename().string().rfind("sl", 0) == 0) hostLogs += test::readFile(e.path().string());
  }
  // Shows that there is text to search; with an empty log the checks for absent IDs would pass
  // without meaning. The logged path also comes without the query that carries the ID.
  EXPECT_THAT(hostLogs, HasSubstr("GET /sse - 200")) << "the host log is on";
  for (const std::string& id : {a, b}) {
    EXPECT_THAT(log, Not(HasSubstr(id)));
    EXPECT_THAT(hostLogs, Not(HasSubstr(id)));
  }
}

}  // namespace
}  // namespace asx
