/*
 * Runs LogView against real files in a temporary folder and checks the answers and, in places, the
 * log entries. The fixture adds one session and sends requests through get, so a test only writes
 * its file and names a product and a line count. A dynamic_cast to GetLogResponse tells a full
 * answer from a bare one, as both arrive through a GenericResponse pointer.
 */
#include "webconsole/logs/LogView.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "tests/support/SharedRecorder.h"
#include "tests/support/TestSupport.h"

namespace asx::webconsole {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct LogViewFixture : ::testing::Test {
  // Declared before sessions because that member's initializer uses it.
  LogDispatcher log;
  test::SharedRecorder* lines = nullptr;
  test::TempDir root;
  MgmtSessionTable sessions{log, [] { return std::chrono::system_clock::now(); }, 600};
  std::string id;

  void SetUp() override {
    auto r = std::make_unique<test::SharedRecorder>();
    // The recorder is moved into the log next, so its address is taken first for the checks on log
    // entries.
    lines = r.get();
    log.addTarget(std::move(r));
    id = *sessions.add("admin")->sessionID;
    std::filesystem::create_directories(root.file("log"));
  }
  std::unique_ptr<webapi::GenericResponse> get(const std::optional<std::string>& product, int32_t n) {
    webapi::GetLogRequest r;
    r.sessionID = id;
    r.product = product;
    r.nrOfLines = n;
    return LogView(log, sessions, root.path()).getLog(r);
  }
  static std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
    return out;
  }
};

// Names are matched whole and by case, so a lower-case name, a trailing space or a path gives the
// empty string, as does no name.
TEST(LogViewNames, OnlyTheFiveNamesExactly) {
  struct Case {
    std::optional<std::string> name;
    std::string file;
  } cases[] = {
      {"Ambrel Proxy", "log/NaxAPX.log"},
      {"Web Mgmt", "log/Talvex.log"},
      {"LDAP Gateway", "log/NaxLDAPGateway.log"},
      {"RADIUS Gateway", "log/NaxRadiusGateway.log"},
      {"Ambrel Agent ADS", "log/NaxAGX_ADS.log"},
      {"web mgmt", ""},
      {"Web Mgmt ", ""},
      {"../etc/passwd", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogView::getLogFileName(c.name), c.file) << c.name.value_or("<null>");
}

TEST_F(LogViewFixture, TailOfThirtyLines) {
  std::string text;
  for (const auto& l : numbered(1, 30)) text += l + "\n";
  test::writeFile(root.file("log/Talvex.log"), text);
  // The two values are access and modification time; they differ so that the expected 1700000123
  // can only come from the latter.
  utimbuf times{1700000000, 1700000123};
  ASSERT_EQ(::utime(root.file("log/Talvex.log").c_str(), &times), 0);

  // Zero gives an empty but present list, and 100 gives all 30 lines, since asking for more than
  // the file holds is no error.
  struct Case {
    int32_t n;
    std::vector<std::string> lines;
  } cases[] = {{0, {}}, {1, {"line 30"}}, {5, numbered(26, 30)}, {30, numbered(1, 30)}, {100, numbered(1, 30)}};
  for (const auto& c : cases) {
    const auto a = get("Web Mgmt", c.n);
    const auto* r = dynamic_cast<const webapi::GetLogResponse*>(a.get());
    ASSERT_NE(r, nullptr) << c.n << ": " << a->errorMessage.value_or("");
    EXPECT_EQ(r->result, "SUCCESS");
    EXPECT_EQ(r->errorMessage, "");
    EXPECT_EQ(r->logFileName, "log/Talvex.log") << "relative to the working folder";
    EXPECT_EQ(r->logFileSize, static_cast<int32_t>(text.size()));
    EXPECT_EQ(r->logFileLastWriteTime, 1700000123);
    ASSERT_TRUE(r->logLines);
    std::vector<std::string> got;
    for (const auto& l : *r->logLines) got.push_back(l.value_or("<null>"));
    EXPECT_EQ(got, c.lines) << c.n;
  }
  EXPECT_TRUE(lines->has(7, "logFileName: log/Talvex.log"));
}

TEST_F(LogViewFixture, NoFileGivesABareSuccessAndANegativeCountAnError) {
  // Only Web Mgmt has a file here, so its case alone reaches the check for a negative count.
  test::writeFile(root.file("log/Talvex.log"), "a\n");
  struct Case {
    std::optional<std::string> product;
    int32_t n;
    std::string result, message;
    bool bare;
  } cases[] = {
      {"web mgmt", 10, "SUCCESS", "", true},
      {"Unknown", 10, "SUCCESS", "", true},
      {"", 10, "SUCCESS", "", true},
      {std::nullopt, 10, "SUCCESS", "", true},
      {"LDAP Gateway", 10, "SUCCESS", "", true},  // a gateway that never started
      {"LDAP Gateway", -1, "SUCCESS", "", true},  // no file: nothing is read
      {"Web Mgmt", -1, "ERROR", "Internal error!", true},
  };
  for (const auto& c : cases) {
    const auto a = get(c.product, c.n);
    EXPECT_EQ(a->result, c.result) << c.product.value_or("<null>") << " " << c.n;
    EXPECT_EQ(a->errorMessage, c.message) << c.product.value_or("<null>");
    EXPECT_EQ(dynamic_cast<const webapi::GetLogResponse*>(a.get()) == nullptr, c.bare)
        << c.product.value_or("<null>") << ": a bare answer carries no log members";
  }
  // Six of the seven cases end at the missing file; the last one gives the error checked below.
  EXPECT_EQ(lines->count(7, "Log file does not exist."), 6u);
  EXPECT_TRUE(lines->has(1, "ERROR: Internal error!"));
}

TEST_F(LogViewFixture, SessionIsCheckedFirst) {
  // Replaces the id that SetUp obtained, so the session check fails; the absent logFileName entry
  // shows that getLog returned before looking up the name.
  id = "00000000-0000-4000-8000-000000000000";
  const auto a = get("Web Mgmt", 10);
  EXPECT_EQ(a->result, "SESSIONID");
  EXPECT_EQ(a->errorMessage, "Invalid sessionID!");
  EXPECT_FALSE(lines->has("logFileName"));
}

TEST_F(LogViewFixture, LineEndsOfEveryKindAndALastLineWithoutOne) {
  // The "\r\n" counts as one end, the lone "\r" as another, and the empty line between two "\n" is
  // kept, which makes five lines.
  test::writeFile(root.file("log/NaxAPX.log"), "one\r\ntwo\rthree\n\nfive");
  const auto a = get("Ambrel Proxy", 10);
  const auto* r = dynamic_cast<const webapi::GetLogResponse*>(a.get());
  ASSERT_NE(r, nullptr);
  std::vector<std::string> got;
  for (const auto& l : *r->logLines) got.push_back(*l);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "", "five"}));
}

TEST_F(LogViewFixture, ALargeFileIsReadFromItsEnd) {
  // 300,000 lines, some 3.5 MB: the tail is read in growing steps.
  std::string text;
  for (int i = 1; i <= 300000; ++i) text += "line " + std::to_string(i) + "\n";
  test::writeFile(root.file("log/NaxRadiusGateway.log"), text);
  // Lines near the end take 12 bytes. One line fits the first 64 KiB window; 7000 need 84,000
  // bytes and so the 256 KiB one; 250000 and 300000 need more than 1 MiB, and the next window
  // covers the whole file.
  for (int32_t n : {1, 7000, 250000, 300000}) {
    const auto a = get("RADIUS Gateway", n);
    const auto* r = dynamic_cast<const webapi::GetLogResponse*>(a.get());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->logLines->size(), static_cast<size_t>(n));
    EXPECT_EQ(r->logLines->front(), "line " + std::to_string(300000 - n + 1)) << n;
    EXPECT_EQ(r->logLines->back(), "line 300000");
  }
  // Beyond the bound only its whole lines come back, the newest last.
  std::string big(LogView::kMaxTailBytes + 100, 'x');
  big += "\nlast\n";
  test::writeFile(root.file("log/NaxRadiusGateway.log"), big);
  const auto a = get("RADIUS Gateway", 5);
  const auto* r = dynamic_cast<const webapi::GetLogResponse*>(a.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->logLines->size(), 1u) << "the cut first line is left out";
  EXPECT_EQ(r->logLines->back(), "last");
}

}  // namespace
}  // namespace asx::webconsole
