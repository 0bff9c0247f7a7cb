#pragma once
// The installation folder that both programs work in. "/usr/local/asx70" unless
// the environment variable ASX70_ROOT names another folder (tests, local runs).
#include <string>

namespace asx {

class WorkingFolder {
 public:
  // The folder, without a trailing "/".
  static std::string root();
  // root() + "/" + relative.
  static std::string path(const std::string& relative);
  // Changes the process's working directory to root(); throws asx::Error on failure.
  static void change();
};

}  // namespace asx
