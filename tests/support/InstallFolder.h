#pragma once
// A throw-away installation folder for tests of code that writes below the
// working folder ("log/", "db/", status files): a TempDir that is made the
// working folder (ASX70_ROOT and the current directory) for the object's life.
#include <string>

#include "tests/support/TestSupport.h"

namespace asx::test {

class InstallFolder {
 public:
  // Creates "log" and "db" in the new folder.
  InstallFolder();
  ~InstallFolder();
  InstallFolder(const InstallFolder&) = delete;
  InstallFolder& operator=(const InstallFolder&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& relative) const { return dir_.file(relative); }

 private:
  TempDir dir_;
  ScopedEnv root_;
  std::string oldCwd_;
};

}  // namespace asx::test
