#include "common/config/WebMgmtLogicConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/store/AtomicFile.h"
#include "common/config/DataHelperLinux.h"
#include "common/config/DataProviderTextFile.h"
#include "common/util/Error.h"
#include "common/config/LogonPolicy.h"
#include "common/store/AtomicFile.h"
#include "common/config/DataHelperLinux.h"
#include "common/config/DataProviderTextFile.h"
#include "common/util/Error.h"
#include "common/config/LogonPolicy.h"
#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kFile =
    "[HKLM\\SOFTWARE\\Pellarin]\n\n"
    "[HKLM\\SOFTWARE\\Pellarin\\Ambrel Solutions 7.0]\n\npath=\"./\"\n\n"
    "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n\nprofileName=\"p\"\n\n"
    "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\LogonPolicy]\n\nenableMFA=0x40000000\nMFAWebServiceKey=\"old\"\n\n"
    "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log]\n\nlogLevel=0x7\n\n";

struct ConfigFiles : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv root{"ASX70_ROOT", dir.path()};
  std::string main() const { return dir.file("conf/asxprofiles.conf"); }
  void SetUp() override { ASSERT_EQ(::mkdir(dir.file("conf").c_str(), 0700), 0); }
  void TearDown() override { AtomicFile::beforeRenameHook = nullptr; }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Files of conf/ other than the two files and their lock files.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.file("conf").c_str());
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n != "asxprofiles.conf" && n != "asxprofiles.conf.lock" && n != "sec.conf" &&
          n != "sec.conf.lock") {
        out.push_back(n);
      }
    }
    ::closedir(d);
    return out;
  }
};

TEST_F(ConfigFiles, MissingFileIsCreatedEmpty) {
  auto tree = WebMgmtLogicConfig::getConfigDataNode();
  EXPECT_EQ(tree->getFdn(), "HKLM\\SOFTWARE\\Pellarin");
  EXPECT_TRUE(tree->children().empty());
  EXPECT_EQ(test::readFile(main()), "");
  EXPECT_EQ(modeOf(main()), 0600u);
  EXPECT_THAT([&] { DataProviderTextFile(dir.file("conf/none.conf"), false); },
              testing::ThrowsMessage<Error>(testing::StrEq("File '" + dir.file("conf/none.conf") + "' does not exist!")));
}

TEST_F(ConfigFiles, WriteSetsInstallPathAndReplacesWhole) {
  test::writeFile(main(), "[HKLM\\SOFTWARE\\Pellarin\\Old]\n");
  ::chmod(main().c_str(), 0644);
  auto tree = DataNode::makeRoot();
  tree->getChild("ASXProfile 501").addEntry("profileType", int32_t{0});
  WebMgmtLogicConfig::writeConfigDataNode(*tree);
  EXPECT_EQ(test::readFile(main()),
            "[HKLM\\SOFTWARE\\Pellarin]\n\n"
            "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n\nprofileType=0x0\n\n"
            "[HKLM\\SOFTWARE\\Pellarin\\Ambrel Solutions 7.0]\n\npath=\"./\"\n\n");
  EXPECT_EQ(modeOf(main()), 0600u);
  EXPECT_TRUE(strayFiles().empty());

  auto sec = DataNode::makeRoot();
  sec->getChild("S").setDataS("a", "b");
  WebMgmtLogicConfig::writeSecondaryConfigDataNode(*sec);
  EXPECT_EQ(test::readFile(dir.file("conf/sec.conf")),
            "[HKLM\\SOFTWARE\\Pellarin]\n\n[HKLM\\SOFTWARE\\Pellarin\\S]\n\na=\"b\"\n\n");
  EXPECT_EQ(WebMgmtLogicConfig::getSecondaryConfigDataNode()->getChild("S").mapDataS("a"), "b");
}

TEST_F(ConfigFiles, RefusedOrMalformedContentWritesNothing) {
  test::writeFile(main(), kFile);
  auto tree = WebMgmtLogicConfig::getConfigDataNode();
  tree->getChild("ASXProfile 501").setDataS("profileName", "two\nlines");
  EXPECT_THROW(WebMgmtLogicConfig::writeConfigDataNode(*tree), FormatError);
  EXPECT_EQ(test::readFile(main()), kFile);
  // A path with a trailing separator makes a node without a name, which no reader could take back.
  auto nameless = WebMgmtLogicConfig::getConfigDataNode();
  nameless->getChild("ASXProfile 501\\Variables\\").setDataS("source", "x");
  EXPECT_THAT([&] { WebMgmtLogicConfig::writeConfigDataNode(*nameless); },
              testing::ThrowsMessage<FormatError>(HasSubstr("a node without a name cannot be stored")));
  EXPECT_EQ(test::readFile(main()), kFile);
  EXPECT_NO_THROW(WebMgmtLogicConfig::getConfigDataNode());
  EXPECT_THAT([] { LogonPolicy::WriteWsReg("MFAWebServiceKey", "a\rb"); },
              testing::ThrowsMessage<Error>(StartsWith("Error writing to the config file: ")));
  EXPECT_EQ(test::readFile(main()), kFile);

  const std::string broken = std::string(kFile) + "bad=value\n";
  test::writeFile(main(), broken);
  EXPECT_THROW(WebMgmtLogicConfig::getConfigDataNode(), FormatError);
  EXPECT_THAT([] { LogonPolicy::WriteWsReg("x", "1"); },
              testing::ThrowsMessage<Error>(testing::AllOf(StartsWith("Error writing to the config file: "),
                                                           HasSubstr("(20): the value of 'bad'"))));
  EXPECT_EQ(test::readFile(main()), broken);
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(ConfigFiles, WriteWsRegChangesOnlyItsValue) {
  test::writeFile(main(), kFile);
  LogonPolicy::WriteWsReg("MFAWebServiceKey", "{QLC8}abc");
  LogonPolicy::WriteWsReg("trustedSessionTokenKey", "{QLC8}def");
  auto tree = WebMgmtLogicConfig::getConfigDataNode();
  const DataNode& lp = tree->getChild("ASXProfile 501\\LogonPolicy");
  EXPECT_EQ(lp.mapDataS("MFAWebServiceKey"), "{QLC8}abc");
  EXPECT_EQ(lp.mapDataS("trustedSessionTokenKey"), "{QLC8}def");
  std::string expected = kFile;
  expected.replace(expected.find("MFAWebServiceKey=\"old\"\n"), 23,
                   "MFAWebServiceKey=\"{QLC8}abc\"\ntrustedSessionTokenKey=\"{QLC8}def\"\n");
  EXPECT_EQ(test::readFile(main()), expected) << "everything else stays as it was";
}

TEST_F(ConfigFiles, WriteWsRegCreatesLogonPolicyButNeedsTheProfile) {
  test::writeFile(main(), "[HKLM\\SOFTWARE\\Pellarin]\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n");
  LogonPolicy::WriteWsReg("k", "v");
  EXPECT_EQ(WebMgmtLogicConfig::getConfigDataNode()->getChild("ASXProfile 501\\LogonPolicy").mapDataS("k"), "v");

  test::writeFile(main(), "[HKLM\\SOFTWARE\\Pellarin]\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 502]\n");
  EXPECT_THAT([] { LogonPolicy::WriteWsReg("k", "v"); },
              testing::ThrowsMessage<Error>(StartsWith("Error writing to the config file: ")));
  EXPECT_EQ(test::readFile(main()), "[HKLM\\SOFTWARE\\Pellarin]\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 502]\n");
}

TEST_F(ConfigFiles, ConcurrentSingleValueWritersLoseNothing) {
  test::writeFile(main(), kFile);
  constexpr int kWriters = 8;
  constexpr int kRounds = 5;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        for (int r = 0; r < kRounds; ++r) LogonPolicy::WriteWsReg(fmt::format("w{}r{}", w, r), "v");
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto tree = WebMgmtLogicConfig::getConfigDataNode();
  const DataNode& lp = tree->getChild("ASXProfile 501\\LogonPolicy");
  for (int w = 0; w < kWriters; ++w) {
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_NE(lp.getEntryByName(fmt::format("w{}r{}", w, r)), nullptr) << w << "/" << r;
    }
  }
  EXPECT_EQ(lp.mapDataUI("enableMFA"), 0x40000000u);
}

TEST_F(ConfigFiles, WriterKilledBeforeRenameLeavesOldFile) {
  test::writeFile(main(), kFile);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    AtomicFile::beforeRenameHook = [](const std::string&) { ::raise(SIGKILL); };
    auto tree = DataNode::makeRoot();
    tree->getChild("Replaced").setDataS("x", std::string(100000, 'x'));
    try {
      WebMgmtLogicConfig::writeConfigDataNode(*tree);
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer died in the middle";
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(test::readFile(main()), kFile) << "the old file is intact";
  const auto stray = strayFiles();
  ASSERT_EQ(stray.size(), 1u) << "the finished temporary file was left beside it";
  EXPECT_EQ(test::readFile(dir.file("conf/" + stray[0])).size() > 100000, true);

  LogonPolicy::WriteWsReg("after", "1");  // the lock died with the writer
  EXPECT_EQ(WebMgmtLogicConfig::getConfigDataNode()->getChild("ASXProfile 501\\LogonPolicy").mapDataS("after"), "1");
  EXPECT_TRUE(strayFiles().empty()) << "the next write of the file removed the copy with its secrets";
}

// Only the temporary copies of the file being written go; other files stay.
TEST_F(ConfigFiles, NextWriteRemovesOnlyTheCopiesOfItsOwnFile) {
  test::writeFile(main(), kFile);
  const std::vector<std::string> stale = {"asxprofiles.conf.tmp.aB3xYz", "asxprofiles.conf.tmp.000000"};
  const std::vector<std::string> kept = {"asxprofiles.conf.backup", "asxprofiles.conf.tmp.aB3xYz7",
                                         "asxprofiles.conf.tmp.aB3-yz", "sec.conf.tmp.aB3xYz", "other.tmp.aB3xYz"};
  for (const auto& n : stale) test::writeFile(dir.file("conf/" + n), "old copy");
  for (const auto& n : kept) test::writeFile(dir.file("conf/" + n), "keep");
  LogonPolicy::WriteWsReg("x", "1");
  auto left = strayFiles();
  std::sort(left.begin(), left.end());
  auto want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace asx
