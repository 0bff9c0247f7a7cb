/*
 * Drives both notification operations against a real db/Notifications.db and checks the answer as
 * well as what is left in the file. The file is named by a relative path, so the fixture moves the
 * whole process into a temporary folder for each test and moves it back afterwards. A test puts a
 * known state down with writeFile, sends a request through get or set with the accepted session,
 * and reads the result back with stored or file, which go round the handlers. The last test fills
 * the file through NotificationQueue, to show that what the queue appends is what the handlers
 * answer.
 */
#include "webconsole/notify/NotificationHandlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <ranges>

#include "common/store/NotificationQueue.h"
#include "tests/support/FakeSystemctl.h"
#include "tests/support/TestSupport.h"

namespace asx::webconsole {
namespace {

using namespace webapi;

// The session check below compares with this exact text, so a request that leaves sessionID unset
// is refused like one with a wrong id.
constexpr const char* kSession = "5d1c2b7a-0000-4000-8000-00000000000a";

// Each test in a fresh working folder with "db/"; kSession is the only valid session.
class NotificationHandlersTest : public ::testing::Test {
 protected:
  // handlers keeps a reference to d.log, so d has to be declared before it: members are built in
  // declaration order and destroyed in reverse.
  NotificationHandlersTest()
      : handlers(d.log, [](const NullableText& id) -> std::optional<GenericResponse> {
          // An empty optional means the session is accepted; a response in it is the refusal that
          // the operation hands back.
          if (id == kSession) return std::nullopt;
          GenericResponse r = GenericResponse::error("Invalid sessionID!");
          r.result = std::string(RESULT::SESSIONID);
          return r;
        }) {
    // The old folder must be noted before the change, and "db" must exist before a test writes
    // into it.
    old = std::filesystem::current_path();
    std::filesystem::create_directory(dir.file("db"));
    std::filesystem::current_path(dir.path());
  }
  // The body runs before the members are destroyed, so the process has left the temporary folder
  // by the time dir goes.
  ~NotificationHandlersTest() override { std::filesystem::current_path(old); }

  // The text is derived from the header, so comparing headers is enough to tell messages apart.
  static NotificationMessage msg(const std::string& when, const std::string& header) {
    NotificationMessage m;
    m.Timestamp = DateTime::parseIso8601(when);
    m.Header = header;
    m.Text = "about " + header;
    return m;
  }
  // Replaces the file with exactly these messages. With lastRead empty the field keeps its
  // default, which the table test below expects to read back as the minimum time.
  static void writeFile(const std::vector<NotificationMessage>& msgs, const std::string& lastRead = "") {
    NotificationMessages m;
    m.msgs = msgs;
    if (!lastRead.empty()) m.lastRead = DateTime::parseIso8601(lastRead);
    test::writeFile("db/Notifications.db", json::write(m, json::Naming::Declared));
  }
  static std::string file() { return test::readFile("db/Notifications.db"); }
  // Parses with the same Declared naming that writeFile uses; another naming would look for
  // different member names in the JSON.
  static NotificationMessages stored() { return json::read<NotificationMessages>(file(), json::Naming::Declared); }
  // The messages' headers in order.
  static std::vector<std::string> headers(const NotificationMessages& m) {
    // A message without a header shows up as "-", so it still takes its place in the order and
    // cannot be overlooked.
    auto h = m.msgs | std::views::transform([](const NotificationMessage& x) { return x.Header.value_or("-"); });
    return {h.begin(), h.end()};
  }
  // Sends a valid request and unwraps the answer. The cast tells the list answer from a plain
  // error, whose message is then printed; the early return keeps a failed cast from being
  // dereferenced.
  NotificationMessages get() {
    GetNotificationsRequest r;
    r.sessionID = kSession;
    auto a = handlers.getNotifications(r);
    auto* g = dynamic_cast<GetNotificationsResponse*>(a.get());
    EXPECT_NE(g, nullptr) << a->errorMessage.value_or("");
    if (!g) return {};
    EXPECT_EQ(g->result, "SUCCESS");
    EXPECT_TRUE(g->notificationMessages.has_value());
    return g->notificationMessages.value_or(NotificationMessages());
  }
  // An empty text leaves that time unset in the request, which is different from setting it to the
  // minimum. The answer is copied out as a plain GenericResponse, which is enough because only
  // result and errorMessage are checked.
  GenericResponse set(const std::string& cleared, const std::string& read) {
    SetNotificationsInfoRequest r;
    r.sessionID = kSession;
    if (!cleared.empty()) r.notificationsClearedTime = DateTime::parseIso8601(cleared);
    if (!read.empty()) r.notificationsReadTime = DateTime::parseIso8601(read);
    return *handlers.setNotificationsInfo(r);
  }

  test::TempDir dir;
  std::filesystem::path old;
  test::RecordedDispatcher d;
  NotificationHandlers handlers;
};

// Reading must not create the file as a side effect, hence the last check.
TEST_F(NotificationHandlersTest, NoFileReadsAsNoMessagesAndTheMinimumLastRead) {
  const NotificationMessages m = get();
  EXPECT_TRUE(m.msgs.empty());
  EXPECT_EQ(m.lastRead, DateTime::minValue());
  EXPECT_FALSE(std::filesystem::exists("db/Notifications.db"));
}

// The two 12:00 messages are stored with the 11:00 one between them. Newest first gives tie-a,
// tie-b, middle, oldest: the ties keep their file order, which an unstable sort or a plain
// reversal of the list would not guarantee.
TEST_F(NotificationHandlersTest, AnswersNewestFirstWithEqualTimesInFileOrderAndLeavesTheFile) {
  writeFile({msg("2024-05-01T10:00:00Z", "oldest"), msg("2024-05-01T12:00:00Z", "tie-a"),
             msg("2024-05-01T11:00:00Z", "middle"), msg("2024-05-01T12:00:00Z", "tie-b")},
            "2024-05-01T11:30:00Z");
  const std::string before = file();
  const NotificationMessages m = get();
  EXPECT_EQ(headers(m), (std::vector<std::string>{"tie-a", "tie-b", "middle", "oldest"}));
  EXPECT_EQ(m.lastRead, DateTime::parseIso8601("2024-05-01T11:30:00Z"));
  EXPECT_EQ(file(), before);
}

// What setNotificationsInfo leaves of three messages at 10:00, 11:00 and 12:00 UTC.
TEST_F(NotificationHandlersTest, ClearAndReadTimesTable) {
  // An empty cleared or read means that time is not sent. In the second case the clearing time is
  // one tick before 11:00, so c10 goes and c11 stays; in the first it equals c11's time and c11
  // goes too.
  struct Case {
    const char* name;
    std::string cleared, read;
    std::vector<std::string> left;
    std::string lastRead;  // "" the minimum
  } cases[] = {
      {"clear removes up to and including an equal time", "2024-05-01T11:00:00Z", "", {"c12"}, ""},
      {"one tick later stays", "2024-05-01T10:59:59.9999999Z", "", {"c11", "c12"}, ""},
      {"both set: only the clearing", "2024-05-01T10:00:00Z", "2024-05-01T12:30:00Z", {"c11", "c12"}, ""},
      {"read time alone becomes lastRead", "", "2024-05-01T11:15:00Z", {"c10", "c11", "c12"},
       "2024-05-01T11:15:00Z"},
      {"clear after all", "2024-06-01T00:00:00Z", "", {}, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from the same three messages with lastRead at its minimum, because the case
    // before has changed the file.
    writeFile({msg("2024-05-01T10:00:00Z", "c10"), msg("2024-05-01T11:00:00Z", "c11"),
               msg("2024-05-01T12:00:00Z", "c12")});
    const GenericResponse r = set(c.cleared, c.read);
    EXPECT_EQ(r.result, "SUCCESS") << c.name;
    EXPECT_EQ(r.errorMessage, "") << c.name;
    const NotificationMessages m = stored();
    EXPECT_EQ(headers(m), c.left) << c.name;
    // In the "both set" case this shows that the read time of 12:30 was ignored, since lastRead is
    // still the minimum.
    EXPECT_EQ(m.lastRead, c.lastRead.empty() ? DateTime::minValue() : DateTime::parseIso8601(c.lastRead)) << c.name;
  }
}

TEST_F(NotificationHandlersTest, NeitherTimeSetTouchesNothing) {
  EXPECT_EQ(set("", "").result, "SUCCESS");
  EXPECT_FALSE(std::filesystem::exists("db/Notifications.db")) << "no file is created";
  writeFile({msg("2024-05-01T10:00:00Z", "kept")});
  // A rewrite with identical content would pass the text comparison, so the write time is compared
  // as well.
  const auto before = std::filesystem::last_write_time("db/Notifications.db");
  const std::string text = file();
  EXPECT_EQ(set("", "").result, "SUCCESS");
  EXPECT_EQ(file(), text);
  EXPECT_EQ(std::filesystem::last_write_time("db/Notifications.db"), before);
}

// A clearing time without a zone is the administrator's local time.
TEST_F(NotificationHandlersTest, LocalClearingTimeIsConvertedBeforeComparing) {
  // The value is copied because setenv may invalidate the pointer that getenv gave; the pointer
  // itself is later used only to tell "was unset" from "was set".
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC, no summer time
  ::tzset();
  writeFile({msg("2024-05-01T10:00:00Z", "ten-utc"), msg("2024-05-01T11:00:00Z", "eleven-utc")});
  // 11:30 local is 09:30 UTC: nothing is older.
  EXPECT_EQ(set("2024-05-01T11:30:00", "").result, "SUCCESS");
  // Compared without conversion, 11:30 would lie after both messages and clear them both. These
  // checks are EXPECT and not ASSERT, so a failed one still reaches the restoring of TZ at the
  // end.
  EXPECT_EQ(headers(stored()), (std::vector<std::string>{"ten-utc", "eleven-utc"}));
  // 12:00 local is 10:00 UTC: the equal one goes.
  EXPECT_EQ(set("2024-05-01T12:00:00", "").result, "SUCCESS");
  EXPECT_EQ(headers(stored()), (std::vector<std::string>{"eleven-utc"}));
  if (oldTz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The clearing time in 2030 is later than the stored message, so a request that slipped past the
// session check would empty the file and be noticed.
TEST_F(NotificationHandlersTest, InvalidSessionReadsAndWritesNothing) {
  writeFile({msg("2024-05-01T10:00:00Z", "kept")});
  const std::string text = file();
  for (const NullableText& id : {NullableText(), NullableText("not-a-session")}) {
    GetNotificationsRequest g;
    g.sessionID = id;
    auto a = handlers.getNotifications(g);
    EXPECT_EQ(a->result, "SESSIONID");
    EXPECT_EQ(dynamic_cast<GetNotificationsResponse*>(a.get()), nullptr);
    SetNotificationsInfoRequest s;
    s.sessionID = id;
    s.notificationsClearedTime = DateTime::parseIso8601("2030-01-01T00:00:00Z");
    EXPECT_EQ(handlers.setNotificationsInfo(s)->result, "SESSIONID");
  }
  EXPECT_EQ(file(), text);
}

// The stored text is cut off in the middle of the JSON. Both kinds of change are tried, since each
// has to read the old messages before it can write; failing there must leave the damaged bytes as
// they were.
TEST_F(NotificationHandlersTest, UnreadableFileIsAnInternalErrorAndIsNotOverwritten) {
  test::writeFile("db/Notifications.db", "{\"msgs\": [trunc");
  GetNotificationsRequest g;
  g.sessionID = kSession;
  auto a = handlers.getNotifications(g);
  EXPECT_EQ(a->result, "ERROR");
  EXPECT_EQ(a->errorMessage, "Internal error!");
  EXPECT_NE(d.rec->find(1, "getNotifications failed"), "");
  for (const auto& [cleared, read] : {std::pair{"2030-01-01T00:00:00Z", ""}, std::pair{"", "2030-01-01T00:00:00Z"}}) {
    const GenericResponse r = set(cleared, read);
    EXPECT_EQ(r.result, "ERROR");
    EXPECT_EQ(r.errorMessage, "Internal error!");
  }
  EXPECT_EQ(file(), "{\"msgs\": [trunc");
}

TEST_F(NotificationHandlersTest, InformationMessagesAreStampedNowAndKeepTheCap) {
  // The number is padded to two digits to form valid seconds, 00 to 49, so m0 is the oldest and
  // m49 the newest.
  for (int i = 0; i < 50; ++i)
    NotificationQueue::addMessage(d.log, msg("2024-01-01T00:00:" + std::string(i < 10 ? "0" : "") +
                                                 std::to_string(i) + "Z",
                                             "m" + std::to_string(i)));
  // Taken before the call, as the lower bound for the time stamped on the new message.
  const DateTime before = DateTime::utcNow();
  NotificationQueue::addMessageInfo(d.log, "New version available", "Bundle version 9");
  const NotificationMessages m = stored();
  // 50 messages plus one would be 51; the count stays at 50 because m0 is dropped from the front.
  ASSERT_EQ(m.msgs.size(), 50u);
  EXPECT_EQ(m.msgs.front().Header, "m1");
  EXPECT_EQ(m.msgs.back().Header, "New version available");
  EXPECT_EQ(m.msgs.back().severity, 0);
  EXPECT_GE(m.msgs.back().Timestamp, before);
  EXPECT_EQ(m.msgs.back().Timestamp.kind(), DateTime::Kind::Utc);
  // The new message is last in the file but first in the answer, as its time is the latest.
  EXPECT_EQ(headers(get()).front(), "New version available");
}

}  // namespace
}  // namespace asx::webconsole
