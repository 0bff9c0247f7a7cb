#include "common/store/NotificationQueue.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/TestSupport.h"

namespace asx {
namespace {

struct Recorder : Log {
  std::vector<std::pair<int32_t, std::string>> got;
  Recorder() { level = 7; }
  void send(int32_t l, const std::string& m, int32_t, std::string_view, std::string_view, int32_t) override {
    got.emplace_back(l, m);
  }
  bool has(int32_t lvl, const std::string& part) const {
    return std::any_of(got.begin(), got.end(),
                       [&](const auto& r) { return r.first == lvl && r.second.find(part) != std::string::npos; });
  }
};

// Runs each test inside a fresh working folder with a "db" folder.
class NotificationQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::create_directory(dir_.file("db"));
    std::filesystem::current_path(dir_.path());
    auto r = std::make_unique<Recorder>();
    rec_ = r.get();
    log_.addTarget(std::move(r));
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  static NotificationMessage msg(const std::string& when, const std::string& header, int32_t severity = 0) {
    NotificationMessage m;
    m.Timestamp = DateTime::parseIso8601(when);
    m.Header = header;
    m.Text = "text of " + header;
    m.severity = severity;
    return m;
  }
  static std::string file() { return test::readFile("db/Notifications.db"); }
  static NotificationMessages stored() { return json::read<NotificationMessages>(file(), json::Naming::Declared); }
  static std::vector<std::string> headers(const NotificationMessages& m) {
    std::vector<std::string> h;
    for (const auto& x : m.msgs) h.push_back(x.Header.value_or("<null>"));
    return h;
  }
  void writeMessages(const std::vector<NotificationMessage>& msgs) {
    NotificationMessages m;
    m.msgs = msgs;
    test::writeFile("db/Notifications.db", json::write(m, json::Naming::Declared));
  }

  test::TempDir dir_;
  std::filesystem::path old_;
  LogDispatcher log_;
  Recorder* rec_ = nullptr;
};

TEST_F(NotificationQueueTest, FirstMessageCreatesGoldenFile) {
  EXPECT_EQ(NotificationQueue::getNotificationFilename(), "db/Notifications.db");
  NotificationMessage m = msg("2024-03-05T07:08:09.1234500Z", "Service Startup failed", 2);
  m.Text = "Startup failed: can't bind <port> & \"more\"";
  NotificationQueue::addMessage(log_, m);
  EXPECT_EQ(file(),
            R"({"msgs":[{"Timestamp":"2024-03-05T07:08:09.12345Z","Header":"Service Startup failed",)"
            R"("Text":"Startup failed: can\u0027t bind \u003Cport\u003E \u0026 \u0022more\u0022","severity":2}],)"
            R"("lastRead":"0001-01-01T00:00:00"})");
  EXPECT_TRUE(rec_->has(7, "Notification file not found."));
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("db")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("Notifications.db", "Notifications.db.lock"));
}

TEST_F(NotificationQueueTest, AddMessageErrorStampsNowInUtc) {
  const DateTime before = DateTime::utcNow();
  NotificationQueue::addMessageError(log_, "LDAPGateway Startup failed", "LDAPGateway startup failed: x");
  const DateTime after = DateTime::utcNow();
  const NotificationMessages m = stored();
  ASSERT_EQ(m.msgs.size(), 1u);
  EXPECT_EQ(m.msgs[0].severity, 2);
  EXPECT_EQ(m.msgs[0].Header, "LDAPGateway Startup failed");
  EXPECT_EQ(m.msgs[0].Text, "LDAPGateway startup failed: x");
  EXPECT_EQ(m.msgs[0].Timestamp.kind(), DateTime::Kind::Utc);
  EXPECT_GE(m.msgs[0].Timestamp, before);
  EXPECT_LE(m.msgs[0].Timestamp, after);
  EXPECT_EQ(m.lastRead, DateTime());
}

TEST_F(NotificationQueueTest, ReadsAFileAndWritesItBackUnchanged) {
  const std::string golden =
      R"({"msgs":[{"Timestamp":"2023-01-02T03:04:05Z","Header":null,"Text":"caf\u00E9","severity":1},)"
      R"({"Timestamp":"2023-01-02T03:04:06.5Z","Header":"h","Text":"t","severity":0}],)"
      R"("lastRead":"2023-01-02T03:04:05.7Z"})";
  test::writeFile("db/Notifications.db", golden);
  NotificationQueue q(log_);
  q.updateFromFile();
  ASSERT_EQ(q.messages().msgs.size(), 2u);
  EXPECT_FALSE(q.messages().msgs[0].Header.has_value());
  EXPECT_EQ(q.messages().msgs[0].Text, "café");
  EXPECT_TRUE(rec_->has(7, "Notification file found."));
  EXPECT_TRUE(rec_->has(7, "Read 2 notification messages, lastRead: 01/02/2023 03:04:05"));
  q.writeToFile();
  EXPECT_EQ(file(), golden);
}

TEST_F(NotificationQueueTest, FullFileKeepsTheNewestSortedThenAppends) {
  // 50 messages whose time stamps are out of order; two share the oldest second.
  std::vector<NotificationMessage> msgs;
  for (int i = 0; i < 50; ++i) {
    const int minute = (i * 37) % 50;  // a permutation of 0..49
    msgs.push_back(msg(fmt::format("2024-01-01T10:{:02}:00Z", minute), "m" + std::to_string(minute)));
  }
  writeMessages(msgs);
  NotificationQueue::addMessage(log_, msg("2020-01-01T00:00:00Z", "new"));
  const auto h = headers(stored());
  ASSERT_EQ(h.size(), 50u);
  for (int i = 0; i < 49; ++i) EXPECT_EQ(h[static_cast<size_t>(i)], "m" + std::to_string(i + 1)) << i;
  EXPECT_EQ(h[49], "new");  // appended even though it is older
}

TEST_F(NotificationQueueTest, EqualTimeStampsKeepTheirOrderWhenTrimmed) {
  std::vector<NotificationMessage> msgs;
  for (int i = 0; i < 50; ++i) msgs.push_back(msg("2024-01-01T10:00:00Z", "same" + std::to_string(i)));
  writeMessages(msgs);
  NotificationQueue::addMessage(log_, msg("2024-01-01T11:00:00Z", "new"));
  const auto h = headers(stored());
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.front(), "same1");
  EXPECT_EQ(h[48], "same49");
}

TEST_F(NotificationQueueTest, FewerThanFiftyAreNotSorted) {
  std::vector<NotificationMessage> msgs;
  for (int i = 0; i < 49; ++i) msgs.push_back(msg(fmt::format("2024-01-01T10:{:02}:00Z", 48 - i), std::to_string(i)));
  writeMessages(msgs);
  NotificationQueue::addMessage(log_, msg("2024-01-02T00:00:00Z", "new"));
  const auto h = headers(stored());
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.front(), "0");
  EXPECT_EQ(h[48], "48");
  EXPECT_EQ(h[49], "new");
}

TEST_F(NotificationQueueTest, FiftyFirstMessageDropsTheOldest) {
  for (int i = 0; i < 51; ++i) {
    NotificationQueue::addMessage(log_, msg(fmt::format("2024-01-01T10:{:02}:00Z", i), "m" + std::to_string(i)));
  }
  const auto h = headers(stored());
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.front(), "m1");
  EXPECT_EQ(h.back(), "m50");
}

TEST_F(NotificationQueueTest, MalformedFileIsLoggedAndOnlyReplacedByTheNextMessage) {
  for (const std::string bad : {"{not json", "[1,2]", "null", "", R"({"msgs":[{"severity":"2"}]})",
                                R"({"msgs":[],"lastRead":"never"})"}) {
    test::writeFile("db/Notifications.db", bad);
    rec_->got.clear();
    NotificationQueue q(log_);
    q.messages().msgs.push_back(msg("2024-01-01T00:00:00Z", "kept"));
    q.updateFromFile();
    EXPECT_TRUE(rec_->has(1, "load notification messages failed: ")) << bad;
    EXPECT_EQ(headers(q.messages()), std::vector<std::string>{"kept"}) << bad;
    EXPECT_EQ(file(), bad) << "reading never rewrites the file";

    NotificationQueue::addMessage(log_, msg("2024-01-02T00:00:00Z", "new"));
    EXPECT_EQ(headers(stored()), std::vector<std::string>{"new"}) << bad;
  }
}

TEST_F(NotificationQueueTest, ByteOrderMarksSelectTheEncoding) {
  const std::string body = R"({"msgs":[{"Timestamp":"2024-01-01T00:00:00Z","Header":"é€😀","Text":"t","severity":0}]})";
  // UTF-16 forms made by python3, an independent encoder.
  for (const char* enc : {"utf-8-sig", "utf-16-le", "utf-16-be"}) {
    test::writeFile("body.json", body);
    std::string bom = std::string(enc) == "utf-16-le" ? "b'\\xff\\xfe'" : std::string(enc) == "utf-16-be" ? "b'\\xfe\\xff'" : "b''";
    const auto r = test::run({"python3", "-c",
                              "import sys; t=open('body.json',encoding='utf-8').read();"
                              "open('db/Notifications.db','wb').write(" + bom + "+t.encode(sys.argv[1]))",
                              enc});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    NotificationQueue q(log_);
    q.updateFromFile();
    ASSERT_EQ(q.messages().msgs.size(), 1u) << enc;
    EXPECT_EQ(q.messages().msgs[0].Header, "é€😀") << enc;
  }
}

TEST_F(NotificationQueueTest, MissingFolderLogsTheWriteFailureAndCreatesNothing) {
  std::filesystem::remove_all("db");
  NotificationQueue::addMessageError(log_, "h", "t");
  EXPECT_TRUE(rec_->has(1, "write notification messages failed: "));
  EXPECT_FALSE(std::filesystem::exists("db"));
}

TEST_F(NotificationQueueTest, ThreadsOfOneProcessLoseNoMessage) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      LogDispatcher quiet;
      for (int i = 0; i < 20; ++i) {
        NotificationMessage m;
        m.Timestamp = DateTime::fromUnixSeconds(1000 + i);
        m.Header = "t" + std::to_string(t);
        m.Text = std::to_string(i);
        NotificationQueue::addMessage(quiet, m);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored().msgs.size(), 50u);
  std::map<std::string, int> last;
  for (const auto& x : stored().msgs) last[*x.Header] = std::max(last[*x.Header], std::stoi(*x.Text));
  for (const auto& [who, n] : last) EXPECT_EQ(n, 19) << who << " lost its newest message";
}

// Runs body(p) in two child processes at once (p 0 and 1) and waits for both.
void inTwoProcesses(const std::function<void(int)>& body) {
  pid_t kids[2];
  for (int p = 0; p < 2; ++p) {
    kids[p] = ::fork();
    ASSERT_GE(kids[p], 0);
    if (kids[p] == 0) {
      body(p);
      ::_exit(0);
    }
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// What survives of each writer (Header) is an unbroken run of its numbers
// (Text) ending at its last one: a lost write would leave a gap or drop a
// newer message. The number of survivors.
int expectUnbrokenRuns(const NotificationMessages& m, int each) {
  std::map<std::string, std::vector<int>> seen;
  for (const auto& x : m.msgs) seen[*x.Header].push_back(std::stoi(*x.Text));
  int total = 0;
  for (auto& [who, nums] : seen) {
    std::sort(nums.begin(), nums.end());
    EXPECT_EQ(nums.back(), each - 1) << who;
    for (size_t i = 1; i < nums.size(); ++i) EXPECT_EQ(nums[i], nums[i - 1] + 1) << who;
    total += static_cast<int>(nums.size());
  }
  return total;
}

TEST_F(NotificationQueueTest, TwoProcessesLoseNoMessage) {
  constexpr int kEach = 100;
  inTwoProcesses([&](int p) {
    LogDispatcher quiet;
    for (int i = 0; i < kEach; ++i) {
      NotificationMessage m;
      m.Timestamp = DateTime::utcNow();
      m.Header = "p" + std::to_string(p);
      m.Text = std::to_string(i);
      NotificationQueue::addMessage(quiet, m);
    }
  });
  const NotificationMessages m = stored();  // a valid file
  ASSERT_EQ(m.msgs.size(), NotificationQueue::kMaxMessages);
  EXPECT_EQ(expectUnbrokenRuns(m, kEach), 50);
}

// The console's information messages and the gateway service's error
// messages, 1,000 from each process at once: the file stays valid, holds the
// cap, and each process's survivors are its newest, unbroken. After every
// message each process also counts one tick up in lastRead through the same
// cycle: a lost update would leave fewer than 2,000 ticks.
TEST_F(NotificationQueueTest, ConsoleAndServiceProcessesAddAThousandEach) {
  constexpr int kEach = 1000;
  inTwoProcesses([&](int p) {
    LogDispatcher quiet;
    for (int i = 0; i < kEach; ++i) {
      if (p == 0)
        NotificationQueue::addMessageInfo(quiet, "console", std::to_string(i));
      else
        NotificationQueue::addMessageError(quiet, "service", std::to_string(i));
      NotificationQueue::modify(quiet, [](NotificationMessages& m) {
        m.lastRead = DateTime(m.lastRead.ticks() + 1, DateTime::Kind::Unspecified);
        return true;
      });
    }
  });
  const NotificationMessages m = stored();
  ASSERT_EQ(m.msgs.size(), NotificationQueue::kMaxMessages);
  EXPECT_EQ(m.lastRead.ticks(), 2 * kEach);
  for (const auto& x : m.msgs) EXPECT_EQ(x.severity, *x.Header == "console" ? 0 : 2);
  EXPECT_EQ(expectUnbrokenRuns(m, kEach), 50);
}

}  // namespace
}  // namespace asx
