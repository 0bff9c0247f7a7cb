#include "common/util/WorkingFolder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/util/Error.h"

namespace asx {

std::string WorkingFolder::root() {
  const char* env = std::getenv("ASX70_ROOT");
  std::string r = (env && *env) ? env : "/usr/local/asx70";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string WorkingFolder::path(const std::string& relative) { return root() + "/" + relative; }

void WorkingFolder::change() {
  std::string r = root();
  if (::chdir(r.c_str()) != 0) {
    throw Error("Cannot change to working folder '" + r + "': " + std::strerror(errno));
  }
}

}  // namespace asx
