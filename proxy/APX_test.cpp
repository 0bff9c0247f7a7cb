#include "proxy/APX.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace asx {
namespace {

using ::testing::HasSubstr;

// A service without listener in a folder of its own; the log file shows its start.
std::string startAndReadLog(int keyFileMode) {
  test::TempDir dir;
  test::ScopedEnv root("ASX70_ROOT", dir.path());
  std::filesystem::create_directories(dir.file("conf"));
  std::filesystem::create_directories(dir.file("db"));
  test::writeFile(dir.file("conf/asxprofiles.conf"),
                  "[HKLM\\SOFTWARE\\Pellarin]\n\n[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501]\n\n"
                  "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\Log]\n\nlogLevel=0x1\n\n"
                  "[HKLM\\SOFTWARE\\Pellarin\\ASXProfile 501\\AmbrelProxy]\n\nenableAmbrelProxyListener=0x0\n");
  test::writeFile(dir.file("conf/keys.conf"), "configValueKey=Xe4;Rb8(Hn2~Vd6)Lt1^Cz9<Fw3}Jk7\n");
  ::chmod(dir.file("conf/keys.conf").c_str(), static_cast<mode_t>(keyFileMode));
  APX::Options o;
  o.handleSignals = false;
  o.shutdownWaitMs = 0;
  APX apx(o);
  EXPECT_TRUE(apx.startup()) << test::readFile(dir.file("APXLastError.txt"));
  apx.shutdown();
  return test::readFile(dir.file("log/NaxAPX.log"));
}

TEST(APX, StartReportsAKeyFileThatOthersMayRead) {
  const std::string exposed = startAndReadLog(0644);
  EXPECT_THAT(exposed, ::testing::ContainsRegex("<1:APX\\.run:[0-9]+:C0> +The key file 'conf/keys.conf' can be read "
                                                "by other users \\(mode 0644\\)"));
  EXPECT_THAT(startAndReadLog(0600), ::testing::Not(HasSubstr("keys.conf")));
}

}  // namespace
}  // namespace asx
