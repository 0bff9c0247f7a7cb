#include "common/config/KeySettings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>

#include "common/util/StringHelper.h"
#include "common/util/WorkingFolder.h"

namespace asx {

std::string KeySettings::lookup(const std::string& name, const std::string& fallback) {
  std::ifstream in(WorkingFolder::path(kFileName));
  if (!in) return fallback;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The value is taken as it stands: a key text may begin or end with blanks.
    if (StringHelper::trim(line.substr(0, eq)) == name) return line.substr(eq + 1);
  }
  return fallback;
}

std::optional<std::string> KeySettings::permissionWarning() {
  const std::string path = WorkingFolder::path(kFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const mode_t exposed = st.st_mode & (S_IROTH | S_IWOTH | S_IWGRP);
  if (exposed == 0) return std::nullopt;
  const char* what = (st.st_mode & S_IROTH) ? "read" : "changed";
  return fmt::format("The key file '{}' can be {} by other users (mode {:04o}): its keys protect the "
                     "configuration's secrets; make it private to the service (chmod 600)",
                     kFileName, what, st.st_mode & 07777);
}

std::string KeySettings::configValueKey() { return lookup("configValueKey", "Xe4;Rb8(Hn2~Vd6)Lt1^Cz9<Fw3}Jk7"); }

std::string KeySettings::tokenDataKey() { return lookup("tokenDataKey", "Hq7Lm2Wp9Ts4Kd6Rv1Zb8Nc3Yf5Gj0Ux"); }

}  // namespace asx
