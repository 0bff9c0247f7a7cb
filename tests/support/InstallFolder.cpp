#include "tests/support/InstallFolder.h"

#include <filesystem>
#include <system_error>

namespace asx::test {

InstallFolder::InstallFolder() : root_("ASX70_ROOT", dir_.path()), oldCwd_(std::filesystem::current_path()) {
  std::filesystem::create_directory(dir_.file("log"));
  std::filesystem::create_directory(dir_.file("db"));
  std::filesystem::current_path(dir_.path());
}

InstallFolder::~InstallFolder() {
  std::error_code ec;
  std::filesystem::current_path(oldCwd_, ec);
}

}  // namespace asx::test
