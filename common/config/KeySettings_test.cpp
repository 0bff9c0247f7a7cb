#include "common/config/KeySettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/util/Error.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ::testing::HasSubstr;

TEST(KeySettings, PermissionWarningForAnExposedKeyFile) {
  struct Case {
    int mode;  // -1: no file
    const char* warning;  // nullptr: none
  } cases[] = {
      {-1, nullptr},
      {0600, nullptr},
      {0400, nullptr},
      {0640, nullptr},  // a group of the service's own programs may read it
      {0644, "can be read by other users (mode 0644)"},
      {0604, "can be read by other users (mode 0604)"},
      {0602, "can be changed by other users (mode 0602)"},
      {0660, "can be changed by other users (mode 0660)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    test::TempDir dir;
    test::ScopedEnv root("ASX70_ROOT", dir.path());
    ASSERT_EQ(::mkdir(dir.file("conf").c_str(), 0700), 0);
    if (c.mode >= 0) {
      test::writeFile(dir.file("conf/keys.conf"), "tokenDataKey=Hq7Lm2Wp9Ts4Kd6Rv1Zb8Nc3Yf5Gj0Ux\n");
      ASSERT_EQ(::chmod(dir.file("conf/keys.conf").c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    const auto w = KeySettings::permissionWarning();
    if (!c.warning) {
      EXPECT_FALSE(w) << *w;
      continue;
    }
    ASSERT_TRUE(w);
    EXPECT_THAT(*w, HasSubstr(c.warning));
    EXPECT_THAT(*w, HasSubstr("'conf/keys.conf'"));
    EXPECT_THAT(*w, ::testing::Not(HasSubstr("Hq7Lm2"))) << "never the key itself";
  }
}

TEST(KeySettings, LookupReadsTheFileOnEveryCall) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* want;
  } cases[] = {
      {nullptr, "fallback"},
      {"", "fallback"},
      {"tokenDataKey=abc\n", "abc"},
      {"tokenDataKey=abc", "abc"},                         // no line end at the end
      {"tokenDataKey=abc\r\n", "abc"},                     // CRLF lines
      {"# tokenDataKey=old\ntokenDataKey=new\n", "new"},  // comment lines are skipped
      {"  tokenDataKey \t= a b \n", " a b "},             // the name trimmed, the value as it stands
      {"other=1\nnot a setting\n\ntokenDataKey=x=y\n", "x=y"},
      {"tokenDataKeyX=1\n", "fallback"},
      {"tokenDataKey=first\ntokenDataKey=second\n", "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    test::TempDir dir;
    test::ScopedEnv root("ASX70_ROOT", dir.path());
    ASSERT_EQ(::mkdir(dir.file("conf").c_str(), 0700), 0);
    if (c.file) test::writeFile(dir.file("conf/keys.conf"), c.file);
    EXPECT_EQ(KeySettings::lookup("tokenDataKey", "fallback"), c.want);
  }
  // A change on disk is seen by the next call.
  test::TempDir dir;
  test::ScopedEnv root("ASX70_ROOT", dir.path());
  ASSERT_EQ(::mkdir(dir.file("conf").c_str(), 0700), 0);
  test::writeFile(dir.file("conf/keys.conf"), "tokenDataKey=one\n");
  EXPECT_EQ(KeySettings::lookup("tokenDataKey", "fallback"), "one");
  test::writeFile(dir.file("conf/keys.conf"), "tokenDataKey=two\n");
  EXPECT_EQ(KeySettings::lookup("tokenDataKey", "fallback"), "two");
}

// A key file that is there but cannot be read fails the lookup: turning to
// the built-in key instead would encipher and decipher with a key the
// installation replaced.
TEST(KeySettings, AKeyFileThatCannotBeReadIsAnError) {
  test::TempDir dir;
  test::ScopedEnv root("ASX70_ROOT", dir.path());
  ASSERT_EQ(::mkdir(dir.file("conf").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("conf/keys.conf").c_str(), 0700), 0);  // opens, but reads fail
  try {
    KeySettings::lookup("tokenDataKey", "fallback");
    ADD_FAILURE() << "an unreadable key file was taken for a missing one";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot read the key file 'conf/keys.conf'"));
  }
  EXPECT_THROW(KeySettings::tokenDataKey(), Error);
}

}  // namespace
}  // namespace asx
